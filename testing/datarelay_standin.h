// A stand-in for the platform's data-relay service: a real gRPC server of
// DataRelayInstanceService on 127.0.0.1 that tests (and the demo, through
// kestrune-standin) drive from the service's side.
//
// It answers health calls with a scripted reply (or failure, or delay),
// accepts both request streams, records the call metadata of every stream
// opened and every Result received, sends start and proxy requests on demand
// to the open streams, can end streams with a status, and can be stopped and
// started again on the same port. Everything is thread-safe; the Wait*
// functions block until the condition holds or the time-out passes.
//
//   DataRelayStandIn svc;                       // port chosen at Start
//   ASSERT_TRUE(svc.Start().ok());
//   ... dial svc.Address() ...
//   ASSERT_TRUE(svc.WaitForOpenStreams(1, 1, 10s));
//   svc.SendStart("r1", R"({"a":1})");
//   ASSERT_TRUE(svc.WaitForResults(1, 10s));
//   EXPECT_EQ(svc.Results()[0].result.info(), "ok");
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "datarelay/data_relay.grpc.pb.h"

namespace kestrune::testing {

using StandInDuration = std::chrono::milliseconds;

enum class StreamKind { Start, Proxy };
// "start" or "proxy".
std::string_view StreamKindName(StreamKind kind);

// One request stream that a client opened.
struct StreamRecord {
  int id = 0;  // 1, 2, ... in the order streams were opened (kept across restarts)
  StreamKind kind = StreamKind::Start;
  // Call metadata as received (keys lower case, values as sent).
  std::multimap<std::string, std::string> metadata;
  std::string authority;  // the call's :authority
  std::string peer;       // the client's address as gRPC names it ("ipv4:127.0.0.1:43210")
  bool open = true;  // false once either side ended it

  // The first value under key, or "" when absent.
  std::string Meta(std::string_view key) const;
};

// One Result a client sent.
struct ReceivedResult {
  int stream = 0;  // StreamRecord::id
  StreamKind kind = StreamKind::Start;
  ::datarelay::Result result;
};

namespace standin {
struct Core;
}

class DataRelayStandIn {
 public:
  // port 0: a free port is chosen at the first Start and kept for restarts.
  explicit DataRelayStandIn(int port = 0);
  ~DataRelayStandIn();
  DataRelayStandIn(const DataRelayStandIn&) = delete;
  DataRelayStandIn& operator=(const DataRelayStandIn&) = delete;

  // A server channel argument for the next Start (e.g. a maximum
  // connection age).
  void SetServerArgument(const std::string& name, int value);
  // Starts serving; an error when the port cannot be bound or it already runs.
  [[nodiscard]] Error Start();
  // Stops serving: open calls are cancelled (clients see the connection go),
  // delayed health calls fail with UNAVAILABLE, the port is released.
  // Recorded streams and results are kept.
  void Stop();
  bool Running() const;
  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"

  // ---- health calls ----
  // The reply of every following health call (default: SERVING, no errors).
  void SetHealthReply(const ::datarelay::HealthCheckResponse& reply);
  void SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus status);
  // A non-OK status makes health calls fail with it; OK restores replies.
  void SetHealthFailure(const grpc::Status& status);
  // Each health call is answered only after this pause (0: at once). A long
  // pause makes calls hang until the client gives up or Stop.
  void SetHealthDelay(StandInDuration delay);
  int HealthCalls() const;
  std::vector<::datarelay::HealthCheckRequest> HealthRequests() const;
  bool WaitForHealthCalls(int n, StandInDuration timeout) const;

  // ---- streams ----
  std::vector<StreamRecord> Streams() const;
  int OpenStreams(StreamKind kind) const;
  // At least n streams opened since construction (open or not).
  bool WaitForStreams(size_t n, StandInDuration timeout) const;
  // At least `start` start streams and `proxy` proxy streams open now.
  bool WaitForOpenStreams(int start, int proxy, StandInDuration timeout) const;
  // Sends a request on every open stream of its kind; returns how many.
  int SendStart(const ::datarelay::DataRelayInstanceStartRequest& request);
  int SendStart(std::string request, std::string data);
  int SendProxy(const ::datarelay::HttpProxyRequest& request);
  // Ends every open stream of the kind, the RPC finishing with status after
  // requests already queued are written; returns how many.
  int EndStreams(StreamKind kind, const grpc::Status& status = grpc::Status::OK);

  // ---- results ----
  std::vector<ReceivedResult> Results() const;
  // The results answering one request id, in arrival order.
  std::vector<ReceivedResult> ResultsFor(std::string_view request) const;
  // At least n results received since construction.
  bool WaitForResults(size_t n, StandInDuration timeout) const;

  // Observers, called on gRPC threads outside the stand-in's lock; set them
  // before Start. A stream is reported when it opens and again when it ends.
  void OnResult(std::function<void(const ReceivedResult&)> fn);
  void OnStream(std::function<void(const StreamRecord&)> fn);

 private:
  void timerLoop();

  std::shared_ptr<standin::Core> core_;
  mutable std::mutex serverMu_;  // guards the members below; never held by gRPC callbacks
  int port_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::pair<std::string, int>> serverArgs_;
  std::thread timer_;
};

}  // namespace kestrune::testing
