/*
 * Fills each enumeration's name and value maps from its generated descriptor during static
 * initialization. It gives each enumeration a text form through api::EnumText. The goFormat
 * overloads append that text so that Sprintf's %s and %v print names.
 */
#include "apiclient/driver/driver.h"

namespace kestrune::driver {

const std::map<int32_t, std::string> HealthCheckResponse_ServingStatus_name =
    api::EnumNames(::driver::HealthCheckResponse_ServingStatus_descriptor());
const std::map<std::string, int32_t> HealthCheckResponse_ServingStatus_value =
    api::EnumValues(::driver::HealthCheckResponse_ServingStatus_descriptor());
const std::map<int32_t, std::string> Error_ErrorCode_name =
    api::EnumNames(::driver::Error_ErrorCode_descriptor());
const std::map<std::string, int32_t> Error_ErrorCode_value =
    api::EnumValues(::driver::Error_ErrorCode_descriptor());

// Unnamed values come back as their decimal number: Error_ErrorCode(6) gives "Health", while
// Error_ErrorCode(7) gives "7".
std::string String(HealthCheckResponse_ServingStatus v) {
  return api::EnumText(::driver::HealthCheckResponse_ServingStatus_descriptor(), v);
}

std::string String(Error_ErrorCode v) {
  return api::EnumText(::driver::Error_ErrorCode_descriptor(), v);
}

}  // namespace kestrune::driver

namespace driver {

// The flag is not read, so the appended text is the same whether it is set or not.
void goFormat(std::string& out, HealthCheckResponse_ServingStatus v, bool) {
  out += kestrune::driver::String(v);
}

void goFormat(std::string& out, Error_ErrorCode v, bool) { out += kestrune::driver::String(v); }

}  // namespace driver
