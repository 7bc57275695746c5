// Compiles the generated sync stubs under the renamed namespace; see
// sync_cpp.h.
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_service_method.h>

#include <functional>

#include "sync_cpp.h"

#pragma push_macro("sync")
#undef sync
#define sync kestrune_sync_pb
#include "sync/sync.grpc.pb.cc"
#pragma pop_macro("sync")
