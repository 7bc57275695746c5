#include "sdk/data_relay/client.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/format.h"
#include "base/grpc.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/data_relay/grpc/grpc_context.h"
#include "sdk/data_relay/internal/connection.h"
#include "sdk/data_relay/internal/result_writer.h"
#include "sdk/data_relay/proxy_headers.h"

namespace kestrune::data_relay {

using datarelay::DataRelayInstanceStartRequest;
using datarelay::HttpProxyRequest;
using datarelay::Result;
using internal::ResultWriter;

namespace {

const Config& relayCfg() { return config::Cfg.DataRelayGrpc; }

}  // namespace

int MessageLimitBytes(int64_t limitMiB) {
  constexpr int64_t mib = 1024 * 1024;
  if (limitMiB <= 0) return 0;
  if (limitMiB > INT_MAX / mib) return INT_MAX;
  return static_cast<int>(limitMiB * mib);
}

namespace {

// The text of a failure that unwound out of a relay-service operation,
// logged at ERROR without context attributes, as the request thread's last
// line of defence.
std::string recoverFailure(std::exception_ptr p) {
  std::string text;
  try {
    std::rethrow_exception(p);
  } catch (const ErrorPanic& e) {
    logger::Default().log(logger::Level::Error, e.error().Full());
    return e.error().Text();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const char* s) {
    text = s ? s : "<nil>";
  } catch (const std::string& s) {
    text = s;
  } catch (long long v) {
    text = std::to_string(v);
  } catch (long v) {
    text = std::to_string(v);
  } catch (int v) {
    text = std::to_string(v);
  } catch (...) {
    text = "unknown failure";
  }
  logger::Default().log(logger::Level::Error, text);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

int Client::RequestWorkers() {
  int n = 2 * static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 8, 32);
}

Client::Client() : loops_(LoopWorkers), requests_(RequestWorkers()) {}

Client& Client::Start(AppPtr a, DataRelayPtr s) {
  app = std::move(a);
  service = std::move(s);
  streamCount.store(0);
  start();
  return *this;
}

void Client::start() {
  auto [ctx, cancel] = WithCancel(logger::NewModuleContext(Background(), "运行服务"));
  clean = cancel;
  auto self = shared_from_this();
  Error err = post([self, ctx = ctx] {
    while (!ctx.Done()) {
      Duration pause = relayCfg().WaitTime;
      if (Error err = self->run(ctx)) {
        logger::WithContext(ctx).log(logger::Level::Error, err.Text());
      }
      SleepFor(pause);
    }
  });
  if (err) logger::WithContext(ctx).log(logger::Level::Error, err.Text());
}

void Client::Stop() {
  Context ctx = logger::NewModuleContext(Background(), "运行服务");
  logger::WithContext(ctx).Infof("停止连接");
  std::shared_ptr<internal::Connection> c;
  {
    std::unique_lock<std::shared_mutex> l(lock);
    // Marked, and the connection's close taken, before anything is
    // cancelled: the cycle that the cancelling ends finds its connection
    // already Stop's to close, and whatever ends from here because of the
    // stop can tell.
    stopping.store(true);
    c = takeClose();
    if (c) stopClosed = c;
  }
  if (clean) clean();
  // Closed outside the lock: closing cancels calls, and gRPC may run their
  // reactions in this thread.
  if (c) closeConnection(ctx, c);
}

Error Client::post(std::function<void()> fn) {
  taskBegun();
  auto self = shared_from_this();
  Error err = loops_.Post([self, fn = std::move(fn)] {
    fn();
    self->taskDone();
  });
  if (err) taskDone();
  return err;
}

void Client::taskBegun() {
  std::lock_guard<std::mutex> l(tasksMu_);
  ++tasks_;
}

void Client::taskDone() {
  std::lock_guard<std::mutex> l(tasksMu_);
  if (--tasks_ == 0) tasksCv_.notify_all();
}

bool Client::WaitIdle(Duration timeout) {
  std::unique_lock<std::mutex> l(tasksMu_);
  return tasksCv_.wait_for(l, timeout, [&] { return tasks_ == 0; });
}

// ---------------------------------------------------------------------------
// One connection's life

Error Client::run(const Context& ctx) {
  if (Error err = connDriver(ctx)) return err;
  auto [c2, cancel] = WithCancel(ctx);
  startSteam(c2);
  healthCheck(c2);
  cancel();
  close(ctx);
  return {};
}

Error Client::connDriver(const Context& ctx) {
  std::unique_lock<std::shared_mutex> l(lock);
  const Config& cfg = relayCfg();
  logger::WithContext(ctx).Infof("连接数据中转服务: 配置=%+v", cfg);
  // Returns at once: the channel resolves the name and connects when the
  // first call needs it, and a service that is not there shows in that
  // call. Making a channel cannot fail.
  conn = std::make_shared<internal::Connection>(Sprintf("%s:%d", cfg.Host, cfg.Port),
                                                internal::ChannelArgs(MessageLimitBytes(cfg.Limit)));
  closeTaken = false;
  return {};
}

void Client::close(const Context& ctx) {
  std::shared_ptr<internal::Connection> c;
  {
    std::unique_lock<std::shared_mutex> l(lock);
    c = takeClose();
  }
  // Closed outside the lock: closing cancels calls, and gRPC may run their
  // reactions in this thread.
  if (c) closeConnection(ctx, c);
}

std::shared_ptr<internal::Connection> Client::takeClose() {
  if (!conn || closeTaken) return nullptr;
  closeTaken = true;
  return conn;
}

void Client::closeConnection(const Context& ctx, const std::shared_ptr<internal::Connection>& c) {
  if (Error err = c->Close()) {
    logger::WithContext(ctx).Errorf("关闭grpc连接. %v", err);
  }
}

bool Client::closedByStop(const std::shared_ptr<internal::Connection>& c) {
  std::shared_lock<std::shared_mutex> l(lock);
  return c && c == stopClosed;
}

bool Client::stopEnded(const StreamEnd& e) {
  if (e.over.load()) return e.byStop.load();
  // Refused while the stream task has not yet seen the end: a write that
  // the closing of the stream's connection has just broken.
  return e.conn->Closed() && closedByStop(e.conn);
}

std::shared_ptr<internal::Connection> Client::current() {
  std::shared_lock<std::shared_mutex> l(lock);
  return conn;
}

// ---------------------------------------------------------------------------
// Health check

Client::HealthReply Client::healthRequest(const Context& ctx) {
  std::shared_ptr<internal::Connection> c = current();
  HealthReply out;
  if (!c) {
    out.err = internal::ClosingError();
    out.cut = true;
    return out;
  }
  auto [callCtx, cancel] = WithTimeout(ctx, relayCfg().Health.RequestTime);
  auto cc = std::make_shared<grpc::ClientContext>();
  PreparedCall prepared = PrepareClientContext(callCtx, *cc);
  if (!prepared.ok()) {
    cancel();
    out.err = prepared.error;
    return out;
  }
  internal::Connection::Target on = c->Track(cc);
  if (on.err) {
    cancel();
    out.err = on.err;
    out.cut = true;  // closed
    return out;
  }
  datarelay::HealthCheckRequest req;
  req.set_service(config::Cfg.InstanceID);
  req.set_projectid(config::Cfg.Project);
  req.set_type(config::Cfg.Service.ID);
  grpc::Status st = on.stub->HealthCheck(cc.get(), req, &out.res);
  on = {};
  c->Untrack(cc);
  if (!st.ok()) {
    // A time-out reads as one, whether gRPC's deadline or the context's
    // timer ended the call first.
    const bool cancelled = st.error_code() == grpc::StatusCode::CANCELLED;
    out.err = cancelled && c->Closed() ? internal::ClosingError() : CallStatusError(st, callCtx);
    out.cut = cancelled && (c->Closed() || errors::Is(callCtx.Err(), Canceled()));
  }
  cancel();
  return out;
}

void Client::healthCheck(const Context& ctx) {
  logger::WithContext(ctx).Infof("健康检查: 启动");
  const Context hc = logger::NewModuleContext(ctx, "健康检查");
  auto nextTest = Clock::now() + relayCfg().WaitTime * relayCfg().Health.Retry;
  while (!ctx.Done()) {
    const Duration w = relayCfg().WaitTime;
    const int64_t retry = relayCfg().Health.Retry;
    logger::WithContext(hc).Debugf("健康检查: 开始");
    bool failed = false;
    for (int64_t r = retry; r >= 0; --r) {
      HealthReply reply = healthRequest(ctx);
      if (reply.err) {
        // Cut short by the stop: no health call failed, nothing to report.
        if (reply.cut && stopping.load()) break;
        logger::WithContext(logger::NewErrorContext(hc, reply.err))
            .Errorf("健康检查: 健康检查第 %d 次错误", retry - r + 1);
        failed = true;
        // Stopped meanwhile: no more attempts (each would fail at once on
        // the cancelled context, for up to retry x waitTime).
        if (ctx.Wait(w)) break;
        continue;
      }
      failed = false;
      switch (reply.res.status()) {
        case datarelay::HealthCheckResponse_ServingStatus_SERVING:
          logger::WithContext(hc).Debugf("健康检查: 正常");
          for (const auto& e : reply.res.errors()) {
            logger::WithContext(hc).Errorf("健康检查: code=%s,错误=%s", e.code(), e.message());
          }
          break;
        case datarelay::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN:
          logger::WithContext(hc).Errorf("健康检查: 服务端未找到本驱动服务");
          failed = true;
          break;
        default:  // UNKNOWN, NOT_SERVING or a number we do not know: healthy
          break;
      }
      break;
    }
    if (ctx.Done()) break;
    if (failed) return;
    if (Clock::now() > nextTest) {
      nextTest = Clock::now() + w * retry;
      int32_t n = streamCount.load();
      logger::WithContext(hc).Debugf("健康检查: 找到流数量=%d", n);
      if (n < 2) {
        // Read after the count: streams that the stop has just ended are
        // not missing ones.
        if (stopping.load()) break;
        logger::WithContext(hc).Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", 2, n);
        return;
      }
    }
    ctx.Wait(w);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

// ---------------------------------------------------------------------------
// Request streams

void Client::startSteam(const Context& ctx) {
  struct Kind {
    const char* label;
    const char* module;
    Error (Client::*serve)(const Context&, const std::shared_ptr<internal::Connection>&);
  };
  static const Kind kinds[] = {{"start", "启动服务", &Client::startStream},
                               {"httpProxy", "Http代理", &Client::httpProxyStream}};
  auto self = shared_from_this();
  // This cycle's connection: its stream tasks open their streams on it and
  // no other, and their pause ends when it is closed, so that a task of a
  // dropped connection never opens a stream on the next one.
  std::shared_ptr<internal::Connection> c = current();
  if (!c) return;  // not reached: run dials first
  for (const Kind& k : kinds) {
    Error err = post([self, ctx, k, c] {
      while (!ctx.Done()) {
        // The stream outlives the connection context: it ends when the
        // connection is closed, not when the context is cancelled.
        Context s = logger::NewModuleContext(WithoutCancel(ctx), k.module);
        logger::WithContext(s).Infof("%s: 启动stream", k.label);
        if (self->OnOpening) self->OnOpening(k.label);
        Error err = (self.get()->*k.serve)(s, c);
        logger::Logger log = logger::WithContext(logger::NewErrorContext(s, err));
        // Closed by the stop, while open or being opened: the stream's end
        // is the stop's, not a failure. Any other end, also one that comes
        // during the stop, is one.
        if (errors::Is(err, internal::ClosingError()) && self->closedByStop(c)) {
          log.Debugf("%s: stream创建错误", k.label);
        } else {
          log.Errorf("%s: stream创建错误", k.label);
        }
        // The pause ends when the connection is closed. Its context is
        // cancelled before that, so the loop ends then; were it not, the
        // pause is waited out rather than retrying at once.
        const Duration w = relayCfg().WaitTime;
        if (c->WaitClosed(w) && !ctx.Done()) SleepFor(w);
      }
      logger::WithContext(ctx).Infof("%s: 通过上下文关闭stream检查", k.label);
    });
    if (err) {
      // No task to keep the stream: the health check's stream test drops
      // the connection, and the next one tries again.
      Context s = logger::NewModuleContext(WithoutCancel(ctx), k.module);
      logger::WithContext(logger::NewErrorContext(s, err)).Errorf("%s: stream创建错误", k.label);
    }
  }
}

Error Client::StartStream(const Context& ctx) { return startStream(ctx, current()); }

Error Client::HttpProxyStream(const Context& ctx) { return httpProxyStream(ctx, current()); }

Error Client::startStream(const Context& ctx, const std::shared_ptr<internal::Connection>& c) {
  return serveStream<DataRelayInstanceStartRequest>(
      ctx, c, "start",
      [](Stub& stub, grpc::ClientContext* cc) { return stub.StartStream(cc); },
      &Client::runStart);
}

Error Client::httpProxyStream(const Context& ctx, const std::shared_ptr<internal::Connection>& c) {
  return serveStream<HttpProxyRequest>(
      ctx, c, "httpProxy",
      [](Stub& stub, grpc::ClientContext* cc) { return stub.HttpProxyStream(cc); },
      &Client::runProxy);
}

namespace {

const Context& startModule() {
  static const Context c = logger::NewModuleContext(Background(), "启动服务");
  return c;
}
const Context& proxyModule() {
  static const Context c = logger::NewModuleContext(Background(), "Http代理");
  return c;
}

void received(const DataRelayInstanceStartRequest&) {
  // Checked first: making the module's logger costs more than the check.
  if (!logger::Default().IsLevelEnabled(logger::DebugLevel)) return;
  logger::WithContext(startModule()).Debugf("start: 接收到开始请求");
}
void received(const HttpProxyRequest&) {}

// What a failed send of a Result is logged as: a failure, unless the stop
// had ended its stream, which leaves the Result nowhere to go.
void logUnsent(const Context& ctx, const Error& err, bool proxy, bool stopEnded) {
  const char* msg = proxy ? "httpProxy: 请求结果返回到数据中转服务错误"
                          : "start: 启动服务结果返回到数据中转服务错误";
  logger::Logger log = logger::WithContext(logger::NewErrorContext(ctx, err));
  if (stopEnded && errors::Is(err, internal::EOFError())) {
    log.Infof("%s", msg);
  } else {
    log.Errorf("%s", msg);
  }
}

}  // namespace

template <class Req>
Error Client::serveStream(const Context& ctx, const std::shared_ptr<internal::Connection>& c,
                          const char* label, Opener<Req> open, Runner<Req> run) {
  if (!c) return internal::ClosingError();
  const config::Config& cfg = config::Cfg;
  Context callCtx =
      relaygrpc::GetGrpcContext(ctx, cfg.InstanceID, cfg.Project, cfg.Service.ID, cfg.Service.Name);
  auto cc = std::make_shared<grpc::ClientContext>();
  PreparedCall prepared = PrepareClientContext(callCtx, *cc);
  if (!prepared.ok()) return prepared.error;
  internal::Connection::Target on = c->Track(cc);
  if (on.err) return on.err;
  // Opening returns once the call has been given a connection that is up,
  // or has failed: the channel had none and could make none (it gives up
  // after a connect attempt of a second when the service does not answer),
  // or the connection was closed (which cancels the call).
  std::unique_ptr<grpc::ClientReaderWriter<Result, Req>> call = open(*on.stub, cc.get());
  on = {};
  if (c->Failing()) {
    // Never started (closed, or no connection to be had): not an open stream.
    cc->TryCancel();
    grpc::Status st = call->Finish();
    call.reset();
    c->Untrack(cc);
    if (c->Closed()) return internal::ClosingError();
    return st.ok() || st.error_code() == grpc::StatusCode::CANCELLED
               ? StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection is failing"))
               : StatusError(st);
  }
  logger::WithContext(ctx).Infof("%s: stream连接成功", label);
  streamCount.fetch_add(1);
  // Request tasks hold the writer, not the call: once the writer is
  // closed, the call and its context go with this frame, whatever the
  // requests still do.
  auto writer = std::make_shared<ResultWriter>([&call](const Result& r, bool more) {
    grpc::WriteOptions opts;
    if (more) opts.set_buffer_hint();
    return call->Write(r, opts);
  });
  auto end = std::make_shared<StreamEnd>(c);
  for (Req req; call->Read(&req); req = Req()) {
    // Numbered here, before the request goes to the pool: the tasks may
    // start and finish in any order, the numbers keep the order of reading.
    const Arrival arrival = NextArrival();
    received(req);
    dispatch(writer, std::move(req), run, arrival, end);
  }
  streamCount.fetch_sub(1);
  // Stop takes the connection before it closes it, so a read that the
  // stop's closing ended finds it taken here.
  end->byStop.store(c->Closed() && closedByStop(c));
  end->over.store(true);
  const bool closed = writer->Close([&] { return call->WritesDone(); });
  grpc::Status st = call->Finish();
  // A call that is already over refuses the close, which gRPC's own
  // clients do not count as a failure; only a refusal the call's end does
  // not explain is one.
  if (!closed && st.ok()) {
    logger::WithContext(logger::NewErrorContext(ctx, internal::EOFError()))
        .Errorf("%s: stream关闭错误", label);
  }
  call.reset();
  c->Untrack(cc);
  if (st.ok()) return internal::EOFError();
  if (st.error_code() == grpc::StatusCode::CANCELLED && c->Closed()) {
    return internal::ClosingError();
  }
  return StatusError(st);
}

template <class Req>
void Client::dispatch(std::shared_ptr<ResultWriter> w, Req req, Runner<Req> run, Arrival arrival,
                      StreamEndPtr end) {
  taskBegun();  // until its Result went out or failed
  auto r = std::make_shared<Req>(std::move(req));
  auto self = shared_from_this();
  Error err = requests_.Post(
      [self, w, r, run, arrival, end] { (self.get()->*run)(*w, *r, arrival, end); });
  if (!err) return;
  // No thread for it now and none to come: answered at once as a failure
  // of the operation, logged like one. The pool has no thread at all, so
  // no other Result is being written that this one would wait behind.
  constexpr bool proxy = std::is_same_v<Req, HttpProxyRequest>;
  logger::Default().log(logger::Level::Error, err.Text());
  Result res;
  res.set_request(r->request());
  res.set_status(false);
  res.set_info(proxy ? err.Text() : "执行错误");
  res.set_detail(err.Text());
  w->Send(std::move(res), [self, end](const Error& err) {
    if (err) logUnsent(proxy ? proxyModule() : startModule(), err, proxy, self->stopEnded(*end));
    self->taskDone();
  });
}

void Client::runStart(internal::ResultWriter& w, DataRelayInstanceStartRequest& req,
                      Arrival arrival, const StreamEndPtr& end) {
  auto [ctx, cancel] = WithTimeout(WithArrival(startModule(), arrival), relayCfg().Timeout);
  Result res;
  res.set_request(req.request());
  try {
    Error err = service->Start(ctx, *app, req.data());
    if (err) {
      res.set_status(false);
      res.set_info("执行错误");
      res.set_detail(err.Text());
    } else {
      res.set_status(true);
      res.set_info("ok");
    }
  } catch (...) {
    std::string text = recoverFailure(std::current_exception());
    res.set_status(false);
    res.set_info("执行错误");
    res.set_detail(text);
  }
  cancel();
  // A large setting goes before the Result waits for its turn (Clear would
  // keep the text's buffer).
  DataRelayInstanceStartRequest().Swap(&req);
  w.Send(std::move(res), [self = shared_from_this(), ctx = ctx, end](const Error& err) {
    if (err) logUnsent(ctx, err, false, self->stopEnded(*end));
    self->taskDone();
  });
}

void Client::runProxy(internal::ResultWriter& w, HttpProxyRequest& req, Arrival,
                      const StreamEndPtr& end) {
  auto [ctx, cancel] = WithTimeout(proxyModule(), relayCfg().Timeout);
  logger::Logger log = logger::WithContext(ctx);
  if (log.IsLevelEnabled(logger::DebugLevel)) {
    log.Debugf("httpProxy: type=%s,header=%s,请求数据=%s", req.type(), MaskedHeaders(req.headers()),
               req.data());
  }
  Result res;
  res.set_request(req.request());
  // A request without headers has none on the wire (proto3 cannot tell an
  // empty field from an absent one).
  std::optional<Headers> headers;
  Error decodeErr;
  if (!req.headers().empty()) {
    headers.emplace();
    decodeErr = json::Unmarshal(req.headers(), *headers);
  }
  if (decodeErr) {
    res.set_status(false);
    res.set_info("解析请求头错误");
    res.set_detail(decodeErr.Text());
  } else {
    try {
      ProxyReply reply =
          service->HttpProxy(ctx, *app, req.type(), headers ? &*headers : nullptr, req.data());
      if (reply.err) {
        res.set_status(false);
        res.set_info("执行请求错误");
        res.set_detail(reply.err.Text());
      } else {
        res.set_status(true);
        res.set_info("ok");
        res.set_result(std::move(reply.data));
      }
    } catch (...) {
      std::string text = recoverFailure(std::current_exception());
      res.set_status(false);
      res.set_info(text);
      res.set_detail(text);
    }
  }
  headers.reset();
  cancel();
  HttpProxyRequest().Swap(&req);
  w.Send(std::move(res), [self = shared_from_this(), ctx = ctx, end](const Error& err) {
    if (err) logUnsent(ctx, err, true, self->stopEnded(*end));
    self->taskDone();
  });
}

}  // namespace kestrune::data_relay
