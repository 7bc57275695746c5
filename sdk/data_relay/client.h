// The supervised connection to the platform's data-relay service.
//
// A supervisor thread dials the service at dataRelayGrpc.host:port, keeps
// the two request streams of DataRelayInstanceService open (start requests
// and HTTP-proxy requests), and checks the service's health at the pace of
// dataRelayGrpc.waitTime; when the health check gives up it drops the
// connection and dials again after a pause, until Stop. Every received
// request is a task of its own for the relay service, and its Result goes
// back on the stream it came from: each stream queues its Results and
// writes them in order, one at a time.
//
// Threads: the supervisor and the stream tasks run on a small pool of their
// own (at most LoopWorkers); request tasks on the stream tasks and, per
// stream, a pool of helpers (RequestWorkers() threads per stream in all).
// Each stream is an asynchronous call on a completion queue of its own,
// polled by its stream task and a helper or more. A request runs on the
// thread that received it, and the stream's next read goes out after its
// Result; a request that runs long lets the read go to the others within
// a few milliseconds, so receiving never waits long for a request task.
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

#include "apiclient/datarelay/datarelay.h"
#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "sdk/data_relay/app.h"

namespace kestrune::data_relay {

namespace internal {
class Connection;
template <class Req>
class RequestStream;
}  // namespace internal

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The supervisor, two stream tasks, and two more for the stream tasks of
  // a dropped connection that are still in their pause when the next
  // connection opens its streams.
  static constexpr int LoopWorkers = 5;
  // Threads that run one stream's requests (its stream task and the
  // helpers beside it): twice the cores, at least 8 and at most 32: enough
  // that request tasks blocked for a while in the relay service (a lock, a
  // log write) leave the cores busy, at least 8 so that a few slow ones
  // cannot hold up all others on a small machine, at most 32 to bound
  // stacks and malloc arenas.
  static int RequestWorkers();

  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Keeps app and service, sets the open-stream count to 0 and starts the
  // supervisor. Returns this client.
  Client& Start(AppPtr app, DataRelayPtr service);
  // Logs "停止连接", cancels the supervisor (and with it the stream loops)
  // and closes the current connection, which ends the open streams. Request
  // tasks already running finish on their own.
  void Stop();

  // Number of request streams open now.
  int32_t StreamCount() const { return streamCount.load(); }
  // Waits until every task this client started (supervisor, stream and
  // request tasks, a request task counting until its Result went out or
  // failed) has ended; false when `timeout` passed first. For orderly
  // tear-down in tests; the service itself never waits.
  bool WaitIdle(Duration timeout);

  // The stream operations: open one stream, serve its requests until it
  // ends, and return why it ended (an error in every case).
  [[nodiscard]] Error StartStream(const Context& ctx);
  [[nodiscard]] Error HttpProxyStream(const Context& ctx);

 private:
  using Stub = datarelay::DataRelayInstanceService::Stub;

  void start();
  [[nodiscard]] Error run(const Context& ctx);
  [[nodiscard]] Error connDriver(const Context& ctx);
  void close(const Context& ctx);
  void healthCheck(const Context& ctx);
  struct HealthReply {
    datarelay::HealthCheckResponse res;
    Error err;
  };
  HealthReply healthRequest(const Context& ctx);
  void startSteam(const Context& ctx);

  // The current connection and its service client, under the shared lock.
  std::shared_ptr<internal::Connection> current();
  // Opens the stream through `open`, counts it, and serves its requests
  // with `run` until it ends.
  template <class Req>
  using Opener = std::unique_ptr<grpc::ClientAsyncReaderWriter<datarelay::Result, Req>> (*)(
      Stub&, grpc::ClientContext*, grpc::CompletionQueue*);
  // Serves a request up to its Result on the calling thread, counted for
  // WaitIdle until the Result went out or failed.
  template <class Req>
  using Runner = void (Client::*)(std::shared_ptr<internal::RequestStream<Req>>, Req&);
  template <class Req>
  Error serveStream(const Context& ctx, const char* label, Opener<Req> open, Runner<Req> run,
                    Executor& pool);
  void runStart(
      std::shared_ptr<internal::RequestStream<datarelay::DataRelayInstanceStartRequest>> s,
      datarelay::DataRelayInstanceStartRequest& req);
  void runProxy(std::shared_ptr<internal::RequestStream<datarelay::HttpProxyRequest>> s,
                datarelay::HttpProxyRequest& req);
  // Runs fn on the pool, counted for WaitIdle until it returns. Fails when
  // the pool has no worker and cannot make one.
  [[nodiscard]] Error post(Executor& pool, std::function<void()> fn);
  // Counts a task for WaitIdle; taskDone ends it.
  void taskBegun();
  void taskDone();

  std::shared_mutex lock;                      // guards conn and cli
  std::shared_ptr<internal::Connection> conn;  // kept after close until the next dial
  std::shared_ptr<Stub> cli;
  AppPtr app;
  DataRelayPtr service;
  CancelFunc clean;  // cancels the supervisor's context; empty until start ran
  std::atomic<int32_t> streamCount{0};

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;

  Executor loops_;     // the supervisor and the stream tasks
  // Each stream's helpers (and so its requests) on a pool of its own, so
  // that requests blocked on one stream never keep the other's helpers
  // from starting.
  Executor startRequests_;
  Executor proxyRequests_;
};
using ClientPtr = std::shared_ptr<Client>;

// The message-size limit of the relay connection in bytes: limitMiB ×
// 1,048,576, clamped to what gRPC's int channel argument can hold.
int MessageLimitBytes(int64_t limitMiB);

// The text of proxy request headers for the debug record: the JSON object
// with the values of credential headers (Authorization, Cookie, tokens and
// keys; names compared without regard to case) replaced by "******". Written
// as the JSON library prints the decoded object (a repeated key keeps its
// first place and its last value), in time linear in the text's size.
std::string MaskedHeaders(const std::string& headersJson);

}  // namespace kestrune::data_relay
