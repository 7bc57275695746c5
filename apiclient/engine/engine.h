// The flow-engine protocol: the generated messages and stubs of
// "engine/engine.proto" named again in kestrune::engine, plus what protoc's
// C++ output lacks: the enumeration name maps, the text form of enumeration
// values, the method paths and the stream index of each streaming RPC.
//
// The system calls EngineService, FlowJobCronService and FlowLogCronService;
// PluginService has stubs nothing calls; ExtensionService is in the schema
// (and its descriptor) only, and nothing here offers a client for it. Inside
// this namespace `Error` is the schema's message, not kestrune::Error.
//
//   auto engine = engine::EngineService::NewStub(channel);
//   engine::String(engine::Error_ErrorCode(1));     // "1": only Register (0) is named
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apiclient/api/messages.h"
#include "engine/engine.grpc.pb.h"

namespace kestrune::engine {

using ::engine::DebugRequest;
using ::engine::DebugResponse;
using ::engine::EngineService;
using ::engine::Error;
using ::engine::Error_ErrorCode;
using ::engine::ExtensionError;
using ::engine::ExtensionError_ErrorCode;
using ::engine::ExtensionHealthCheckRequest;
using ::engine::ExtensionHealthCheckResponse;
using ::engine::ExtensionHealthCheckResponse_ServingStatus;
using ::engine::ExtensionResult;
using ::engine::ExtensionRunRequest;
using ::engine::ExtensionSchemaRequest;
using ::engine::FailRequest;
using ::engine::FlowJobCronService;
using ::engine::FlowLogCronService;
using ::engine::FlowRequest;
using ::engine::FlowResponse;
using ::engine::HealthCheckRequest;
using ::engine::HealthCheckResponse;
using ::engine::HealthCheckResponse_ServingStatus;
using ::engine::PluginService;
using ::engine::ResumeRequest;
using ::engine::RunRequest;
using ::engine::RunResponse;

// Number -> name and name -> number of each enumeration, filled at start-up.
extern const api::EnumNameMap HealthCheckResponse_ServingStatus_name;
extern const api::EnumValueMap HealthCheckResponse_ServingStatus_value;
extern const api::EnumNameMap Error_ErrorCode_name;
extern const api::EnumValueMap Error_ErrorCode_value;
extern const api::EnumNameMap ExtensionHealthCheckResponse_ServingStatus_name;
extern const api::EnumValueMap ExtensionHealthCheckResponse_ServingStatus_value;
extern const api::EnumNameMap ExtensionError_ErrorCode_name;
extern const api::EnumValueMap ExtensionError_ErrorCode_value;

// Text form: the value's name, or its number in decimal when unnamed.
std::string String(HealthCheckResponse_ServingStatus v);
std::string String(Error_ErrorCode v);
std::string String(ExtensionHealthCheckResponse_ServingStatus v);
std::string String(ExtensionError_ErrorCode v);

// Method paths: "/" package "." service "/" RPC (ExtensionService has no stub).
inline constexpr std::string_view EngineService_Run_FullMethodName = "/engine.EngineService/Run";
inline constexpr std::string_view EngineService_Resume_FullMethodName =
    "/engine.EngineService/Resume";
inline constexpr std::string_view EngineService_Fail_FullMethodName = "/engine.EngineService/Fail";
inline constexpr std::string_view PluginService_HealthCheck_FullMethodName =
    "/engine.PluginService/HealthCheck";
inline constexpr std::string_view PluginService_Register_FullMethodName =
    "/engine.PluginService/Register";
inline constexpr std::string_view PluginService_DebugStream_FullMethodName =
    "/engine.PluginService/DebugStream";
inline constexpr std::string_view FlowJobCronService_Query_FullMethodName =
    "/engine.FlowJobCronService/Query";
inline constexpr std::string_view FlowJobCronService_Get_FullMethodName =
    "/engine.FlowJobCronService/Get";
inline constexpr std::string_view FlowJobCronService_Delete_FullMethodName =
    "/engine.FlowJobCronService/Delete";
inline constexpr std::string_view FlowJobCronService_Update_FullMethodName =
    "/engine.FlowJobCronService/Update";
inline constexpr std::string_view FlowJobCronService_Replace_FullMethodName =
    "/engine.FlowJobCronService/Replace";
inline constexpr std::string_view FlowJobCronService_Create_FullMethodName =
    "/engine.FlowJobCronService/Create";
inline constexpr std::string_view FlowJobCronService_CreateMany_FullMethodName =
    "/engine.FlowJobCronService/CreateMany";
inline constexpr std::string_view FlowJobCronService_DeleteMany_FullMethodName =
    "/engine.FlowJobCronService/DeleteMany";
inline constexpr std::string_view FlowLogCronService_Query_FullMethodName =
    "/engine.FlowLogCronService/Query";
inline constexpr std::string_view FlowLogCronService_Get_FullMethodName =
    "/engine.FlowLogCronService/Get";
inline constexpr std::string_view FlowLogCronService_Delete_FullMethodName =
    "/engine.FlowLogCronService/Delete";
inline constexpr std::string_view FlowLogCronService_Update_FullMethodName =
    "/engine.FlowLogCronService/Update";
inline constexpr std::string_view FlowLogCronService_Create_FullMethodName =
    "/engine.FlowLogCronService/Create";
inline constexpr std::string_view FlowLogCronService_CreateMany_FullMethodName =
    "/engine.FlowLogCronService/CreateMany";
inline constexpr std::string_view FlowLogCronService_DeleteMany_FullMethodName =
    "/engine.FlowLogCronService/DeleteMany";

// A streaming RPC's position among its service's streaming RPCs.
inline constexpr int PluginService_Register_StreamIndex = 0;
inline constexpr int PluginService_DebugStream_StreamIndex = 1;

}  // namespace kestrune::engine

namespace engine {
// Go-style printing of the enumerations (found by Sprintf through the
// argument's namespace): "%s" and "%v" give the text form.
void goFormat(std::string& out, HealthCheckResponse_ServingStatus v, bool plus);
void goFormat(std::string& out, Error_ErrorCode v, bool plus);
void goFormat(std::string& out, ExtensionHealthCheckResponse_ServingStatus v, bool plus);
void goFormat(std::string& out, ExtensionError_ErrorCode v, bool plus);
}  // namespace engine
