// The algorithm protocol: the generated messages and stubs of
// "algorithm/algorithm.proto" named again in kestrune::algorithm, plus what
// protoc's C++ output lacks: the enumeration name maps, the text form of
// enumeration values, the method paths and the stream index of each
// streaming RPC. The unary Run (by an algorithm's id) and the stream
// RunStream are different procedures on different paths. Inside this
// namespace `Error` is the schema's message, not kestrune::Error.
//
//   auto algo = algorithm::AlgorithmService::NewStub(channel);
//   algo->Run(&cc, runById, &res);                     // res is an api.Response
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "algorithm/algorithm.grpc.pb.h"
#include "apiclient/api/messages.h"

namespace kestrune::algorithm {

using ::algorithm::AlgorithmService;
using ::algorithm::ClientRunByIdRequest;
using ::algorithm::Error;
using ::algorithm::Error_ErrorCode;
using ::algorithm::HealthCheckRequest;
using ::algorithm::HealthCheckResponse;
using ::algorithm::HealthCheckResponse_ServingStatus;
using ::algorithm::LocalAlgorithmService;
using ::algorithm::RunRequest;
using ::algorithm::RunResult;
using ::algorithm::SchemaRequest;
using ::algorithm::SchemaResult;

// Number -> name and name -> number of each enumeration, filled at start-up.
extern const api::EnumNameMap HealthCheckResponse_ServingStatus_name;
extern const api::EnumValueMap HealthCheckResponse_ServingStatus_value;
extern const api::EnumNameMap Error_ErrorCode_name;
extern const api::EnumValueMap Error_ErrorCode_value;

// Text form: the value's name, or its number in decimal when unnamed.
std::string String(HealthCheckResponse_ServingStatus v);
std::string String(Error_ErrorCode v);

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view LocalAlgorithmService_Query_FullMethodName =
    "/algorithm.LocalAlgorithmService/Query";
inline constexpr std::string_view LocalAlgorithmService_Get_FullMethodName =
    "/algorithm.LocalAlgorithmService/Get";
inline constexpr std::string_view LocalAlgorithmService_Delete_FullMethodName =
    "/algorithm.LocalAlgorithmService/Delete";
inline constexpr std::string_view LocalAlgorithmService_Update_FullMethodName =
    "/algorithm.LocalAlgorithmService/Update";
inline constexpr std::string_view LocalAlgorithmService_Replace_FullMethodName =
    "/algorithm.LocalAlgorithmService/Replace";
inline constexpr std::string_view LocalAlgorithmService_Create_FullMethodName =
    "/algorithm.LocalAlgorithmService/Create";
inline constexpr std::string_view LocalAlgorithmService_CreateMany_FullMethodName =
    "/algorithm.LocalAlgorithmService/CreateMany";
inline constexpr std::string_view LocalAlgorithmService_DeleteMany_FullMethodName =
    "/algorithm.LocalAlgorithmService/DeleteMany";
inline constexpr std::string_view AlgorithmService_HealthCheck_FullMethodName =
    "/algorithm.AlgorithmService/HealthCheck";
inline constexpr std::string_view AlgorithmService_SchemaStream_FullMethodName =
    "/algorithm.AlgorithmService/SchemaStream";
inline constexpr std::string_view AlgorithmService_RunStream_FullMethodName =
    "/algorithm.AlgorithmService/RunStream";
inline constexpr std::string_view AlgorithmService_Run_FullMethodName =
    "/algorithm.AlgorithmService/Run";

// A streaming RPC's position among its service's streaming RPCs.
inline constexpr int AlgorithmService_SchemaStream_StreamIndex = 0;
inline constexpr int AlgorithmService_RunStream_StreamIndex = 1;

}  // namespace kestrune::algorithm

namespace algorithm {
// Go-style printing of the enumerations (found by Sprintf through the
// argument's namespace): "%s" and "%v" give the text form.
void goFormat(std::string& out, HealthCheckResponse_ServingStatus v, bool plus);
void goFormat(std::string& out, Error_ErrorCode v, bool plus);
}  // namespace algorithm
