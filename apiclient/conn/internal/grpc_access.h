// Everything the connection takes from gRPC C++ beyond its public
// interface, in one place. A ClientConn spreads the calls of one set of
// stubs over one channel per instance, so it must do what gRPC keeps to its
// generated code and its own channels:
//
//  - create a call on an instance channel and reach that channel's callback
//    completion queue (ChannelInterface keeps both private; gRPC's own
//    experimental::DelegatingChannel forwards them to one fixed channel,
//    which cannot follow a registry);
//  - read the metadata a caller put on a ClientContext, which the per-call
//    credential consults ("authorization" set by the caller), before the
//    call exists (ClientContext has no public getter; only interceptors see
//    it, and they would put gRPC's interceptor machinery on every call);
//  - make a channel that fails every call at once with a given status, for
//    calls that cannot be placed (gRPC's lame channel, public in the core
//    API, wrapped as a grpc::Channel).
//
// grpc::ChannelInterface befriends every specialisation of
// grpc::internal::BlockingUnaryCallImpl; the specialisation below, for a
// type of ours that nothing else can name, is such a friend and does
// nothing but forward. The ClientContext metadata comes through the test
// peer gRPC ships for that purpose. Both are checked against this gRPC
// release (the static_assert below) and by GrpcAccessTest in conn_test.cpp;
// on another release, re-check them before moving the assertion.
#pragma once

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/test/client_context_test_peer.h>
#include <grpcpp/version_info.h>

#include <map>
#include <memory>
#include <string>

static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51,
              "apiclient/conn/internal/grpc_access.h reaches into gRPC 1.51's private "
              "channel and ClientContext interfaces; check them against this release");

namespace kestrune::conn::internal {
struct ChannelAccessTag {};
}  // namespace kestrune::conn::internal

namespace grpc::internal {

template <>
class BlockingUnaryCallImpl<kestrune::conn::internal::ChannelAccessTag,
                            kestrune::conn::internal::ChannelAccessTag> {
 public:
  static Call CreateCall(ChannelInterface* channel, const RpcMethod& method, ClientContext* context,
                         CompletionQueue* cq) {
    return channel->CreateCall(method, context, cq);
  }
  static CompletionQueue* CallbackCQ(ChannelInterface* channel) { return channel->CallbackCQ(); }
};

}  // namespace grpc::internal

namespace kestrune::conn::internal {

using ChannelAccess = grpc::internal::BlockingUnaryCallImpl<ChannelAccessTag, ChannelAccessTag>;

// The metadata added to context so far (AddMetadata), keys as added.
inline std::multimap<std::string, std::string> SentMetadata(grpc::ClientContext* context) {
  return grpc::testing::ClientContextTestPeer(context).GetSendInitialMetadata();
}

// A channel whose calls all fail; the caller cancels each with its status
// right after making it (the lame channel keeps the message only for some
// codes).
inline std::shared_ptr<grpc::Channel> FailingChannel(const std::string& target,
                                                     grpc::StatusCode code,
                                                     const std::string& message) {
  grpc_channel* c = grpc_lame_client_channel_create(
      target.c_str(), static_cast<grpc_status_code>(code), message.c_str());
  return grpc::CreateChannelInternal("", c, {});
}

}  // namespace kestrune::conn::internal
