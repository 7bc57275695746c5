// Access to the two channel operations that gRPC C++ keeps private to its
// generated code: creating a call on a channel and a channel's callback
// completion queue. A connection that spreads calls over several channels
// must forward them, as grpc::experimental::DelegatingChannel does for one.
//
// grpc::ChannelInterface befriends every specialisation of
// grpc::internal::BlockingUnaryCallImpl; the specialisation below, for a
// type of ours that nothing else can name, is such a friend and does
// nothing but forward.
#pragma once

#include <grpcpp/grpcpp.h>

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
}  // namespace kestrune::conn::internal
