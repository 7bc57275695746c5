#include "sdk/data_relay/client.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/grpc.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/data_relay/grpc/grpc_context.h"

namespace kestrune::data_relay {

using datarelay::DataRelayInstanceStartRequest;
using datarelay::HttpProxyRequest;
using datarelay::Result;

namespace {

const Config& relayCfg() { return config::Cfg.DataRelayGrpc; }

// Go's io.EOF: what a stream's receive reports when the service ended it
// cleanly, and what a send reports once the stream is over.
const Error& eofError() {
  static const Error e = PlainError("EOF");
  return e;
}

// What calls on a closed connection report (gRPC's ErrClientConnClosing).
Error closingError() {
  return Error(std::make_shared<GrpcStatusError>(grpc::StatusCode::CANCELLED,
                                                 "grpc: the client connection is closing"));
}

}  // namespace

namespace internal {

// One dialled connection. gRPC C++ channels have no Close, and dropping a
// channel does not end the calls on it; so the connection keeps the client
// contexts of its calls in flight and cancels them when it is closed, and
// refuses new calls afterwards.
class Connection {
 public:
  explicit Connection(std::shared_ptr<grpc::Channel> ch) : channel(std::move(ch)) {}

  // Registers a call; false when the connection is already closed.
  bool Track(grpc::ClientContext* cc) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    calls_.insert(cc);
    return true;
  }
  void Untrack(grpc::ClientContext* cc) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.erase(cc);
  }
  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Ends every call in flight; a second close reports the closed connection.
  Error Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return closingError();
    closed_ = true;
    for (grpc::ClientContext* cc : calls_) cc->TryCancel();
    return {};
  }

  const std::shared_ptr<grpc::Channel> channel;

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::set<grpc::ClientContext*> calls_;
};

// One open request stream, shared by its receiving loop and the request
// threads that answer on it. The stream accepts one send at a time: results
// and the closing of the sending side go through the send lock.
template <class Req>
class RequestStream {
 public:
  std::unique_ptr<grpc::ClientContext> cc;
  std::unique_ptr<grpc::ClientReaderWriter<Result, Req>> rw;

  // Sends one result whole; after the stream ended it reports EOF (and never
  // touches the finished call).
  Error Send(const Result& r) {
    std::lock_guard<std::mutex> l(sendLock_);
    if (sendClosed_) return eofError();
    if (!rw->Write(r)) return eofError();
    return {};
  }
  // Closes the sending side; later sends report EOF.
  void CloseSend() {
    std::lock_guard<std::mutex> l(sendLock_);
    if (sendClosed_) return;
    sendClosed_ = true;
    // After the receiving side failed the call is over, and WritesDone can
    // only report that; like the platform's own clients we do not treat it
    // as a failure of its own.
    (void)rw->WritesDone();
  }

 private:
  std::mutex sendLock_;
  bool sendClosed_ = false;
};

}  // namespace internal

int MessageLimitBytes(int64_t limitMiB) {
  constexpr int64_t mib = 1024 * 1024;
  if (limitMiB <= 0) return 0;
  if (limitMiB > INT_MAX / mib) return INT_MAX;
  return static_cast<int>(limitMiB * mib);
}

std::string MaskedHeaders(const std::string& headersJson) {
  if (headersJson.empty()) return {};
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(headersJson, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    // Not the expected object: its contents are not shown, as they could hold
    // credentials we cannot pick out.
    return Sprintf("(%d bytes, not a header object)", headersJson.size());
  }
  static const char* const exact[] = {
      "authorization", "proxy-authorization", "cookie",
      "set-cookie",    "x-api-key",           "api-key",
      "apikey",        "x-auth-token",        "x-access-token",
      "x-csrf-token",  "x-xsrf-token",        "x-amz-security-token"};
  static const char* const parts[] = {"token",   "secret", "password", "passwd", "credential",
                                      "api-key", "apikey", "session",  "auth"};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string name = it.key();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool secret = std::find_if(std::begin(exact), std::end(exact),
                               [&](const char* e) { return name == e; }) != std::end(exact);
    for (const char* p : parts) secret = secret || name.find(p) != std::string::npos;
    if (!secret) continue;
    if (it.value().is_array()) {
      for (auto& v : it.value()) v = "******";
    } else {
      it.value() = "******";
    }
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
  spawn([self, ctx = ctx] {
    while (!ctx.Done()) {
      Duration pause = relayCfg().WaitTime;
      if (Error err = self->run(ctx)) {
        logger::WithContext(ctx).log(logger::Level::Error, err.Text());
      }
      SleepFor(pause);
    }
  });
}

void Client::Stop() {
  Context ctx = logger::NewModuleContext(Background(), "运行服务");
  logger::WithContext(ctx).Infof("停止连接");
  if (clean) clean();
  close(ctx);
}

void Client::spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    ++tasks_;
  }
  auto self = shared_from_this();
  std::thread([self, fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> l(self->tasksMu_);
    if (--self->tasks_ == 0) self->tasksCv_.notify_all();
  }).detach();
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
  auto [dialCtx, release] = WithTimeout(ctx, cfg.Timeout);
  logger::WithContext(ctx).Infof("连接数据中转服务: 配置=%+v", cfg);

  grpc::ChannelArguments args;
  int limit = MessageLimitBytes(cfg.Limit);
  args.SetMaxReceiveMessageSize(limit);
  args.SetMaxSendMessageSize(limit);
  // A channel of its own for every dial, so that dropping a connection
  // really drops its transport and the next dial connects afresh.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::string target = Sprintf("%s:%d", cfg.Host, cfg.Port);
  // The channel connects in the background; a service that is not there
  // shows in the first call.
  std::shared_ptr<grpc::Channel> ch =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!ch) {
    release();
    return errors::Errorf("grpc.Dial error: %w",
                          PlainError("cannot create a channel to " + target));
  }
  conn = std::make_shared<internal::Connection>(ch);
  cli = datarelay::DataRelayInstanceService::NewStub(ch);
  release();
  return {};
}

void Client::close(const Context& ctx) {
  std::unique_lock<std::shared_mutex> l(lock);
  if (!conn) return;
  if (Error err = conn->Close()) {
    logger::WithContext(ctx).Errorf("关闭grpc连接. %v", err);
  }
}

std::shared_ptr<internal::Connection> Client::current() {
  std::shared_lock<std::shared_mutex> l(lock);
  return conn;
}

// ---------------------------------------------------------------------------
// Health check

Client::HealthReply Client::healthRequest(const Context& ctx) {
  std::shared_ptr<internal::Connection> c;
  std::shared_ptr<Stub> stub;
  {
    std::shared_lock<std::shared_mutex> l(lock);
    c = conn;
    stub = cli;
  }
  HealthReply out;
  if (!c) {
    out.err = closingError();
    return out;
  }
  auto [callCtx, cancel] = WithTimeout(ctx, relayCfg().Health.RequestTime);
  grpc::ClientContext cc;
  PreparedCall prepared = PrepareClientContext(callCtx, cc);
  if (!prepared.ok()) {
    cancel();
    out.err = prepared.error;
    return out;
  }
  if (!c->Track(&cc)) {
    cancel();
    out.err = closingError();
    return out;
  }
  datarelay::HealthCheckRequest req;
  req.set_service(config::Cfg.InstanceID);
  req.set_projectid(config::Cfg.Project);
  req.set_type(config::Cfg.Service.ID);
  grpc::Status st = stub->HealthCheck(&cc, req, &out.res);
  c->Untrack(&cc);
  cancel();
  if (!st.ok()) {
    out.err = (st.error_code() == grpc::StatusCode::CANCELLED && c->Closed()) ? closingError()
                                                                              : StatusError(st);
  }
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
        logger::WithContext(logger::NewErrorContext(hc, reply.err))
            .Errorf("健康检查: 健康检查第 %d 次错误", retry - r + 1);
        SleepFor(w);
        failed = true;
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
    if (failed) return;
    if (Clock::now() > nextTest) {
      nextTest = Clock::now() + w * retry;
      int32_t n = streamCount.load();
      logger::WithContext(hc).Debugf("健康检查: 找到流数量=%d", n);
      if (n < 2) {
        logger::WithContext(hc).Errorf("健康检查: 找到流数量不匹配,应为=%d,实际为=%d", 2, n);
        return;
      }
    }
    SleepFor(w);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

// ---------------------------------------------------------------------------
// Request streams

void Client::startSteam(const Context& ctx) {
  struct Kind {
    const char* label;
    const char* module;
    Error (Client::*serve)(const Context&);
  };
  static const Kind kinds[] = {{"start", "启动服务", &Client::StartStream},
                               {"httpProxy", "Http代理", &Client::HttpProxyStream}};
  auto self = shared_from_this();
  for (const Kind& k : kinds) {
    spawn([self, ctx, k] {
      while (!ctx.Done()) {
        // The stream outlives the connection context: it ends when the
        // connection is closed, not when the context is cancelled.
        Context s = logger::NewModuleContext(WithoutCancel(ctx), k.module);
        logger::WithContext(s).Infof("%s: 启动stream", k.label);
        Error err = (self.get()->*k.serve)(s);
        logger::WithContext(logger::NewErrorContext(s, err)).Errorf("%s: stream创建错误", k.label);
        SleepFor(relayCfg().WaitTime);
      }
      logger::WithContext(ctx).Infof("%s: 通过上下文关闭stream检查", k.label);
    });
  }
}

Error Client::StartStream(const Context& ctx) {
  return serveStream<DataRelayInstanceStartRequest>(ctx, "start", &Stub::StartStream,
                                                    &Client::handleStart);
}

Error Client::HttpProxyStream(const Context& ctx) {
  return serveStream<HttpProxyRequest>(ctx, "httpProxy", &Stub::HttpProxyStream,
                                       &Client::handleProxy);
}

namespace {

// Waits until the channel has settled: connected, failed, or the connection
// closed. Returns the state seen last.
grpc_connectivity_state settle(internal::Connection& c) {
  grpc_connectivity_state state = c.channel->GetState(true);
  while ((state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) && !c.Closed()) {
    c.channel->WaitForStateChange(
        state, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    state = c.channel->GetState(true);
  }
  return state;
}

}  // namespace

template <class Req>
Error Client::serveStream(
    const Context& ctx, const char* label,
    std::unique_ptr<grpc::ClientReaderWriter<Result, Req>> (Stub::*open)(grpc::ClientContext*),
    void (Client::*handle)(std::shared_ptr<internal::RequestStream<Req>>, Req)) {
  std::shared_ptr<internal::Connection> c;
  std::shared_ptr<Stub> stub;
  {
    std::shared_lock<std::shared_mutex> l(lock);
    c = conn;
    stub = cli;
  }
  if (!c) return closingError();
  const config::Config& cfg = config::Cfg;
  Context callCtx =
      relaygrpc::GetGrpcContext(ctx, cfg.InstanceID, cfg.Project, cfg.Service.ID, cfg.Service.Name);

  auto s = std::make_shared<internal::RequestStream<Req>>();
  s->cc = std::make_unique<grpc::ClientContext>();
  PreparedCall prepared = PrepareClientContext(callCtx, *s->cc);
  if (!prepared.ok()) return prepared.error;

  // A stream counts as open once it runs on a live transport. A channel
  // that could not connect fails the opening; its first receive tells why.
  grpc_connectivity_state state = settle(*c);
  if (!c->Track(s->cc.get())) return closingError();
  s->rw = (stub.get()->*open)(s->cc.get());

  auto finish = [&]() -> Error {
    s->CloseSend();
    grpc::Status st = s->rw->Finish();
    c->Untrack(s->cc.get());
    if (st.ok()) return eofError();
    if (st.error_code() == grpc::StatusCode::CANCELLED && c->Closed()) return closingError();
    return StatusError(st);
  };

  Req req;
  bool first = false;
  if (state != GRPC_CHANNEL_READY) {
    if (!s->rw->Read(&req)) return finish();
    first = true;
  }
  logger::WithContext(ctx).Infof("%s: stream连接成功", label);
  streamCount.fetch_add(1);
  while (first || s->rw->Read(&req)) {
    first = false;
    (this->*handle)(s, std::move(req));
    req = Req();
  }
  streamCount.fetch_sub(1);
  return finish();
}

void Client::handleStart(std::shared_ptr<internal::RequestStream<DataRelayInstanceStartRequest>> s,
                         DataRelayInstanceStartRequest req) {
  logger::WithContext(logger::NewModuleContext(Background(), "启动服务"))
      .Debugf("start: 接收到开始请求");
  auto self = shared_from_this();
  spawn([self, s, req = std::move(req)] {
    auto [ctx, cancel] =
        WithTimeout(logger::NewModuleContext(Background(), "启动服务"), relayCfg().Timeout);
    Result res;
    res.set_request(req.request());
    try {
      Error err = self->service->Start(ctx, *self->app, req.data());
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
    if (Error err = s->Send(res)) {
      logger::WithContext(logger::NewErrorContext(ctx, err))
          .Errorf("start: 启动服务结果返回到数据中转服务错误");
    }
    cancel();
  });
}

void Client::handleProxy(std::shared_ptr<internal::RequestStream<HttpProxyRequest>> s,
                         HttpProxyRequest req) {
  auto self = shared_from_this();
  spawn([self, s, req = std::move(req)] {
    auto [ctx, cancel] =
        WithTimeout(logger::NewModuleContext(Background(), "Http代理"), relayCfg().Timeout);
    logger::Logger log = logger::WithContext(ctx);
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("httpProxy: type=%s,header=%s,请求数据=%s", req.type(),
                 MaskedHeaders(req.headers()), req.data());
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
        ProxyReply reply = self->service->HttpProxy(ctx, *self->app, req.type(),
                                                    headers ? &*headers : nullptr, req.data());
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
    if (Error err = s->Send(res)) {
      logger::WithContext(logger::NewErrorContext(ctx, err))
          .Errorf("httpProxy: 请求结果返回到数据中转服务错误");
    }
    cancel();
  });
}

}  // namespace kestrune::data_relay
