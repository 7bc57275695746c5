// The script-server protocol: the generated messages and stub of
// "jsserver/script.proto", named again in kestrune::jsserver (so that code
// inside namespace kestrune can write jsserver::X), and the method path of
// its RPC. Its Response is the script server's own (status, info, detail,
// result numbered 1 to 4), not the api.Response envelope.
#pragma once

#include <string_view>

#include "jsserver/script.grpc.pb.h"

namespace kestrune::jsserver {

using ::jsserver::Request;
using ::jsserver::Response;
using ::jsserver::Script;

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view Script_Run_FullMethodName = "/jsserver.Script/Run";

}  // namespace kestrune::jsserver
