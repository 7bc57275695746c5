// The live-video protocol: the generated stub of "live/live.proto",
// named again in kestrune::live (so that code inside namespace kestrune
// can write live::X), and the method path of every RPC.
#pragma once

#include <string_view>

#include "apiclient/api/messages.h"
#include "live/live.grpc.pb.h"

namespace kestrune::live {

using ::live::LiveService;

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view LiveService_Create_FullMethodName = "/live.LiveService/Create";

}  // namespace kestrune::live
