/*
 * A gRPC test server for the data-relay instance service on 127.0.0.1. Core holds all shared state
 * under one mutex: health-check reply, failure and delay, a record of every stream, the live
 * reactors by stream id, and the Results received. Its condition variable wakes both the Wait*
 * calls and the timer thread that finishes delayed health checks. Each StartStream or
 * HttpProxyStream call gets a StreamReactor that registers itself in Core, reads Results until the
 * client stops, and writes in order the requests a test sends. Start binds the port, Stop finishes
 * pending health checks and cancels every call, and the destructor stops the timer thread.
 */
#include "testing/datarelay_standin.h"

#include <climits>
#include <deque>
#include <utility>

namespace kestrune::testing {

using ::datarelay::DataRelayInstanceService;
using ::datarelay::DataRelayInstanceStartRequest;
using ::datarelay::HealthCheckRequest;
using ::datarelay::HealthCheckResponse;
using ::datarelay::HttpProxyRequest;
using ::datarelay::Result;
using SteadyClock = std::chrono::steady_clock;

std::string_view StreamKindName(StreamKind kind) {
  // Any kind other than Start is named "proxy".
  return kind == StreamKind::Start ? "start" : "proxy";
}

// A missing key and an empty value both give "".
std::string StreamRecord::Meta(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? std::string() : it->second;
}

namespace standin {

template <class Req>
class StreamReactor;

// A health check held back by the delay: when to finish it, the reactor to finish, and the status
// decided when the call arrived.
struct PendingHealth {
  SteadyClock::time_point due;
  grpc::ServerUnaryReactor* reactor;
  grpc::Status status;
};

// State shared by the stand-in and the gRPC reactions. Lock order: `mu`
// before a reactor's own lock; no gRPC operation is started under `mu`
// except from the test-facing calls, whose reactions run on other threads.
struct Core {
  mutable std::mutex mu;
  mutable std::condition_variable cv;

  bool serving = false;
  bool closing = false;  // the stand-in is being destroyed

  HealthCheckResponse healthReply;
  grpc::Status healthFailure;
  // Zero answers at once; a positive delay defers the answer while serving.
  StandInDuration healthDelay{0};
  int healthCalls = 0;
  std::vector<HealthCheckRequest> healthRequests;
  std::vector<PendingHealth> pending;

  // Ids start at 1 and are never reused, so a stream's record sits at streams[id - 1].
  int nextStreamId = 1;
  std::vector<StreamRecord> streams;  // streams[id - 1]
  // A reactor is in its map only while its stream is open; erasing it is what marks the stream
  // ended, exactly once.
  std::map<int, StreamReactor<DataRelayInstanceStartRequest>*> startOpen;
  std::map<int, StreamReactor<HttpProxyRequest>*> proxyOpen;
  std::vector<ReceivedResult> results;

  // Called outside mu, on whichever thread reports the event.
  std::function<void(const ReceivedResult&)> onResult;
  std::function<void(const StreamRecord&)> onStream;

  // Health checks answer SERVING until a test sets otherwise.
  Core() { healthReply.set_status(::datarelay::HealthCheckResponse_ServingStatus_SERVING); }

  // Chooses the map by request type at compile time, so the templated helpers serve both stream
  // kinds.
  template <class Req>
  std::map<int, StreamReactor<Req>*>& open() {
    if constexpr (std::is_same_v<Req, DataRelayInstanceStartRequest>) {
      return startOpen;
    } else {
      return proxyOpen;
    }
  }

  int openCount(StreamKind kind) const {
    return static_cast<int>(kind == StreamKind::Start ? startOpen.size() : proxyOpen.size());
  }

  // Marks a stream ended (no more requests go to it) and reports it once.
  template <class Req>
  void closeStream(int id) {
    std::function<void(const StreamRecord&)> observer;
    StreamRecord rec;
    {
      std::lock_guard<std::mutex> l(mu);
      // Erase returning 0 means endAll or an earlier call already ended the stream, so it is
      // reported only once.
      if (open<Req>().erase(id) == 0) return;
      streams[id - 1].open = false;
      rec = streams[id - 1];
      // The observer is copied under mu and called after unlocking, so it may call back into the
      // test server, which takes mu, without deadlocking.
      observer = onStream;
    }
    cv.notify_all();
    if (observer) observer(rec);
  }
};

// One open request stream: reads Results until the client stops sending or
// the call ends, writes requests one at a time in the order given, and
// finishes with the status asked for once the queued writes are out.
template <class Req>
class StreamReactor final : public grpc::ServerBidiReactor<Result, Req> {
 public:
  // Registers the stream under mu to take its id, reports it, then starts the first read.
  StreamReactor(std::shared_ptr<Core> core, StreamKind kind, grpc::CallbackServerContext* ctx)
      : core_(std::move(core)), kind_(kind) {
    StreamRecord rec;
    rec.kind = kind;
    for (const auto& [k, v] : ctx->client_metadata()) {
      // emplace keeps the first value of a key sent more than once.
      rec.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    grpc::string_ref authority = ctx->ExperimentalGetAuthority();
    rec.authority.assign(authority.data(), authority.size());
    rec.peer = ctx->peer();
    std::function<void(const StreamRecord&)> observer;
    {
      std::lock_guard<std::mutex> l(core_->mu);
      rec.id = id_ = core_->nextStreamId++;
      core_->streams.push_back(rec);
      core_->open<Req>()[id_] = this;
      observer = core_->onStream;
    }
    core_->cv.notify_all();
    if (observer) observer(rec);
    // The reactor is already in the open map, so a test thread may call Enqueue or End by now;
    // opMu_ keeps this first read from interleaving with them.
    std::lock_guard<std::recursive_mutex> g(opMu_);
    this->StartRead(&in_);
  }

  // Queues a request for writing; false once the stream is ending.
  bool Enqueue(const Req& req) {
    std::lock_guard<std::recursive_mutex> g(opMu_);
    if (ending_) return false;
    queue_.push_back(req);
    if (!writing_) writeNext();
    return true;
  }

  // Finishes the RPC with status after the queued writes; false when an end
  // was already asked for.
  bool End(const grpc::Status& status) {
    std::lock_guard<std::recursive_mutex> g(opMu_);
    if (ending_) return false;
    ending_ = true;
    endStatus_ = status;
    // With a write in flight, OnWriteDone finishes the call once the queue is drained.
    if (!writing_) finish();
    return true;
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client closed its side, or the call is gone.
      core_->closeStream<Req>(id_);
      End(grpc::Status::OK);
      return;
    }
    ReceivedResult r;
    r.stream = id_;
    r.kind = kind_;
    // Copied now because the next StartRead reuses in_.
    r.result = in_;
    std::function<void(const ReceivedResult&)> observer;
    {
      std::lock_guard<std::mutex> l(core_->mu);
      core_->results.push_back(r);
      observer = core_->onResult;
    }
    core_->cv.notify_all();
    if (observer) observer(r);
    std::lock_guard<std::recursive_mutex> g(opMu_);
    // No new read is started once Finish has been called.
    if (!finished_) this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::recursive_mutex> g(opMu_);
    writing_ = false;
    if (!ok) queue_.clear();  // the call is broken; the read side ends it
    if (!queue_.empty()) {
      writeNext();
    } else if (ending_) {
      finish();
    }
  }

  // The last reaction for the call; the reactor then deletes itself, having been created with new
  // by Service.
  void OnDone() override {
    // A no-op when the stream was already closed.
    core_->closeStream<Req>(id_);
    // Wait for a test thread that may still be inside Enqueue or End.
    { std::lock_guard<std::recursive_mutex> g(opMu_); }
    delete this;
  }

 private:
  void writeNext() {
    // out_ must outlive the write, since StartWrite keeps its address until OnWriteDone; the queue
    // is never empty here.
    out_ = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    this->StartWrite(&out_);
  }

  void finish() {
    // Makes Finish happen once, whichever of End and OnWriteDone gets here first.
    if (finished_) return;
    finished_ = true;
    this->Finish(endStatus_);
  }

  std::shared_ptr<Core> core_;
  StreamKind kind_;
  int id_ = 0;
  Result in_;

  // Recursive: a reaction that gRPC happened to run on the calling thread
  // must not deadlock on the lock its caller holds.
  std::recursive_mutex opMu_;
  std::deque<Req> queue_;
  Req out_;
  // True from StartWrite until OnWriteDone.
  bool writing_ = false;
  // Set once by End; from then on Enqueue refuses.
  bool ending_ = false;
  bool finished_ = false;
  grpc::Status endStatus_;
};

class Service final : public DataRelayInstanceService::CallbackService {
 public:
  explicit Service(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Every call is counted and its request kept. The reply is copied only when no failure is set,
  // and the status is fixed now even if the answer is delayed.
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* ctx,
                                        const HealthCheckRequest* req,
                                        HealthCheckResponse* res) override {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    grpc::Status status;
    bool deferred = false;
    {
      std::lock_guard<std::mutex> l(core_->mu);
      ++core_->healthCalls;
      core_->healthRequests.push_back(*req);
      status = core_->healthFailure;
      if (status.ok()) *res = core_->healthReply;
      if (core_->healthDelay.count() > 0) {
        // A deferred call waits for the timer thread; while not serving, a delayed call is refused
        // at once with UNAVAILABLE.
        if (core_->serving) {
          core_->pending.push_back({SteadyClock::now() + core_->healthDelay, reactor, status});
          deferred = true;
        } else {
          status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "data-relay stand-in stopped");
        }
      }
    }
    // Wakes WaitForHealthCalls and the timer thread, which may now have an earlier deadline.
    core_->cv.notify_all();
    // Finish is called outside mu, as the lock order requires.
    if (!deferred) reactor->Finish(status);
    return reactor;
  }

  grpc::ServerBidiReactor<Result, DataRelayInstanceStartRequest>* StartStream(
      grpc::CallbackServerContext* ctx) override {
    // The reactor owns itself until OnDone deletes it.
    return new StreamReactor<DataRelayInstanceStartRequest>(core_, StreamKind::Start, ctx);
  }

  grpc::ServerBidiReactor<Result, HttpProxyRequest>* HttpProxyStream(
      grpc::CallbackServerContext* ctx) override {
    return new StreamReactor<HttpProxyRequest>(core_, StreamKind::Proxy, ctx);
  }

 private:
  std::shared_ptr<Core> core_;
};

// Runs under mu, which the lock order allows since Enqueue only takes the reactor's own lock.
// Returns how many streams accepted the request, skipping those already ending; that is 0 when
// none is open.
template <class Req>
int sendAll(Core& core, const Req& req) {
  std::lock_guard<std::mutex> l(core.mu);
  int n = 0;
  for (auto& [id, reactor] : core.open<Req>()) {
    if (reactor->Enqueue(req)) ++n;
  }
  return n;
}

// Ends every open stream of one kind with status, marks each record closed and empties the map at
// once. The closeStream that OnReadDone or OnDone calls later therefore finds nothing and does not
// report again. Returns how many streams were open.
template <class Req>
int endAll(Core& core, const grpc::Status& status) {
  std::vector<int> ended;
  std::vector<StreamRecord> records;
  std::function<void(const StreamRecord&)> observer;
  {
    std::lock_guard<std::mutex> l(core.mu);
    auto& open = core.open<Req>();
    for (auto& [id, reactor] : open) {
      reactor->End(status);
      core.streams[id - 1].open = false;
      records.push_back(core.streams[id - 1]);
    }
    open.clear();
    observer = core.onStream;
  }
  core.cv.notify_all();
  if (observer) {
    for (const auto& r : records) observer(r);
  }
  return static_cast<int>(records.size());
}

}  // namespace standin

DataRelayStandIn::DataRelayStandIn(int port)
    : core_(std::make_shared<standin::Core>()), port_(port) {
  // The timer thread runs from construction to destruction, whether or not the server is started.
  timer_ = std::thread([this] { timerLoop(); });
}

DataRelayStandIn::~DataRelayStandIn() {
  // Stop comes first so no deferred health check is left; then closing makes the timer loop leave.
  Stop();
  {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->closing = true;
  }
  core_->cv.notify_all();
  timer_.join();
}

// Arguments are applied only at the next Start.
void DataRelayStandIn::SetServerArgument(const std::string& name, int value) {
  std::lock_guard<std::mutex> g(serverMu_);
  serverArgs_.emplace_back(name, value);
}

Error DataRelayStandIn::Start() {
  std::lock_guard<std::mutex> g(serverMu_);
  if (server_) return PlainError("data-relay stand-in already running");
  auto service = std::make_unique<standin::Service>(core_);
  grpc::ServerBuilder builder;
  // With port 0, gRPC picks a free port and reports it here; 0 after the build means binding
  // failed.
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterService(service.get());
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  // A port held by someone else must fail the start, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (const auto& [name, value] : serverArgs_) builder.AddChannelArgument(name, value);
  {
    // Set before BuildAndStart so a health check arriving as soon as the server runs can be
    // deferred; undone if the start fails.
    std::lock_guard<std::mutex> l(core_->mu);
    core_->serving = true;
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected == 0) {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->serving = false;
    return PlainError("data-relay stand-in cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  // Keeps the chosen port so Port and Address report it after a port-0 start.
  port_ = selected;
  service_ = std::move(service);
  server_ = std::move(server);
  return {};
}

void DataRelayStandIn::Stop() {
  std::lock_guard<std::mutex> g(serverMu_);
  if (!server_) return;
  // Deferred health checks are finished first because Shutdown waits for every call, and those
  // calls would otherwise wait on the timer thread; clearing serving also makes later delayed
  // calls fail at once.
  std::vector<standin::PendingHealth> flush;
  {
    std::lock_guard<std::mutex> l(core_->mu);
    core_->serving = false;
    flush.swap(core_->pending);
  }
  for (auto& p : flush)
    p.reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "data-relay stand-in stopped"));
  // A deadline of now cancels the open streams at once; Shutdown returns
  // when every call has run its last reaction.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // The server goes before the service it was built with.
  server_.reset();
  service_.reset();
}

bool DataRelayStandIn::Running() const {
  std::lock_guard<std::mutex> g(serverMu_);
  return server_ != nullptr;
}

int DataRelayStandIn::Port() const {
  std::lock_guard<std::mutex> g(serverMu_);
  return port_;
}

std::string DataRelayStandIn::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

void DataRelayStandIn::timerLoop() {
  // Holds mu at all times except while finishing calls.
  std::unique_lock<std::mutex> l(core_->mu);
  while (!core_->closing) {
    auto now = SteadyClock::now();
    std::vector<standin::PendingHealth> due;
    auto next = SteadyClock::time_point::max();
    auto& pending = core_->pending;
    // Takes the due entries out and tracks the earliest remaining deadline.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due <= now) {
        due.push_back(*it);
        it = pending.erase(it);
      } else {
        next = std::min(next, it->due);
        ++it;
      }
    }
    if (!due.empty()) {
      // Finish runs without mu; the list is then scanned again, since it may have changed
      // meanwhile.
      l.unlock();
      for (auto& p : due) p.reactor->Finish(p.status);
      l.lock();
      continue;
    }
    if (next == SteadyClock::time_point::max()) {
      // With nothing pending it sleeps until a new deferral or closing notifies cv.
      core_->cv.wait(l);
    } else {
      core_->cv.wait_until(l, next);
    }
  }
}

// Applies to health checks that arrive afterwards.
void DataRelayStandIn::SetHealthReply(const HealthCheckResponse& reply) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->healthReply = reply;
}

void DataRelayStandIn::SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus status) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->healthReply.set_status(status);
}

// A non-OK status makes later health checks fail with it instead of replying.
void DataRelayStandIn::SetHealthFailure(const grpc::Status& status) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->healthFailure = status;
}

void DataRelayStandIn::SetHealthDelay(StandInDuration delay) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->healthDelay = delay;
}

int DataRelayStandIn::HealthCalls() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->healthCalls;
}

std::vector<HealthCheckRequest> DataRelayStandIn::HealthRequests() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->healthRequests;
}

// False when the timeout passes first; a deferred call counts as soon as it arrives.
bool DataRelayStandIn::WaitForHealthCalls(int n, StandInDuration timeout) const {
  std::unique_lock<std::mutex> l(core_->mu);
  return core_->cv.wait_for(l, timeout, [&] { return core_->healthCalls >= n; });
}

std::vector<StreamRecord> DataRelayStandIn::Streams() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->streams;
}

int DataRelayStandIn::OpenStreams(StreamKind kind) const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->openCount(kind);
}

// Counts every stream ever opened, closed ones included.
bool DataRelayStandIn::WaitForStreams(size_t n, StandInDuration timeout) const {
  std::unique_lock<std::mutex> l(core_->mu);
  return core_->cv.wait_for(l, timeout, [&] { return core_->streams.size() >= n; });
}

// Each kind must reach at least its count at the same moment.
bool DataRelayStandIn::WaitForOpenStreams(int start, int proxy, StandInDuration timeout) const {
  std::unique_lock<std::mutex> l(core_->mu);
  return core_->cv.wait_for(l, timeout, [&] {
    return core_->openCount(StreamKind::Start) >= start &&
           core_->openCount(StreamKind::Proxy) >= proxy;
  });
}

// Returns the number of open start streams that queued the request.
int DataRelayStandIn::SendStart(const DataRelayInstanceStartRequest& request) {
  return standin::sendAll(*core_, request);
}

int DataRelayStandIn::SendStart(std::string request, std::string data) {
  DataRelayInstanceStartRequest r;
  r.set_request(std::move(request));
  r.set_data(std::move(data));
  return SendStart(r);
}

int DataRelayStandIn::SendProxy(const HttpProxyRequest& request) {
  return standin::sendAll(*core_, request);
}

// Returns how many streams of that kind were open and are now ending.
int DataRelayStandIn::EndStreams(StreamKind kind, const grpc::Status& status) {
  return kind == StreamKind::Start ? standin::endAll<DataRelayInstanceStartRequest>(*core_, status)
                                   : standin::endAll<HttpProxyRequest>(*core_, status);
}

std::vector<ReceivedResult> DataRelayStandIn::Results() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->results;
}

// Matches the Result's request field exactly.
std::vector<ReceivedResult> DataRelayStandIn::ResultsFor(std::string_view request) const {
  std::lock_guard<std::mutex> l(core_->mu);
  std::vector<ReceivedResult> out;
  for (const auto& r : core_->results) {
    if (r.result.request() == request) out.push_back(r);
  }
  return out;
}

bool DataRelayStandIn::WaitForResults(size_t n, StandInDuration timeout) const {
  std::unique_lock<std::mutex> l(core_->mu);
  return core_->cv.wait_for(l, timeout, [&] { return core_->results.size() >= n; });
}

// Replaces any earlier callback; it runs on a gRPC thread without mu held.
void DataRelayStandIn::OnResult(std::function<void(const ReceivedResult&)> fn) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->onResult = std::move(fn);
}

void DataRelayStandIn::OnStream(std::function<void(const StreamRecord&)> fn) {
  std::lock_guard<std::mutex> l(core_->mu);
  core_->onStream = std::move(fn);
}

}  // namespace kestrune::testing
