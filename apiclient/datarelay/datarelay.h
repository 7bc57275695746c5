// The data-relay protocol: the generated messages and stubs of
// "datarelay/data_relay.proto", plus what the protocol promises beyond
// protoc's C++ output: the enumeration name maps, the text form of
// enumeration values, absent-safe getters of the health reply, the method
// paths of every RPC and the stream index of each streaming RPC.
//
// The generated names are repeated in kestrune::datarelay so that code inside
// namespace kestrune can write datarelay::Result. Note that inside this
// namespace `Error` is the protocol's message, not kestrune::Error.
//
//   auto stub = datarelay::DataRelayInstanceService::NewStub(channel);
//   for (const auto& e : datarelay::GetErrors(res))        // res may be null
//     Sprintf("code=%s", e.code());                         // "HttpProxy", "7"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apiclient/api/messages.h"
#include "datarelay/data_relay.grpc.pb.h"

namespace kestrune::datarelay {

using ::datarelay::DataRelayInstanceService;
using ::datarelay::DataRelayInstanceStartRequest;
using ::datarelay::DataRelayService;
using ::datarelay::Error;
using ::datarelay::Error_ErrorCode;
using ::datarelay::Error_ErrorCode_Health;
using ::datarelay::Error_ErrorCode_HttpProxy;
using ::datarelay::Error_ErrorCode_Start;
using ::datarelay::HealthCheckRequest;
using ::datarelay::HealthCheckResponse;
using ::datarelay::HealthCheckResponse_ServingStatus;
using ::datarelay::HealthCheckResponse_ServingStatus_NOT_SERVING;
using ::datarelay::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN;
using ::datarelay::HealthCheckResponse_ServingStatus_SERVING;
using ::datarelay::HealthCheckResponse_ServingStatus_UNKNOWN;
using ::datarelay::HttpProxyRequest;
using ::datarelay::Result;

// Number -> name and name -> number of each enumeration, filled at start-up.
extern const std::map<int32_t, std::string> HealthCheckResponse_ServingStatus_name;
extern const std::map<std::string, int32_t> HealthCheckResponse_ServingStatus_value;
extern const std::map<int32_t, std::string> Error_ErrorCode_name;
extern const std::map<std::string, int32_t> Error_ErrorCode_value;

// Text form: the value's name, or its number in decimal when unnamed.
std::string String(HealthCheckResponse_ServingStatus v);
std::string String(Error_ErrorCode v);

// Getters that accept an absent health reply or error entry.
inline HealthCheckResponse_ServingStatus GetStatus(const HealthCheckResponse* m) {
  return api::OrDefault(m).status();
}
inline const google::protobuf::RepeatedPtrField<Error>& GetErrors(const HealthCheckResponse* m) {
  return api::OrDefault(m).errors();
}
inline Error_ErrorCode GetCode(const Error* m) { return api::OrDefault(m).code(); }
inline const std::string& GetMessage(const Error* m) { return api::OrDefault(m).message(); }

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view DataRelayService_Query_FullMethodName =
    "/datarelay.DataRelayService/Query";
inline constexpr std::string_view DataRelayService_Get_FullMethodName =
    "/datarelay.DataRelayService/Get";
inline constexpr std::string_view DataRelayService_Delete_FullMethodName =
    "/datarelay.DataRelayService/Delete";
inline constexpr std::string_view DataRelayService_Update_FullMethodName =
    "/datarelay.DataRelayService/Update";
inline constexpr std::string_view DataRelayService_Replace_FullMethodName =
    "/datarelay.DataRelayService/Replace";
inline constexpr std::string_view DataRelayService_Create_FullMethodName =
    "/datarelay.DataRelayService/Create";
inline constexpr std::string_view DataRelayInstanceService_HealthCheck_FullMethodName =
    "/datarelay.DataRelayInstanceService/HealthCheck";
inline constexpr std::string_view DataRelayInstanceService_StartStream_FullMethodName =
    "/datarelay.DataRelayInstanceService/StartStream";
inline constexpr std::string_view DataRelayInstanceService_HttpProxyStream_FullMethodName =
    "/datarelay.DataRelayInstanceService/HttpProxyStream";

// A streaming RPC's position among its service's streaming RPCs, in schema
// order (the two request streams are told apart by it).
inline constexpr int DataRelayInstanceService_StartStream_StreamIndex = 0;
inline constexpr int DataRelayInstanceService_HttpProxyStream_StreamIndex = 1;

}  // namespace kestrune::datarelay

namespace datarelay {
// Go-style printing of the enumerations (found by Sprintf through the
// argument's namespace): "%s" and "%v" give the text form.
void goFormat(std::string& out, HealthCheckResponse_ServingStatus v, bool plus);
void goFormat(std::string& out, Error_ErrorCode v, bool plus);
}  // namespace datarelay
