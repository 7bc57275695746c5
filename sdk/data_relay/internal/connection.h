// One dialled connection to the data-relay service.
//
// The connection makes its TCP connections itself and runs gRPC over each
// one (a channel over the socket). gRPC C++ channels cannot be closed: a
// dropped channel ends neither the calls on it nor, while the peer has not
// finished the HTTP/2 handshake, its socket, which gRPC keeps until its own
// connect deadline (20 s). So the connection keeps the client context of
// every call in flight and the socket under its channel, and Close cancels
// the calls and shuts the socket down: nothing of a closed connection
// stays, whether it was connected, connecting or never answered.
//
// Dialling does not connect; the first call does, and a call finds the
// connection again when the socket under it has ended (the service went
// away or restarted), as gRPC's own channels reconnect.
//
//   Connection conn("127.0.0.1:9232", args);
//   auto cc = std::make_shared<grpc::ClientContext>();
//   Connection::Target on = conn.Track(cc, deadline);
//   if (on.err) return on.err;
//   ...call on *on.stub...
//   conn.Untrack(cc);
//   conn.Close();   // from any thread: the call above ends
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "apiclient/datarelay/datarelay.h"
#include "base/error.h"

namespace kestrune::data_relay::internal {

// What calls on a closed connection report (gRPC's ErrClientConnClosing).
Error ClosingError();

class Connection {
 public:
  using Stub = datarelay::DataRelayInstanceService::Stub;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // target: host and port joined by ":" (an IPv6 host in brackets).
  Connection(std::string target, grpc::ChannelArguments args);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // What a call is made on, or why it cannot be made.
  struct Target {
    std::shared_ptr<Stub> stub;
    Error err;
  };
  // Registers a call's context (cancelled by Close) until Untrack, and
  // returns the service client to make it on: the current channel's, or a
  // new one's when there is none or its socket has ended. Connecting waits
  // until the deadline at most, and for one caller's attempt at a time.
  Target Track(const std::shared_ptr<grpc::ClientContext>& cc, Deadline deadline);
  void Untrack(const std::shared_ptr<grpc::ClientContext>& cc);
  bool Closed();
  // Cancels every call in flight, shuts the sockets down (also one being
  // connected) and lets go of the channel; a second Close reports the
  // closed connection.
  Error Close();

 private:
  // The service client of a channel over one socket of ours (the stub
  // holds the channel). gRPC owns the socket's descriptor; `own` is a
  // second descriptor of the same socket, by which the connection sees it
  // end and shuts it down, and which it alone closes.
  struct Link {
    std::shared_ptr<Stub> stub;
    int own = -1;
  };
  // A connected socket for target_, or why there is none. Registers the
  // socket being connected in connecting_ so that Close can end the wait.
  struct Dialled {
    int fd = -1;
    Error err;
  };
  Dialled dial(Deadline deadline);
  static bool ended(const Link& link);
  static void release(Link& link);

  const std::string target_;
  grpc::ChannelArguments args_;

  std::mutex mu_;
  std::condition_variable dialled_;
  bool closed_ = false;                                   // guarded by mu_
  bool dialling_ = false;                                 // guarded by mu_: a caller connects
  int connecting_ = -1;                                   // guarded by mu_: its socket
  std::optional<Link> link_;                              // guarded by mu_
  std::set<std::shared_ptr<grpc::ClientContext>> calls_;  // guarded by mu_
};

}  // namespace kestrune::data_relay::internal
