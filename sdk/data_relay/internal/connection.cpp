#include "sdk/data_relay/internal/connection.h"

#include <vector>

#include "base/grpc.h"

namespace kestrune::data_relay::internal {

const Error& ClosingError() {
  static const Error e(std::make_shared<GrpcStatusError>(grpc::StatusCode::CANCELLED,
                                                         "grpc: the client connection is closing"));
  return e;
}

grpc::ChannelArguments ChannelArgs(int limit) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(limit);
  args.SetMaxSendMessageSize(limit);
  // A connection attempt lasts at least the minimum back-off (20 s by
  // default), and a dropped channel's attempt runs to its end: a service
  // that accepts TCP and never speaks HTTP/2 would keep each dropped
  // connection's socket that long, and hold back the next address of the
  // name. One second for every attempt and every pause between them.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Subchannels are otherwise shared process-wide by address: the next
  // dial would take over the dropped connection's transport, back-off and
  // all, instead of connecting anew.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

Connection::Connection(const std::string& target, const grpc::ChannelArguments& args)
    : channel_(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)),
      stub_(datarelay::DataRelayInstanceService::NewStub(channel_)) {}

Connection::Target Connection::Track(const std::shared_ptr<grpc::ClientContext>& cc) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return Target{{}, ClosingError()};
  calls_.insert(cc);
  return Target{stub_, {}};
}

void Connection::Untrack(const std::shared_ptr<grpc::ClientContext>& cc) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.erase(cc);
}

bool Connection::Failing() {
  std::shared_ptr<grpc::Channel> ch;
  {
    std::lock_guard<std::mutex> l(mu_);
    ch = channel_;
  }
  return !ch || ch->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE;
}

bool Connection::Closed() {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

bool Connection::WaitClosed(Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  return closedCv_.wait_for(l, d, [&] { return closed_; });
}

Error Connection::Close() {
  std::vector<std::shared_ptr<grpc::ClientContext>> calls;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<Stub> stub;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ClosingError();
    closed_ = true;
    calls.assign(calls_.begin(), calls_.end());
    channel.swap(channel_);
    stub.swap(stub_);
  }
  closedCv_.notify_all();
  // Outside the lock: gRPC may run a call's reactions inside TryCancel, and
  // the channel may be destroyed here. Calls still going hold the channel
  // until they have ended, which the cancelling makes them do.
  for (const auto& cc : calls) cc->TryCancel();
  return {};
}

}  // namespace kestrune::data_relay::internal
