// The synchronisation protocol: the generated stub of "sync/sync.proto",
// named again in kestrune::sync, and the method path of every RPC.
//
// The generated code's C++ namespace is ::kestrune_sync_pb, not ::sync, which
// would clash with POSIX sync() (see proto/sync/sync_cpp.h); the schema's
// names and method paths still say "sync". Inside namespace kestrune write
// sync::SyncService as with every other package.
#pragma once

#include <string_view>

#include "apiclient/api/messages.h"
#include "proto/sync/sync_cpp.h"

namespace kestrune::sync {

using ::kestrune_sync_pb::SyncService;

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view SyncService_Create_FullMethodName = "/sync.SyncService/Create";
inline constexpr std::string_view SyncService_Query_FullMethodName = "/sync.SyncService/Query";
inline constexpr std::string_view SyncService_Get_FullMethodName = "/sync.SyncService/Get";
inline constexpr std::string_view SyncService_Update_FullMethodName = "/sync.SyncService/Update";
inline constexpr std::string_view SyncService_Delete_FullMethodName = "/sync.SyncService/Delete";
inline constexpr std::string_view SyncService_Replace_FullMethodName = "/sync.SyncService/Replace";

}  // namespace kestrune::sync
