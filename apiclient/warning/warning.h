// The warning protocol: the generated messages and stubs of
// "warning/warning.proto" (warnings and warning rules),
// named again in kestrune::warning (so that code inside namespace kestrune
// can write warning::X), and the method path of every RPC.
#pragma once

#include <string_view>

#include "apiclient/api/messages.h"
#include "warning/warning.grpc.pb.h"

namespace kestrune::warning {

using ::warning::GetOrDeleteWarningRequest;
using ::warning::QueryWarningRequest;
using ::warning::RuleService;
using ::warning::WarnService;

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view WarnService_Query_FullMethodName = "/warning.WarnService/Query";
inline constexpr std::string_view WarnService_Get_FullMethodName = "/warning.WarnService/Get";
inline constexpr std::string_view WarnService_Create_FullMethodName = "/warning.WarnService/Create";
inline constexpr std::string_view WarnService_BatchCreate_FullMethodName =
    "/warning.WarnService/BatchCreate";
inline constexpr std::string_view RuleService_Query_FullMethodName = "/warning.RuleService/Query";
inline constexpr std::string_view RuleService_BatchCreate_FullMethodName =
    "/warning.RuleService/BatchCreate";
inline constexpr std::string_view RuleService_Update_FullMethodName = "/warning.RuleService/Update";
inline constexpr std::string_view RuleService_Delete_FullMethodName = "/warning.RuleService/Delete";
inline constexpr std::string_view RuleService_Replace_FullMethodName =
    "/warning.RuleService/Replace";

}  // namespace kestrune::warning
