/*
 * Fills the name and value maps of the two protocol enumerations from their descriptors when the
 * program starts, and gives each enumeration a text form. goFormat lets Sprintf print these
 * enumerations with %s and %v by appending that text; it ignores the plus flag.
 */
#include "apiclient/datarelay/datarelay.h"

namespace kestrune::datarelay {

const std::map<int32_t, std::string> HealthCheckResponse_ServingStatus_name =
    api::EnumNames(::datarelay::HealthCheckResponse_ServingStatus_descriptor());
const std::map<std::string, int32_t> HealthCheckResponse_ServingStatus_value =
    api::EnumValues(::datarelay::HealthCheckResponse_ServingStatus_descriptor());
const std::map<int32_t, std::string> Error_ErrorCode_name =
    api::EnumNames(::datarelay::Error_ErrorCode_descriptor());
const std::map<std::string, int32_t> Error_ErrorCode_value =
    api::EnumValues(::datarelay::Error_ErrorCode_descriptor());

// The text comes from EnumText. As the tests show, a named value gives its name, and an unnamed
// one such as 7 gives its decimal number.
std::string String(HealthCheckResponse_ServingStatus v) {
  return api::EnumText(::datarelay::HealthCheckResponse_ServingStatus_descriptor(), v);
}

std::string String(Error_ErrorCode v) {
  return api::EnumText(::datarelay::Error_ErrorCode_descriptor(), v);
}

}  // namespace kestrune::datarelay

namespace datarelay {

void goFormat(std::string& out, HealthCheckResponse_ServingStatus v, bool) {
  out += kestrune::datarelay::String(v);
}

void goFormat(std::string& out, Error_ErrorCode v, bool) { out += kestrune::datarelay::String(v); }

}  // namespace datarelay
