// The driver service protocol: the generated messages of "driver/driver.proto"
// (include "driver/driver.grpc.pb.h" as well for the service stubs), plus
// what the protocol promises beyond protoc's C++ output: the enumeration name
// maps, the text form of enumeration values, the method path of every RPC
// and the stream index of each of DriverService's streams. For absent-safe
// field access use api::OrDefault.
//
// Every generated name of ::driver is reachable as kestrune::driver::..., so
// code inside namespace kestrune can write driver::RunRequest. This package
// has its own Response and UpdateRequest (no procedure that clients call uses
// them): write api::Response for the envelope.
//
//   Sprintf("code=%s", e.code());          // "Health", or "7" for an unknown code
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apiclient/api/messages.h"
#include "driver/driver.pb.h"

namespace kestrune::driver {

using namespace ::driver;

// Number -> name and name -> number of each enumeration, filled at start-up.
extern const std::map<int32_t, std::string> HealthCheckResponse_ServingStatus_name;
extern const std::map<std::string, int32_t> HealthCheckResponse_ServingStatus_value;
extern const std::map<int32_t, std::string> Error_ErrorCode_name;
extern const std::map<std::string, int32_t> Error_ErrorCode_value;

// Text form: the value's name, or its number in decimal when unnamed.
std::string String(HealthCheckResponse_ServingStatus v);
std::string String(Error_ErrorCode v);

// Method paths: "/" package "." service "/" RPC, in schema order.
inline constexpr std::string_view DriverService_HealthCheck_FullMethodName =
    "/driver.DriverService/HealthCheck";
inline constexpr std::string_view DriverService_Event_FullMethodName =
    "/driver.DriverService/Event";
inline constexpr std::string_view DriverService_CommandLog_FullMethodName =
    "/driver.DriverService/CommandLog";
inline constexpr std::string_view DriverService_UpdateTableData_FullMethodName =
    "/driver.DriverService/UpdateTableData";
inline constexpr std::string_view DriverService_FindTableData_FullMethodName =
    "/driver.DriverService/FindTableData";
inline constexpr std::string_view DriverService_SchemaStream_FullMethodName =
    "/driver.DriverService/SchemaStream";
inline constexpr std::string_view DriverService_StartStream_FullMethodName =
    "/driver.DriverService/StartStream";
inline constexpr std::string_view DriverService_RunStream_FullMethodName =
    "/driver.DriverService/RunStream";
inline constexpr std::string_view DriverService_WriteTagStream_FullMethodName =
    "/driver.DriverService/WriteTagStream";
inline constexpr std::string_view DriverService_BatchRunStream_FullMethodName =
    "/driver.DriverService/BatchRunStream";
inline constexpr std::string_view DriverService_DebugStream_FullMethodName =
    "/driver.DriverService/DebugStream";
inline constexpr std::string_view DriverService_HttpProxyStream_FullMethodName =
    "/driver.DriverService/HttpProxyStream";
inline constexpr std::string_view DriverService_BatchCommand_FullMethodName =
    "/driver.DriverService/BatchCommand";
inline constexpr std::string_view DriverService_ChangeCommand_FullMethodName =
    "/driver.DriverService/ChangeCommand";
inline constexpr std::string_view DriverService_HttpProxy_FullMethodName =
    "/driver.DriverService/HttpProxy";
inline constexpr std::string_view DriverService_WriteTag_FullMethodName =
    "/driver.DriverService/WriteTag";
inline constexpr std::string_view DriverService_BatchWriteTag_FullMethodName =
    "/driver.DriverService/BatchWriteTag";
inline constexpr std::string_view DriverInstanceService_Query_FullMethodName =
    "/driver.DriverInstanceService/Query";
inline constexpr std::string_view DriverInstanceService_Get_FullMethodName =
    "/driver.DriverInstanceService/Get";
inline constexpr std::string_view DriverInstanceService_Delete_FullMethodName =
    "/driver.DriverInstanceService/Delete";
inline constexpr std::string_view DriverInstanceService_Update_FullMethodName =
    "/driver.DriverInstanceService/Update";
inline constexpr std::string_view DriverInstanceService_Replace_FullMethodName =
    "/driver.DriverInstanceService/Replace";
inline constexpr std::string_view DriverInstanceService_Create_FullMethodName =
    "/driver.DriverInstanceService/Create";
inline constexpr std::string_view DriverEventCronService_Query_FullMethodName =
    "/driver.DriverEventCronService/Query";
inline constexpr std::string_view DriverEventCronService_Get_FullMethodName =
    "/driver.DriverEventCronService/Get";
inline constexpr std::string_view DriverEventCronService_Delete_FullMethodName =
    "/driver.DriverEventCronService/Delete";
inline constexpr std::string_view DriverEventCronService_Update_FullMethodName =
    "/driver.DriverEventCronService/Update";
inline constexpr std::string_view DriverEventCronService_Replace_FullMethodName =
    "/driver.DriverEventCronService/Replace";
inline constexpr std::string_view DriverEventCronService_Create_FullMethodName =
    "/driver.DriverEventCronService/Create";
inline constexpr std::string_view DriverEventCronService_CreateMany_FullMethodName =
    "/driver.DriverEventCronService/CreateMany";
inline constexpr std::string_view DriverEventCronService_DeleteMany_FullMethodName =
    "/driver.DriverEventCronService/DeleteMany";
inline constexpr std::string_view DriverInstructCronService_Query_FullMethodName =
    "/driver.DriverInstructCronService/Query";
inline constexpr std::string_view DriverInstructCronService_Get_FullMethodName =
    "/driver.DriverInstructCronService/Get";
inline constexpr std::string_view DriverInstructCronService_Delete_FullMethodName =
    "/driver.DriverInstructCronService/Delete";
inline constexpr std::string_view DriverInstructCronService_Update_FullMethodName =
    "/driver.DriverInstructCronService/Update";
inline constexpr std::string_view DriverInstructCronService_Replace_FullMethodName =
    "/driver.DriverInstructCronService/Replace";
inline constexpr std::string_view DriverInstructCronService_Create_FullMethodName =
    "/driver.DriverInstructCronService/Create";
inline constexpr std::string_view DriverInstructCronService_CreateMany_FullMethodName =
    "/driver.DriverInstructCronService/CreateMany";
inline constexpr std::string_view DriverInstructCronService_DeleteMany_FullMethodName =
    "/driver.DriverInstructCronService/DeleteMany";
inline constexpr std::string_view DriverInstructService_GetCommands_FullMethodName =
    "/driver.DriverInstructService/GetCommands";
inline constexpr std::string_view DriverInstructService_Update_FullMethodName =
    "/driver.DriverInstructService/Update";

// A streaming RPC's position among its service's streaming RPCs, in schema
// order.
inline constexpr int DriverService_SchemaStream_StreamIndex = 0;
inline constexpr int DriverService_StartStream_StreamIndex = 1;
inline constexpr int DriverService_RunStream_StreamIndex = 2;
inline constexpr int DriverService_WriteTagStream_StreamIndex = 3;
inline constexpr int DriverService_BatchRunStream_StreamIndex = 4;
inline constexpr int DriverService_DebugStream_StreamIndex = 5;
inline constexpr int DriverService_HttpProxyStream_StreamIndex = 6;

}  // namespace kestrune::driver

namespace driver {
// Go-style printing of the enumerations (found by Sprintf through the
// argument's namespace): "%s" and "%v" give the text form.
void goFormat(std::string& out, HealthCheckResponse_ServingStatus v, bool plus);
void goFormat(std::string& out, Error_ErrorCode v, bool plus);
}  // namespace driver
