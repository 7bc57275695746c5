// One dialled connection to the data-relay service: a gRPC channel to
// "host:port" (plaintext) and the calls in flight on it.
//
// The channel does what gRPC's channels do: name resolution, connecting to
// each address in turn, reconnecting, moving new calls to a new connection
// after a GOAWAY, and the target as the calls' authority. What gRPC C++
// lacks is a way to close a channel: dropping it ends neither the calls on
// it nor the connection attempt under way. So the connection keeps the
// client context of every call in flight, and Close cancels them and lets
// the channel go. Its arguments bound every connection attempt and the
// reconnect back-off to a second, which is how long a dropped channel can
// keep a socket whose peer never finishes the HTTP/2 handshake.
//
//   Connection conn("data-relay:9232", limits);
//   auto cc = std::make_shared<grpc::ClientContext>();
//   Connection::Target on = conn.Track(cc);
//   if (on.err) return on.err;
//   ...call on *on.stub...
//   conn.Untrack(cc);
//   conn.Close();   // from any thread: the call above ends
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "apiclient/datarelay/datarelay.h"
#include "base/duration.h"
#include "base/error.h"

namespace kestrune::data_relay::internal {

// What calls on a closed connection report (gRPC's ErrClientConnClosing);
// one value, so that errors::Is tells an end the closing caused.
const Error& ClosingError();

// The channel arguments of every relay connection, `limit` being the
// message-size limit in bytes both ways.
grpc::ChannelArguments ChannelArgs(int limit);

class Connection {
 public:
  using Stub = datarelay::DataRelayInstanceService::Stub;

  // target: host and port joined by ":". Returns at once: the channel
  // resolves and connects when the first call needs it.
  Connection(const std::string& target, const grpc::ChannelArguments& args);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // What a call is made on, or why it cannot be made.
  struct Target {
    std::shared_ptr<Stub> stub;
    Error err;
  };
  // Registers a call's context (cancelled by Close) until Untrack, and
  // returns the service client to make it on; on a closed connection the
  // closing error.
  Target Track(const std::shared_ptr<grpc::ClientContext>& cc);
  void Untrack(const std::shared_ptr<grpc::ClientContext>& cc);
  // Whether the connection is closed or its channel has given up connecting
  // for now (every address failed; it tries again after its back-off): a
  // call that is not told to wait fails on it at once. Asks for no
  // connection.
  bool Failing();
  bool Closed();
  // Waits until the connection is closed or `d` has passed; true when closed.
  bool WaitClosed(Duration d);
  // Cancels every call in flight and lets go of the channel; a second
  // Close reports the closed connection.
  Error Close();

 private:
  std::mutex mu_;
  std::condition_variable closedCv_;
  bool closed_ = false;                                   // guarded by mu_
  std::shared_ptr<grpc::Channel> channel_;                // guarded by mu_; none once closed
  std::shared_ptr<Stub> stub_;                            // guarded by mu_; none once closed
  std::set<std::shared_ptr<grpc::ClientContext>> calls_;  // guarded by mu_
};

}  // namespace kestrune::data_relay::internal
