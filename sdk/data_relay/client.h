// The supervised connection to the platform's data-relay service.
//
// A supervisor dials the service at dataRelayGrpc.host:port, keeps the two
// request streams of DataRelayInstanceService open (start requests and
// HTTP-proxy requests), and checks the service's health at the pace of
// dataRelayGrpc.waitTime; when the health check gives up it drops the
// connection and dials again after a pause, until Stop.
//
// Threads (docs/architecture.md has the whole picture): the supervisor,
// which also runs the health check, and one thread per open stream, which
// only reads its stream, run on a small pool of their own. Every received
// request is a task on the request pool, one for the whole process, and
// its Result goes back on the stream it came from through that stream's
// ordered writer. Nothing a request does can hold up reading, reopening a
// stream, the other stream or the health check.
//
//   auto cli = std::make_shared<Client>();
//   cli->Start(app, relay);   // returns at once
//   ...
//   cli->Stop();              // "停止连接", cancels the loops, ends the streams
//
// All settings are read from the process-wide settings record at the moment
// they are needed.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "apiclient/datarelay/datarelay.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "sdk/data_relay/app.h"
#include "sdk/data_relay/arrival.h"

namespace kestrune::data_relay {

namespace internal {
class Connection;
class ResultWriter;
}  // namespace internal

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The supervisor, two stream tasks, and two more for the stream tasks of
  // a dropped connection that are still winding down when the next
  // connection starts its own: closing a connection ends their calls and
  // their pause at once, but the supervisor does not wait for them to
  // return (finish the call, log, leave), so with a short waitTime the next
  // cycle can begin first. They never open a stream on the next connection.
  static constexpr int LoopWorkers = 5;
  // Threads that run requests, for both streams and every connection
  // together: twice the cores, at least 8 and at most 32: enough that
  // requests blocked for a while in the relay service (a lock, a log write)
  // leave the cores busy, at least 8 so that a few slow ones cannot hold up
  // all others on a small machine, at most 32 to bound stacks and malloc
  // arenas. Requests beyond it wait in the order received.
  static int RequestWorkers();

  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Keeps app and service, sets the open-stream count to 0 and starts the
  // supervisor. Returns this client.
  Client& Start(AppPtr app, DataRelayPtr service);
  // Logs "停止连接", cancels the supervisor (and with it the stream loops)
  // and closes the current connection, which ends the open streams. Request
  // tasks already running finish on their own. What the stop ends (the
  // streams, a health call in flight, a Result that can no longer go out)
  // is not logged as a failure; a failure that is not the stop's still is.
  void Stop();

  // Number of request streams open now.
  int32_t StreamCount() const { return streamCount.load(); }
  // Waits until every task this client started (supervisor, stream and
  // request tasks, a request task counting until its Result went out or
  // failed) has ended; false when `timeout` passed first. For orderly
  // tear-down in tests; the service itself never waits.
  bool WaitIdle(Duration timeout);

  // The stream operations: open one stream on the current connection, serve
  // its requests until it ends, and return why it ended (an error in every
  // case).
  [[nodiscard]] Error StartStream(const Context& ctx);
  [[nodiscard]] Error HttpProxyStream(const Context& ctx);

  // For tests: called by a stream task just before it opens its stream,
  // with the stream's label ("start", "httpProxy"). Set before Start.
  std::function<void(const char* label)> OnOpening;

 private:
  using Stub = datarelay::DataRelayInstanceService::Stub;

  void start();
  [[nodiscard]] Error run(const Context& ctx);
  [[nodiscard]] Error connDriver(const Context& ctx);
  // The cycle's end: closes its connection unless Stop has taken that.
  void close(const Context& ctx);
  // Under the exclusive lock: the current connection, to be closed by the
  // caller, or none when there is none or its close is already taken.
  std::shared_ptr<internal::Connection> takeClose();
  void closeConnection(const Context& ctx, const std::shared_ptr<internal::Connection>& c);
  // Whether c is the connection that Stop closed.
  bool closedByStop(const std::shared_ptr<internal::Connection>& c);
  void healthCheck(const Context& ctx);
  struct HealthReply {
    datarelay::HealthCheckResponse res;
    Error err;
    // The call did not end by itself: its context was cancelled or its
    // connection closed.
    bool cut = false;
  };
  HealthReply healthRequest(const Context& ctx);
  void startSteam(const Context& ctx);

  // The current connection and its service client, under the shared lock.
  std::shared_ptr<internal::Connection> current();
  // Opens a stream through `open`, counts it while it is open, and hands
  // every request it receives to the request pool, where `run` serves it,
  // until a receive fails.
  template <class Req>
  using Opener = std::unique_ptr<grpc::ClientReaderWriter<datarelay::Result, Req>> (*)(
      Stub&, grpc::ClientContext*);
  // How a stream ended, for the request tasks whose Results it refuses
  // (stopEnded tells whether that was the stop's doing).
  struct StreamEnd {
    explicit StreamEnd(std::shared_ptr<internal::Connection> c) : conn(std::move(c)) {}
    const std::shared_ptr<internal::Connection> conn;  // the stream's
    std::atomic<bool> byStop{false};  // set before `over`
    std::atomic<bool> over{false};    // the stream task has seen the stream end
  };
  using StreamEndPtr = std::shared_ptr<StreamEnd>;
  bool stopEnded(const StreamEnd& e);
  template <class Req>
  using Runner = void (Client::*)(internal::ResultWriter&, Req&, Arrival, const StreamEndPtr&);
  template <class Req>
  Error serveStream(const Context& ctx, const std::shared_ptr<internal::Connection>& c,
                    const char* label, Opener<Req> open, Runner<Req> run);
  // The stream operations on a given connection (a stream task's own).
  Error startStream(const Context& ctx, const std::shared_ptr<internal::Connection>& c);
  Error httpProxyStream(const Context& ctx, const std::shared_ptr<internal::Connection>& c);
  // Runs one received request on the request pool, counted for WaitIdle
  // until its Result went out or failed; answered at once as a failure when
  // the pool has no thread and can make none. `arrival` is the number the
  // request got as it was read (arrival.h).
  template <class Req>
  void dispatch(std::shared_ptr<internal::ResultWriter> w, Req req, Runner<Req> run,
                Arrival arrival, StreamEndPtr end);
  void runStart(internal::ResultWriter& w, datarelay::DataRelayInstanceStartRequest& req,
                Arrival arrival, const StreamEndPtr& end);
  void runProxy(internal::ResultWriter& w, datarelay::HttpProxyRequest& req, Arrival arrival,
                const StreamEndPtr& end);
  // Runs fn on the loop pool, counted for WaitIdle until it returns. Fails
  // when the pool has no worker and cannot make one.
  [[nodiscard]] Error post(std::function<void()> fn);
  // Counts a task for WaitIdle; taskDone ends it.
  void taskBegun();
  void taskDone();

  std::shared_mutex lock;                      // guards conn, closeTaken, stopClosed
  std::shared_ptr<internal::Connection> conn;  // with its service client; kept after close until the next dial
  // Each connection is closed once: by its cycle as the cycle ends, or by
  // Stop, whichever takes it first; the other finds nothing left to close.
  bool closeTaken = false;                           // guarded by lock; conn's close is taken
  std::shared_ptr<internal::Connection> stopClosed;  // guarded by lock; the one Stop closed
  // Set by Stop before it cancels or closes anything: a health call or a
  // Result send that fails after this because of the cancelling is the
  // stop's doing.
  std::atomic<bool> stopping{false};
  AppPtr app;
  DataRelayPtr service;
  CancelFunc clean;  // cancels the supervisor's context; empty until start ran
  std::atomic<int32_t> streamCount{0};

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;  // guarded by tasksMu_

  Executor loops_;     // the supervisor and the stream tasks
  Executor requests_;  // every request of both streams
};
using ClientPtr = std::shared_ptr<Client>;

// The message-size limit of the relay connection in bytes: limitMiB ×
// 1,048,576, clamped to what gRPC's int channel argument can hold.
int MessageLimitBytes(int64_t limitMiB);

}  // namespace kestrune::data_relay
