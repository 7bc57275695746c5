// The project-management protocol: the generated stubs of "spm/spm.proto"
// (projects, project settings, and the user service that issues tokens for
// keys of type "tenant"),
// named again in kestrune::spm (so that code inside namespace kestrune
// can write spm::X), and the method path of every RPC.
#pragma once

#include <string_view>

#include "apiclient/api/messages.h"
#include "spm/spm.grpc.pb.h"

namespace kestrune::spm {

using ::spm::ProjectService;
using ::spm::SettingService;
using ::spm::UserService;

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view UserService_GetToken_FullMethodName = "/spm.UserService/GetToken";
inline constexpr std::string_view ProjectService_Query_FullMethodName = "/spm.ProjectService/Query";
inline constexpr std::string_view ProjectService_QueryAvailable_FullMethodName =
    "/spm.ProjectService/QueryAvailable";
inline constexpr std::string_view ProjectService_Get_FullMethodName = "/spm.ProjectService/Get";
inline constexpr std::string_view ProjectService_Delete_FullMethodName =
    "/spm.ProjectService/Delete";
inline constexpr std::string_view ProjectService_Update_FullMethodName =
    "/spm.ProjectService/Update";
inline constexpr std::string_view ProjectService_Replace_FullMethodName =
    "/spm.ProjectService/Replace";
inline constexpr std::string_view ProjectService_Create_FullMethodName =
    "/spm.ProjectService/Create";
inline constexpr std::string_view SettingService_Query_FullMethodName = "/spm.SettingService/Query";

}  // namespace kestrune::spm
