// The flow protocol: the generated stubs of "flow/flow.proto" (flows, flow
// tasks, flow trigger records),
// named again in kestrune::flow (so that code inside namespace kestrune
// can write flow::X), and the method path of every RPC.
#pragma once

#include <string_view>

#include "apiclient/api/messages.h"
#include "flow/flow.grpc.pb.h"

namespace kestrune::flow {

using ::flow::FlowService;
using ::flow::FlowTaskService;
using ::flow::FlowTriggerRecordService;

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view FlowTaskService_Create_FullMethodName =
    "/flow.FlowTaskService/Create";
inline constexpr std::string_view FlowTaskService_Get_FullMethodName = "/flow.FlowTaskService/Get";
inline constexpr std::string_view FlowTaskService_Query_FullMethodName =
    "/flow.FlowTaskService/Query";
inline constexpr std::string_view FlowTaskService_BatchCreate_FullMethodName =
    "/flow.FlowTaskService/BatchCreate";
inline constexpr std::string_view FlowTaskService_Update_FullMethodName =
    "/flow.FlowTaskService/Update";
inline constexpr std::string_view FlowTaskService_Delete_FullMethodName =
    "/flow.FlowTaskService/Delete";
inline constexpr std::string_view FlowTaskService_Replace_FullMethodName =
    "/flow.FlowTaskService/Replace";
inline constexpr std::string_view FlowTaskService_UpdateFilter_FullMethodName =
    "/flow.FlowTaskService/UpdateFilter";
inline constexpr std::string_view FlowService_Query_FullMethodName = "/flow.FlowService/Query";
inline constexpr std::string_view FlowService_Get_FullMethodName = "/flow.FlowService/Get";
inline constexpr std::string_view FlowService_Update_FullMethodName = "/flow.FlowService/Update";
inline constexpr std::string_view FlowService_BatchCreate_FullMethodName =
    "/flow.FlowService/BatchCreate";
inline constexpr std::string_view FlowService_Delete_FullMethodName = "/flow.FlowService/Delete";
inline constexpr std::string_view FlowService_Replace_FullMethodName = "/flow.FlowService/Replace";
inline constexpr std::string_view FlowTriggerRecordService_Create_FullMethodName =
    "/flow.FlowTriggerRecordService/Create";

}  // namespace kestrune::flow
