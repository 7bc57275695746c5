/*
 * Builds the enumeration lookup tables and text forms that engine.h declares, each from the
 * protobuf descriptor of one of the four engine enumerations. In the ::engine namespace it adds a
 * goFormat overload for each enumeration, so lookup through the argument's namespace finds it.
 */
#include "apiclient/engine/engine.h"

namespace kestrune::engine {

// Each name map and value map is read from the same descriptor, so the two tables of a pair agree.
// They are filled during static initialization.
const api::EnumNameMap HealthCheckResponse_ServingStatus_name =
    api::EnumNames(::engine::HealthCheckResponse_ServingStatus_descriptor());
const api::EnumValueMap HealthCheckResponse_ServingStatus_value =
    api::EnumValues(::engine::HealthCheckResponse_ServingStatus_descriptor());
const api::EnumNameMap Error_ErrorCode_name =
    api::EnumNames(::engine::Error_ErrorCode_descriptor());
const api::EnumValueMap Error_ErrorCode_value =
    api::EnumValues(::engine::Error_ErrorCode_descriptor());
const api::EnumNameMap ExtensionHealthCheckResponse_ServingStatus_name =
    api::EnumNames(::engine::ExtensionHealthCheckResponse_ServingStatus_descriptor());
const api::EnumValueMap ExtensionHealthCheckResponse_ServingStatus_value =
    api::EnumValues(::engine::ExtensionHealthCheckResponse_ServingStatus_descriptor());
const api::EnumNameMap ExtensionError_ErrorCode_name =
    api::EnumNames(::engine::ExtensionError_ErrorCode_descriptor());
const api::EnumValueMap ExtensionError_ErrorCode_value =
    api::EnumValues(::engine::ExtensionError_ErrorCode_descriptor());

// EnumText gets the descriptor and the value. Per the header, a value the descriptor does not name
// comes out as its decimal number, for example "1" for Error_ErrorCode(1).
std::string String(HealthCheckResponse_ServingStatus v) {
  return api::EnumText(::engine::HealthCheckResponse_ServingStatus_descriptor(), v);
}
std::string String(Error_ErrorCode v) {
  return api::EnumText(::engine::Error_ErrorCode_descriptor(), v);
}
std::string String(ExtensionHealthCheckResponse_ServingStatus v) {
  return api::EnumText(::engine::ExtensionHealthCheckResponse_ServingStatus_descriptor(), v);
}
std::string String(ExtensionError_ErrorCode v) {
  return api::EnumText(::engine::ExtensionError_ErrorCode_descriptor(), v);
}

}  // namespace kestrune::engine

namespace engine {

// Each overload appends to out without clearing it and ignores the plus flag, so "%v" and "%+v"
// print the same text.
void goFormat(std::string& out, HealthCheckResponse_ServingStatus v, bool) {
  out += kestrune::engine::String(v);
}
void goFormat(std::string& out, Error_ErrorCode v, bool) { out += kestrune::engine::String(v); }
void goFormat(std::string& out, ExtensionHealthCheckResponse_ServingStatus v, bool) {
  out += kestrune::engine::String(v);
}
void goFormat(std::string& out, ExtensionError_ErrorCode v, bool) {
  out += kestrune::engine::String(v);
}

}  // namespace engine
