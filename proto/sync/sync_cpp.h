// The generated C++ code of "sync/sync.proto", under the C++ namespace
// ::kestrune_sync_pb instead of ::sync.
//
// protoc names a package's C++ namespace after the package, and a namespace
// `sync` cannot sit beside POSIX ::sync() (which <unistd.h>, pulled in by the
// gRPC headers, declares). The schema keeps its package name, because the
// registered names and the method paths ("/sync.SyncService/Create") are
// part of the protocol; only the C++ identifier is renamed: every header the
// generated code needs is included first, then `sync` is defined as a macro
// around the generated files alone. The macro touches identifiers only, never
// string literals, so descriptors and paths still say "sync". Include this
// header, never "sync/sync.pb.h" itself.
//
//   kestrune_sync_pb::SyncService::NewStub(channel)->Create(&cc, req, &res);
#pragma once

#include <google/protobuf/arena.h>
#include <google/protobuf/arenastring.h>
#include <google/protobuf/extension_set.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/generated_message_util.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/metadata_lite.h>
#include <google/protobuf/repeated_field.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/codegen/status.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/message_allocator.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/stub_options.h>
#include <grpcpp/support/sync_stream.h>
#include <unistd.h>

#include "api/api.pb.h"

#pragma push_macro("sync")
#undef sync
#define sync kestrune_sync_pb
#include "sync/sync.grpc.pb.h"
#pragma pop_macro("sync")
