/*
 * Fills the enumeration name and number maps from the generated descriptors when the program
 * starts, and gives each enumeration its text form through api::EnumText. The goFormat overloads
 * sit in the schema's own namespace so that argument-dependent lookup finds them, and each appends
 * that same text.
 */
#include "apiclient/algorithm/algorithm.h"

namespace kestrune::algorithm {

const api::EnumNameMap HealthCheckResponse_ServingStatus_name =
    api::EnumNames(::algorithm::HealthCheckResponse_ServingStatus_descriptor());
const api::EnumValueMap HealthCheckResponse_ServingStatus_value =
    api::EnumValues(::algorithm::HealthCheckResponse_ServingStatus_descriptor());
const api::EnumNameMap Error_ErrorCode_name =
    api::EnumNames(::algorithm::Error_ErrorCode_descriptor());
const api::EnumValueMap Error_ErrorCode_value =
    api::EnumValues(::algorithm::Error_ErrorCode_descriptor());

std::string String(HealthCheckResponse_ServingStatus v) {
  return api::EnumText(::algorithm::HealthCheckResponse_ServingStatus_descriptor(), v);
}
std::string String(Error_ErrorCode v) {
  return api::EnumText(::algorithm::Error_ErrorCode_descriptor(), v);
}

}  // namespace kestrune::algorithm

namespace algorithm {

void goFormat(std::string& out, HealthCheckResponse_ServingStatus v, bool) {
  out += kestrune::algorithm::String(v);
}
// The bool argument is ignored, so both overloads print the same text whichever way it is set.
void goFormat(std::string& out, Error_ErrorCode v, bool) { out += kestrune::algorithm::String(v); }

}  // namespace algorithm
