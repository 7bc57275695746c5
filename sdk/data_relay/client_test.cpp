// The relay connection against the stand-in data-relay service: dialling
// and redialling, the health check, both request streams, the Result table
// and the recovery from a relay service that throws.
#include "sdk/data_relay/client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "base/executor.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/data_relay/grpc/grpc_context.h"
#include "testing/datarelay_standin.h"
#include "testing/net.h"
#include "testing/temp_dir.h"

namespace kestrune::data_relay {
namespace {

using namespace std::chrono_literals;
using testing::DataRelayStandIn;
using testing::StreamKind;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Fakes of the two sides the client talks to besides the service.

class FakeApp : public App {
 public:
  std::shared_ptr<apiclient::Client> GetAPIClient() override { return nullptr; }
  mq::MQPtr GetMQ() override { return nullptr; }
  std::string GetProjectId() override { return config::Cfg.Project; }
  void Start(DataRelayPtr) override { std::abort(); }
};

// A relay service whose answers each test scripts.
class FakeRelay : public DataRelay {
 public:
  std::function<Error(const std::string& config)> onStart = [](const std::string&) {
    return Error();
  };
  std::function<ProxyReply(const std::string& type, const Headers* headers,
                           const std::string& body)>
      onProxy = [](const std::string&, const Headers*, const std::string& body) {
        return ProxyReply{"reply:" + body, {}};
      };

  Error Start(const Context& ctx, App&, const std::string& config) override {
    record(ctx);
    return onStart(config);
  }
  ProxyReply HttpProxy(const Context& ctx, App&, const std::string& type, const Headers* headers,
                       const std::string& body) override {
    record(ctx);
    {
      std::lock_guard<std::mutex> l(mu);
      sawHeaders.push_back(headers ? std::optional<Headers>(*headers) : std::nullopt);
    }
    return onProxy(type, headers, body);
  }

  std::mutex mu;
  std::vector<std::string> modules;
  std::vector<bool> hadDeadline;
  std::vector<std::optional<Headers>> sawHeaders;

 private:
  void record(const Context& ctx) {
    std::lock_guard<std::mutex> l(mu);
    modules.push_back(logger::FromModuleContext(ctx));
    hadDeadline.push_back(ctx.Deadline().has_value());
  }
};

// ---------------------------------------------------------------------------

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile = dir.File("relay.log");
    logger::Config lc;
    lc.Level = logger::DebugLevel;
    lc.Format = "json";
    lc.Output = "file";
    lc.OutputFile = logFile;
    logger::InitLogger(lc);

    config::Cfg = config::Config{};
    config::Cfg.InstanceID = "inst-1";
    config::Cfg.Project = "abc";
    config::Cfg.Service.ID = "svc-1";
    config::Cfg.Service.Name = "OPC DA 中转";
    Config& c = config::Cfg.DataRelayGrpc;
    c.Host = "127.0.0.1";
    c.Port = svc.Port();
    c.Health.RequestTime = 2s;
    c.Health.Retry = 3;
    c.WaitTime = 50ms;
    c.Timeout = 10s;
    c.Limit = 100;
  }

  void TearDown() override {
    if (client) {
      client->Stop();
      EXPECT_TRUE(client->WaitIdle(20s)) << "client threads still running";
    }
    svc.Stop();
  }

  // Starts the stand-in on the configured port.
  void startService() {
    ASSERT_FALSE(svc.Start()) << "stand-in did not start";
    // The settings already name the stand-in's fixed port (SetUp); they are
    // not written again, since a running client may be reading them.
    ASSERT_EQ(config::Cfg.DataRelayGrpc.Port, svc.Port());
  }

  void startClient() {
    client = std::make_shared<Client>();
    client->Start(app, relay);
  }

  void waitConnected() {
    ASSERT_TRUE(svc.WaitForOpenStreams(1, 1, 20s)) << logText();
    // The client counts a stream once its first receive is under way.
    ASSERT_TRUE(waitFor([&] { return client->StreamCount() == 2; }, 20s)) << logText();
  }

  std::vector<Json> logs() const {
    std::vector<Json> out;
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  std::string logText() const { return testing::TailFile(logFile, 60); }
  // Records whose message begins with `prefix`.
  std::vector<Json> records(const std::string& prefix) const {
    std::vector<Json> out;
    for (const Json& j : logs()) {
      if (j.value("msg", "").rfind(prefix, 0) == 0) out.push_back(j);
    }
    return out;
  }
  size_t count(const std::string& prefix) const { return records(prefix).size(); }

  static bool waitFor(const std::function<bool()>& cond, Duration timeout) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }
  bool waitLog(const std::string& prefix, size_t n = 1, Duration timeout = 20s) const {
    return waitFor([&] { return count(prefix) >= n; }, timeout);
  }

  ::datarelay::Result resultFor(const std::string& request) {
    EXPECT_TRUE(waitFor([&] { return !svc.ResultsFor(request).empty(); }, 20s))
        << "no result for " << request << "\n"
        << logText();
    auto rs = svc.ResultsFor(request);
    EXPECT_EQ(rs.size(), 1u) << "answered more than once: " << request;
    return rs.empty() ? ::datarelay::Result() : rs[0].result;
  }

  void failingHealth(int64_t retry, const char* last, const char* never);

  testing::TempDir dir{"relay"};
  std::string logFile;
  // A fixed port, so that the client can dial before the service runs.
  DataRelayStandIn svc{testing::FreePort()};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  ClientPtr client;
};

// ---------------------------------------------------------------------------
// Streams, metadata and the Result table

TEST_F(ClientTest, StartRequestsAnswerOnTheirStreamWithHexIdentity) {
  startService();
  relay->onStart = [](const std::string& config) {
    return config == "bad" ? errors::New("配置不对") : Error();
  };
  startClient();
  waitConnected();

  // Each stream carries the identity in lower-case hexadecimal.
  for (const auto& s : svc.Streams()) {
    EXPECT_EQ(s.Meta("projectid"), "616263");
    EXPECT_EQ(s.Meta("instanceid"), "696e73742d31");
    EXPECT_EQ(s.Meta("id"), "7376632d31");
    EXPECT_EQ(s.Meta("name"), relaygrpc::HexText("OPC DA 中转"));
  }
  // Health calls name the instance, the project and the service.
  ASSERT_TRUE(svc.WaitForHealthCalls(1, 20000ms));
  auto hr = svc.HealthRequests().at(0);
  EXPECT_EQ(hr.service(), "inst-1");
  EXPECT_EQ(hr.projectid(), "abc");
  EXPECT_EQ(hr.type(), "svc-1");

  EXPECT_EQ(svc.SendStart("r-ok", R"({"port":1})"), 1);
  EXPECT_EQ(svc.SendStart("r-bad", "bad"), 1);
  auto ok = resultFor("r-ok");
  EXPECT_TRUE(ok.status());
  EXPECT_EQ(ok.info(), "ok");
  EXPECT_EQ(ok.detail(), "");
  EXPECT_EQ(ok.result(), "");
  auto bad = resultFor("r-bad");
  EXPECT_FALSE(bad.status());
  EXPECT_EQ(bad.info(), "执行错误");
  EXPECT_EQ(bad.detail(), "配置不对");

  // The relay service sees the request time-out and the stream's module.
  std::lock_guard<std::mutex> l(relay->mu);
  ASSERT_EQ(relay->modules.size(), 2u);
  EXPECT_EQ(relay->modules[0], "启动服务");
  EXPECT_TRUE(relay->hadDeadline[0]);
  EXPECT_EQ(count("start: 接收到开始请求"), 2u);
  EXPECT_EQ(count("start: stream连接成功"), 1u);
  EXPECT_EQ(count("httpProxy: stream连接成功"), 1u);
}

TEST_F(ClientTest, ProxyRequestsFollowTheResultTable) {
  startService();
  relay->onProxy = [](const std::string& type, const Headers*, const std::string& body) {
    if (type == "fail") return ProxyReply{"", errors::New("不行")};
    return ProxyReply{"reply:" + body, {}};
  };
  startClient();
  waitConnected();

  struct Case {
    std::string id, type, headers, body;
    bool status;
    std::string info, detail, result;
    bool called;
  };
  const Case cases[] = {
      {"p-ok", "GET", R"({"Accept":["a","b"],"Authorization":["Bearer s3cret"]})", "body", true,
       "ok", "", "reply:body", true},
      {"p-noheaders", "GET", "", "x", true, "ok", "", "reply:x", true},
      {"p-textvalue", "GET", R"({"Accept":"a"})", "x", false, "解析请求头错误",
       "json: cannot unmarshal string into Go value of type []string", "", false},
      {"p-notjson", "GET", "{", "x", false, "解析请求头错误", "unexpected end of JSON input", "",
       false},
      {"p-fail", "fail", "", "x", false, "执行请求错误", "不行", "", true},
  };
  for (const Case& c : cases) {
    ::datarelay::HttpProxyRequest req;
    req.set_request(c.id);
    req.set_type(c.type);
    req.set_headers(c.headers);
    req.set_data(c.body);
    ASSERT_EQ(svc.SendProxy(req), 1);
    auto r = resultFor(c.id);
    SCOPED_TRACE(c.id);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.info(), c.info);
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(r.result(), c.result);
  }
  std::lock_guard<std::mutex> l(relay->mu);
  // Only the requests whose headers decoded reached the relay service.
  ASSERT_EQ(relay->sawHeaders.size(), 3u);
  ASSERT_TRUE(relay->sawHeaders[0].has_value());
  EXPECT_EQ((*relay->sawHeaders[0])["Accept"], (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(relay->sawHeaders[1].has_value()) << "no headers: no header map";
  EXPECT_EQ(relay->modules[0], "Http代理");

  // The debug record shows the request without the credential.
  auto dbg = records("httpProxy: type=GET,header=");
  ASSERT_FALSE(dbg.empty());
  std::string first = dbg[0]["msg"];
  EXPECT_EQ(first.find("s3cret"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("Authorization":["******"])"), std::string::npos) << first;
  EXPECT_NE(first.find(",请求数据=body"), std::string::npos) << first;
  EXPECT_EQ(dbg[0]["module"], "Http代理");
}

TEST_F(ClientTest, ThrowingRelayServiceIsAnsweredAndTheStreamCarriesOn) {
  startService();
  relay->onStart = [](const std::string& config) -> Error {
    if (config == "std") throw std::runtime_error("索引越界");
    if (config == "err") throw ErrorPanic(errors::New("坏了"));
    if (config == "int") throw 42;
    return {};
  };
  relay->onProxy = [](const std::string&, const Headers*, const std::string&) -> ProxyReply {
    throw std::string("代理崩了");
  };
  startClient();
  waitConnected();

  svc.SendStart("t-std", "std");
  svc.SendStart("t-err", "err");
  svc.SendStart("t-int", "int");
  ::datarelay::HttpProxyRequest p;
  p.set_request("t-proxy");
  svc.SendProxy(p);

  struct Want {
    const char* id;
    const char* info;
    const char* detail;
  };
  for (const Want& w : {Want{"t-std", "执行错误", "索引越界"}, Want{"t-err", "执行错误", "坏了"},
                        Want{"t-int", "执行错误", "42"}, Want{"t-proxy", "代理崩了", "代理崩了"}}) {
    auto r = resultFor(w.id);
    SCOPED_TRACE(w.id);
    EXPECT_FALSE(r.status());
    EXPECT_EQ(r.info(), w.info);
    EXPECT_EQ(r.detail(), w.detail);
  }
  // Each failure is one ERROR record without the request's attributes; the
  // Error value is printed with its stack.
  auto errs = logs();
  int failures = 0;
  for (const Json& j : errs) {
    std::string msg = j.value("msg", "");
    if (j["level"] != "ERROR") continue;
    if (msg == "索引越界" || msg == "42" || msg == "代理崩了" || msg.rfind("坏了", 0) == 0) {
      ++failures;
      EXPECT_FALSE(j.contains("module")) << j.dump();
      if (msg.rfind("坏了", 0) == 0) {
        EXPECT_NE(msg.find("client_test.cpp"), std::string::npos) << msg;
      }
    }
  }
  EXPECT_EQ(failures, 4) << logText();

  // The streams and the instance carry on.
  svc.SendStart("t-after", "fine");
  EXPECT_TRUE(resultFor("t-after").status());
  EXPECT_EQ(count("连接数据中转服务"), 1u);
}

TEST_F(ClientTest, ManyRequestsRunInParallelAndEachResultArrivesWhole) {
  startService();
  constexpr int kStarts = 40, kProxies = 40;
  // Every call waits until several are under way at once: requests that
  // were handled one after another would never get there.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0;
  auto overlap = [&] {
    std::unique_lock<std::mutex> l(mu);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    cv.notify_all();
    cv.wait_for(l, 5s, [&] { return maxInFlight >= 8; });
    --inFlight;
  };
  relay->onStart = [&](const std::string&) {
    overlap();
    return Error();
  };
  relay->onProxy = [&](const std::string&, const Headers*, const std::string& body) {
    overlap();
    // Large replies: interleaved sends would corrupt them.
    return ProxyReply{std::string(256 * 1024, body.empty() ? '?' : body[0]) + body, {}};
  };
  startClient();
  waitConnected();

  for (int i = 0; i < kStarts; ++i) svc.SendStart("s" + std::to_string(i), "{}");
  for (int i = 0; i < kProxies; ++i) {
    ::datarelay::HttpProxyRequest p;
    p.set_request("p" + std::to_string(i));
    p.set_data(std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i));
    svc.SendProxy(p);
  }
  // Calls still running (their Results went out, their frames not yet
  // unwound) may touch the counts: read them under the lock.
  auto peak = [&] {
    std::lock_guard<std::mutex> l(mu);
    return maxInFlight;
  };
  ASSERT_TRUE(svc.WaitForResults(kStarts + kProxies, 60000ms))
      << svc.Results().size() << " answered, at most " << peak() << " at once\n"
      << logText();
  EXPECT_GE(peak(), 8);
  std::set<std::string> seen;
  for (const auto& r : svc.Results()) {
    const std::string& id = r.result.request();
    EXPECT_TRUE(seen.insert(id).second) << "answered twice: " << id;
    EXPECT_TRUE(r.result.status()) << id;
    if (id[0] == 'p') {
      std::string body =
          std::string(1, static_cast<char>('a' + std::stoi(id.substr(1)) % 26)) + id.substr(1);
      EXPECT_EQ(r.result.result(), std::string(256 * 1024, body[0]) + body) << id;
      EXPECT_EQ(r.kind, StreamKind::Proxy);
    } else {
      EXPECT_EQ(r.kind, StreamKind::Start);
    }
  }
  EXPECT_EQ(seen.size(), size_t(kStarts + kProxies));
}

namespace {
// Threads of this process now.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
}  // namespace

TEST_F(ClientTest, BurstIsReceivedWhileEveryWorkerWaitsAndAnsweredOnceWithBoundedThreads) {
  startService();
  constexpr int kBurst = 1000;
  // Every call waits until the whole burst was received: a receiving loop
  // that waited for its tasks, or a thread per request, shows here.
  std::mutex mu;
  std::condition_variable cv;
  bool allReceived = false;
  relay->onStart = [&](const std::string&) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 20s, [&] { return allReceived; });
    return Error();
  };
  startClient();
  waitConnected();
  int idle = threadCount();

  for (int i = 0; i < kBurst; ++i) svc.SendStart("b" + std::to_string(i), "{}");
  bool received = waitLog("start: 接收到开始请求", kBurst, 20s);
  int peak = threadCount();
  {
    std::lock_guard<std::mutex> l(mu);
    allReceived = true;
    cv.notify_all();
  }
  ASSERT_TRUE(received) << "the burst was not received while the workers waited";
  // The request workers and a few of gRPC's own.
  EXPECT_LE(peak, idle + Client::RequestWorkers() + 8) << "idle " << idle;

  ASSERT_TRUE(svc.WaitForResults(kBurst, 60000ms)) << logText();
  std::set<std::string> seen;
  for (const auto& r : svc.Results()) {
    EXPECT_TRUE(seen.insert(r.result.request()).second) << "answered twice: " << r.result.request();
    EXPECT_TRUE(r.result.status());
    EXPECT_EQ(r.result.info(), "ok");
  }
  EXPECT_EQ(seen.size(), size_t(kBurst));
}

TEST_F(ClientTest, RequestsAreServedWhenNoThreadCanBeMade) {
  startService();
  startClient();
  waitConnected();
  struct RestoreFactory {
    ~RestoreFactory() { Executor::SetThreadFactoryForTest(nullptr); }
  } restore;
  const std::system_error failure(std::make_error_code(std::errc::resource_unavailable_try_again));
  Executor::SetThreadFactoryForTest([&](std::function<void()>) -> std::thread { throw failure; });

  // The thread that receives a request serves it: no new thread is needed,
  // and none of the helpers it would post afterwards stops the streams.
  for (int i = 0; i < 3; ++i) {
    svc.SendStart("no-thread-" + std::to_string(i), "{}");
    ::datarelay::HttpProxyRequest p;
    p.set_request("no-thread-proxy-" + std::to_string(i));
    svc.SendProxy(p);
  }
  for (int i = 0; i < 3; ++i) {
    auto start = resultFor("no-thread-" + std::to_string(i));
    EXPECT_TRUE(start.status()) << start.detail();
    EXPECT_EQ(start.info(), "ok");
    auto proxy = resultFor("no-thread-proxy-" + std::to_string(i));
    EXPECT_TRUE(proxy.status()) << proxy.detail();
  }
  {
    std::lock_guard<std::mutex> l(relay->mu);
    EXPECT_EQ(relay->modules.size(), 6u) << "the relay service was not called for each";
  }
  Executor::SetThreadFactoryForTest(nullptr);
  svc.SendStart("thread-again", "{}");
  EXPECT_TRUE(resultFor("thread-again").status());
}

// ---------------------------------------------------------------------------
// Faults of the service

TEST_F(ClientTest, ServiceAbsentAtStartIsDialledUntilItAppears) {
  startClient();  // nothing listens on the port yet
  ASSERT_TRUE(waitLog("连接数据中转服务", 2)) << logText();
  ASSERT_TRUE(waitLog("start: stream创建错误")) << logText();
  ASSERT_TRUE(waitLog("健康检查: 健康检查第 4 次错误")) << logText();
  // Nothing pretended to be connected.
  EXPECT_EQ(count("start: stream连接成功"), 0u);
  EXPECT_EQ(count("httpProxy: stream连接成功"), 0u);
  EXPECT_EQ(count("健康检查: 健康检查第 5 次错误"), 0u) << "at most Retry + 1 attempts";

  startService();
  waitConnected();
  svc.SendStart("late", "{}");
  EXPECT_TRUE(resultFor("late").status());
}

TEST_F(ClientTest, ServiceRestartRedialsAndNoRequestIsAnsweredTwice) {
  config::Cfg.DataRelayGrpc.Health.Retry = 1;
  startService();
  // One request is still being handled while the service goes away.
  std::atomic<bool> release{false};
  relay->onStart = [&](const std::string& config) {
    if (config == "slow") {
      while (!release) std::this_thread::sleep_for(5ms);
    }
    return Error();
  };
  startClient();
  waitConnected();
  svc.SendStart("before", "{}");
  EXPECT_TRUE(resultFor("before").status());
  svc.SendStart("slow", "slow");
  ASSERT_TRUE(waitLog("start: 接收到开始请求", 2));

  svc.Stop();
  ASSERT_TRUE(waitLog("健康检查: 健康检查第 2 次错误")) << logText();
  ASSERT_TRUE(waitLog("连接数据中转服务", 2)) << logText();
  // The answer to a request of the ended stream fails and is logged; it is
  // never sent on the next connection's stream.
  release = true;
  ASSERT_TRUE(waitLog("start: 启动服务结果返回到数据中转服务错误")) << logText();

  startService();
  ASSERT_TRUE(svc.WaitForOpenStreams(1, 1, 20000ms)) << logText();
  svc.SendStart("after", "{}");
  EXPECT_TRUE(resultFor("after").status());
  EXPECT_EQ(svc.ResultsFor("before").size(), 1u);
  EXPECT_TRUE(svc.ResultsFor("slow").empty());
  EXPECT_GE(svc.Streams().size(), 4u) << "both streams opened again";
}

TEST_F(ClientTest, StreamEndedByTheServiceIsReopened) {
  // Stream tests rarely, so the gap before the reopening cannot drop the
  // connection.
  config::Cfg.DataRelayGrpc.Health.Retry = 1000;
  startService();
  startClient();
  waitConnected();
  ASSERT_EQ(svc.EndStreams(StreamKind::Start), 1);
  ASSERT_TRUE(waitLog("start: stream创建错误")) << logText();
  auto ended = records("start: stream创建错误");
  EXPECT_EQ(ended[0]["detail"], "EOF");
  EXPECT_EQ(ended[0]["module"], "启动服务");
  ASSERT_TRUE(waitLog("start: stream连接成功", 2)) << logText();
  ASSERT_TRUE(svc.WaitForOpenStreams(1, 1, 20000ms));
  EXPECT_EQ(svc.Streams().size(), 3u);
  EXPECT_EQ(count("连接数据中转服务"), 1u) << "the connection stays";
  EXPECT_EQ(count("httpProxy: stream连接成功"), 1u);
  svc.SendStart("again", "{}");
  EXPECT_TRUE(resultFor("again").status());
}

TEST_F(ClientTest, StopEndsTheStreamsAndEveryLoop) {
  startService();
  startClient();
  waitConnected();
  client->Stop();
  EXPECT_TRUE(waitFor(
      [&] {
        return svc.OpenStreams(StreamKind::Start) == 0 && svc.OpenStreams(StreamKind::Proxy) == 0;
      },
      20s));
  EXPECT_TRUE(client->WaitIdle(20s));
  EXPECT_EQ(count("停止连接"), 1u);
  EXPECT_EQ(count("start: 通过上下文关闭stream检查"), 1u);
  EXPECT_EQ(count("httpProxy: 通过上下文关闭stream检查"), 1u);
  EXPECT_EQ(client->StreamCount(), 0);
}

// Stop during a health call: the check makes no further attempts (each
// would fail at once on the cancelled context, for retry x waitTime).
TEST_F(ClientTest, StopDuringAHealthCallEndsTheCheckAtOnce) {
  config::Cfg.DataRelayGrpc.Health.Retry = 1000;
  startService();
  startClient();
  waitConnected();
  svc.SetHealthDelay(300ms);
  const size_t before = count("健康检查: 开始");
  ASSERT_TRUE(waitFor([&] { return count("健康检查: 开始") > before; }, 20s)) << logText();
  client->Stop();
  EXPECT_TRUE(client->WaitIdle(5s)) << "the health check went on after Stop";
  EXPECT_LE(count("健康检查: 健康检查第"), 1u) << logText();
  EXPECT_EQ(count("健康检查: 停止"), 1u) << logText();
}

// ---------------------------------------------------------------------------
// Health check

TEST_F(ClientTest, HealthRepliesThatKeepTheConnection) {
  startService();
  ::datarelay::HealthCheckResponse reply;
  reply.set_status(::datarelay::HealthCheckResponse_ServingStatus_SERVING);
  auto* e1 = reply.add_errors();
  e1->set_code(::datarelay::Error_ErrorCode_Start);
  e1->set_message("启动失败");
  auto* e2 = reply.add_errors();
  e2->set_code(::datarelay::Error_ErrorCode_HttpProxy);
  e2->set_message("代理失败");
  svc.SetHealthReply(reply);
  config::Cfg.DataRelayGrpc.Health.Retry = 1;
  startClient();
  waitConnected();
  // Counted from the first stream test that found both streams: one that
  // came before they were open (50 ms after the dial, which a loaded
  // machine can miss) redials, and rightly.
  ASSERT_TRUE(waitLog("健康检查: 找到流数量=2")) << logText();
  const size_t dials = count("连接数据中转服务");
  const size_t mismatches = count("健康检查: 找到流数量不匹配");
  ASSERT_TRUE(waitLog("健康检查: code=Start,错误=启动失败", 2)) << logText();
  EXPECT_EQ(count("健康检查: code=HttpProxy,错误=代理失败"),
            count("健康检查: code=Start,错误=启动失败"));

  // NOT_SERVING and UNKNOWN count as healthy and log nothing.
  for (auto st : {::datarelay::HealthCheckResponse_ServingStatus_NOT_SERVING,
                  ::datarelay::HealthCheckResponse_ServingStatus_UNKNOWN}) {
    svc.SetHealthStatus(st);
    int calls = svc.HealthCalls();
    ASSERT_TRUE(svc.WaitForHealthCalls(calls + 4, 20000ms));
  }
  EXPECT_EQ(count("连接数据中转服务"), dials) << logText();
  EXPECT_EQ(count("健康检查: 找到流数量不匹配"), mismatches);
  EXPECT_GE(count("健康检查: 找到流数量=2"), 1u);
  EXPECT_EQ(records("健康检查: 开始")[0]["module"], "健康检查");
  EXPECT_EQ(records("健康检查: 启动")[0]["module"], "运行服务");
}

TEST_F(ClientTest, ServiceUnknownGivesUpAtOnce) {
  startService();
  svc.SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN);
  startClient();
  ASSERT_TRUE(waitLog("连接数据中转服务", 3)) << logText();
  // One call per connection: no further attempt after the reply.
  int calls = svc.HealthCalls();
  int dials = static_cast<int>(count("连接数据中转服务"));
  EXPECT_LE(calls, dials);
  EXPECT_GE(count("健康检查: 服务端未找到本驱动服务"), 2u);
  EXPECT_EQ(count("健康检查: 健康检查第"), 0u);
}

// Failing health calls: Retry + 1 attempts, numbered from 1, then a redial.
void ClientTest::failingHealth(int64_t retry, const char* last, const char* never) {
  config::Cfg.DataRelayGrpc.Health.Retry = retry;
  startService();
  svc.SetHealthFailure(grpc::Status(grpc::StatusCode::INTERNAL, "体检失败"));
  startClient();
  ASSERT_TRUE(waitLog("连接数据中转服务", 2)) << logText();
  EXPECT_GE(count(last), 1u);
  EXPECT_EQ(count(never), 0u);
  auto first = records("健康检查: 健康检查第 1 次错误").at(0);
  EXPECT_EQ(first["detail"], "rpc error: code = Internal desc = 体检失败");
  EXPECT_EQ(first["module"], "健康检查");
}

TEST_F(ClientTest, FailingHealthCallsAreTriedRetryPlusOneTimes) {
  failingHealth(3, "健康检查: 健康检查第 4 次错误", "健康检查: 健康检查第 5 次错误");
}

TEST_F(ClientTest, RetryZeroMakesOneHealthCallPerCycle) {
  failingHealth(0, "健康检查: 健康检查第 1 次错误", "健康检查: 健康检查第 2 次错误");
}

TEST_F(ClientTest, NegativeRetryMakesNoHealthCallAndTestsStreamsEveryCycle) {
  config::Cfg.DataRelayGrpc.Health.Retry = -1;
  startService();
  startClient();
  ASSERT_TRUE(waitLog("健康检查: 找到流数量=", 3)) << logText();
  EXPECT_EQ(svc.HealthCalls(), 0);
}

TEST_F(ClientTest, MissingStreamDropsTheConnection) {
  config::Cfg.DataRelayGrpc.Health.Retry = 2;
  startService();
  startClient();
  waitConnected();
  // Keep ending the proxy stream, so that a stream test finds only one.
  std::atomic<bool> done{false};
  std::thread ender([&] {
    while (!done) {
      svc.EndStreams(StreamKind::Proxy);
      std::this_thread::sleep_for(5ms);
    }
  });
  bool found = waitLog("健康检查: 找到流数量不匹配,应为=2,实际为=", 1, 30s);
  done = true;
  ender.join();
  ASSERT_TRUE(found) << logText();
  ASSERT_TRUE(waitLog("连接数据中转服务", 2)) << logText();
  EXPECT_TRUE(svc.WaitForOpenStreams(1, 1, 20000ms));
}

// ---------------------------------------------------------------------------
// Helpers

TEST(MessageLimit, MiBTimesMebibyteClampedToInt) {
  EXPECT_EQ(MessageLimitBytes(100), 100 * 1048576);
  EXPECT_EQ(MessageLimitBytes(2047), 2047 * 1048576);
  EXPECT_EQ(MessageLimitBytes(2048), INT_MAX);
  EXPECT_EQ(MessageLimitBytes(int64_t(1) << 40), INT_MAX);
}

TEST(MaskedHeaders, CredentialValuesAreMaskedWhateverTheirCase) {
  EXPECT_EQ(MaskedHeaders(R"({"authorization":["Bearer t"],"COOKIE":["a=b"],"X-Api-Key":["k"],)"
                          R"("X-Auth-Token":"t","Accept":["x"]})"),
            R"({"authorization":["******"],"COOKIE":["******"],"X-Api-Key":["******"],)"
            R"("X-Auth-Token":"******","Accept":["x"]})");
  EXPECT_EQ(MaskedHeaders(""), "");
  // Text that is no header object is not shown at all.
  EXPECT_EQ(MaskedHeaders(R"(["Authorization: Bearer t"])"), "(27 bytes, not a header object)");
}

// What the JSON library itself makes of the headers (the masking done on its
// own decoded object), for inputs small enough for its quadratic objects.
std::string maskedByTheLibrary(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string name = it.key();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "authorization" && name.find("token") == std::string::npos) continue;
    if (it.value().is_array()) {
      for (auto& v : it.value()) v = "******";
    } else {
      it.value() = "******";
    }
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(MaskedHeaders, PrintedAsTheLibraryPrintsTheDecodedObject) {
  const char* const cases[] = {
      R"({})",
      R"({"A":[],"B":{},"C":[[]],"D":[{}]})",
      R"({"x":["1"],"y":["2"],"x":["3"]})",                  // repeated: first place, last value
      R"({"n":{"a":1,"b":2,"a":{"c":[1,{"a":0,"a":5}]}}})",  // repeated in nested objects
      R"({"num":[1,-2,3.5,1e300,-0.0,1.0,18446744073709551615,-9223372036854775808,0.1]})",
      R"({"lit":[true,false,null],"s":"\u00e9\n\t\"\\/\u0001 中文 \ud83d\ude00"})",
      R"({"Authorization":[["x"],{"k":"v"},1,null],"X-Token":{"a":1},"tokens":"t"})",
      R"({"authorization":"a","Accept":"x","AUTHORIZATION":["b"],"authorization":["c","d"]})",
      R"(  {"ws" : [ "a" , "b" ] }  )",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(MaskedHeaders(c), maskedByTheLibrary(c));
  }
}

TEST(MaskedHeaders, WideAndDeepHeaderObjects) {
  // Many keys, each repeated once: the first places keep the last values.
  std::string wide = "{";
  for (int i = 0; i < 200000; ++i)
    wide += "\"k" + std::to_string(i % 100000) + "\":[\"" + std::to_string(i) + "\"],";
  wide += "\"Authorization\":[\"s3cret\"]}";
  std::string out = MaskedHeaders(wide);
  EXPECT_EQ(out.rfind("{\"k0\":[\"100000\"],\"k1\":[\"100001\"],", 0), 0u) << out.substr(0, 80);
  EXPECT_NE(out.find("\"k99999\":[\"199999\"],\"Authorization\":[\"******\"]}"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("\"0\""), std::string::npos) << "an overwritten value was printed";

  // Nesting far deeper than any stack would hold as recursion.
  const int depth = 200000;
  std::string deep = "{\"Accept\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(MaskedHeaders(deep), deep);
}

}  // namespace
}  // namespace kestrune::data_relay
