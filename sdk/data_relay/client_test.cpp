// The relay connection against the stand-in data-relay service: dialling
// and redialling, the health check, both request streams, the Result table
// and the recovery from a relay service that throws.
#include "sdk/data_relay/client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/data_relay/grpc/grpc_context.h"
#include "testing/datarelay_standin.h"
#include "testing/dns_standin.h"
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
    {
      std::lock_guard<std::mutex> l(mu);
      arrivals[config] = ArrivalOf(ctx);
    }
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
  std::map<std::string, std::optional<Arrival>> arrivals;  // by start configuration

 private:
  void record(const Context& ctx) {
    std::lock_guard<std::mutex> l(mu);
    modules.push_back(logger::FromModuleContext(ctx));
    hadDeadline.push_back(ctx.Deadline().has_value());
  }
};

// Holds the relay-service calls that enter it until opened, and counts how
// many are inside at once.
class Gate {
 public:
  ~Gate() { Open(); }
  void Pass() {
    std::unique_lock<std::mutex> l(mu_);
    peak_ = std::max(peak_, ++inside_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(l, 30s, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 20s, [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard<std::mutex> l(mu_);
    return entered_;
  }
  int Peak() {
    std::lock_guard<std::mutex> l(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0, peak_ = 0, entered_ = 0;
};

// A service that accepts TCP connections and never says a word (no HTTP/2
// handshake), keeping every socket it accepted.
class SilentServer {
 public:
  explicit SilentServer(const char* address = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent server: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        std::lock_guard<std::mutex> l(mu_);
        accepted_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    for (int c : accepted_) ::close(c);
  }
  int Port() const { return port_; }
  int Accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(accepted_.size());
  }
  // Accepted sockets that the client has not closed.
  int Open() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (int c : accepted_) {
      pollfd p{c, POLLRDHUP, 0};
      n += !(::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
    }
    return n;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> accepted_;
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
    ASSERT_FALSE(logger::InitLogger(lc));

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
    // Requests held at the gate end before the client is waited for.
    gate.Open();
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

  // After the connection was dropped or the service came back: the
  // connection dialled last has had a healthy reply (so it stays), and its
  // two streams are open and the only ones. A request sent earlier could go
  // out on a stream of a connection that is about to be dropped.
  void waitSettled() {
    // Since the last dial: a healthy reply, and both streams opened.
    auto settled = [&] {
      bool healthy = false, start = false, proxy = false;
      for (const Json& j : logs()) {
        std::string msg = j.value("msg", "");
        if (msg.rfind("连接数据中转服务", 0) == 0) healthy = start = proxy = false;
        healthy = healthy || msg == "健康检查: 正常";
        start = start || msg == "start: stream连接成功";
        proxy = proxy || msg == "httpProxy: stream连接成功";
      }
      return healthy && start && proxy && svc.OpenStreams(StreamKind::Start) == 1 &&
             svc.OpenStreams(StreamKind::Proxy) == 1 && client->StreamCount() == 2;
    };
    ASSERT_TRUE(waitFor(settled, 20s))
        << "dials " << count("连接数据中转服务") << ", opened " << count("start: stream连接成功")
        << "/" << count("httpProxy: stream连接成功") << ", open at the service "
        << svc.OpenStreams(StreamKind::Start) << "/" << svc.OpenStreams(StreamKind::Proxy)
        << ", counted " << client->StreamCount() << "\n"
        << logText();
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

  // Stops the client (`afterStop` runs right after Stop, before the client
  // is waited for) and expects no ERROR record from the stop on: what the
  // stop ends is not a failure, and the connection is closed once (a
  // second close is refused, and logged as a failure).
  void stopQuietly(const std::function<void()>& afterStop = [] {}) {
    const size_t from = logs().size();
    client->Stop();
    afterStop();
    ASSERT_TRUE(client->WaitIdle(20s)) << logText();
    std::vector<Json> all = logs();
    for (size_t i = from; i < all.size(); ++i) {
      EXPECT_NE(all[i].value("level", ""), "ERROR") << all[i].dump();
    }
  }

  testing::TempDir dir{"relay"};
  std::string logFile;
  // A fixed port, so that the client can dial before the service runs.
  DataRelayStandIn svc{testing::FreePort()};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  // Declared before the client: requests still running may pass it until
  // the client is idle.
  Gate gate;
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

// The relay service learns the order in which start requests were read,
// whatever order their tasks run in: each carries a number that grows with
// every request read, on a stream reopened and on a new connection too.
TEST_F(ClientTest, StartRequestsCarryArrivalNumbersInTheOrderTheyWereRead) {
  config::Cfg.DataRelayGrpc.Health.Retry = 1000;  // no stream test while a stream is reopened
  startService();
  startClient();
  waitConnected();
  std::vector<std::string> sent;
  auto burst = [&](const std::string& phase) {
    const size_t before = svc.Results().size();
    for (int i = 0; i < 30; ++i) {
      sent.push_back(phase + "-" + std::to_string(i));
      ASSERT_EQ(svc.SendStart(sent.back(), sent.back()), 1);
    }
    ASSERT_TRUE(svc.WaitForResults(before + 30, 20000ms)) << logText();
  };
  burst("first");
  // The stream ends and is opened again on the same connection.
  ASSERT_EQ(svc.EndStreams(StreamKind::Start), 1);
  ASSERT_TRUE(waitLog("start: stream连接成功", 2)) << logText();
  waitSettled();
  burst("reopened");
  // The connection is dropped and dialled again.
  svc.SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN);
  ASSERT_TRUE(waitLog("连接数据中转服务", 2)) << logText();
  svc.SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus_SERVING);
  waitSettled();
  burst("redialled");

  std::lock_guard<std::mutex> l(relay->mu);
  std::optional<Arrival> previous;
  for (const std::string& id : sent) {
    ASSERT_EQ(relay->arrivals.count(id), 1u) << id;
    const std::optional<Arrival> n = relay->arrivals[id];
    ASSERT_TRUE(n.has_value()) << id << " came without its number";
    if (previous) {
      EXPECT_GT(*n, *previous) << id << " numbered before the request read ahead of it";
    }
    previous = n;
  }
}

namespace {
// Entries of a /proc directory of this process now.
int entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
// Threads and open descriptors of this process now.
int threadCount() { return entries("/proc/self/task"); }
int fdCount() { return entries("/proc/self/fd"); }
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

TEST_F(ClientTest, RequestsAreAnsweredWhenNoThreadCanBeMade) {
  startService();
  startClient();
  waitConnected();
  struct RestoreFactory {
    ~RestoreFactory() { Executor::SetThreadFactoryForTest(nullptr); }
  } restore;
  const std::system_error failure(std::make_error_code(std::errc::resource_unavailable_try_again));
  auto noThreads = [&] {
    Executor::SetThreadFactoryForTest([&](std::function<void()>) -> std::thread { throw failure; });
  };

  // No request thread yet and none to be had: each request is answered at
  // once as a failure of its operation, and the streams carry on.
  noThreads();
  for (int i = 0; i < 3; ++i) {
    svc.SendStart("no-thread-" + std::to_string(i), "{}");
    ::datarelay::HttpProxyRequest p;
    p.set_request("no-thread-proxy-" + std::to_string(i));
    svc.SendProxy(p);
  }
  for (int i = 0; i < 3; ++i) {
    auto start = resultFor("no-thread-" + std::to_string(i));
    EXPECT_FALSE(start.status());
    EXPECT_EQ(start.info(), "执行错误");
    EXPECT_EQ(start.detail(), failure.what());
    auto proxy = resultFor("no-thread-proxy-" + std::to_string(i));
    EXPECT_FALSE(proxy.status());
    EXPECT_EQ(proxy.info(), failure.what());
    EXPECT_EQ(proxy.detail(), failure.what());
  }
  {
    std::lock_guard<std::mutex> l(relay->mu);
    EXPECT_TRUE(relay->modules.empty()) << "the relay service was called without a thread";
  }
  EXPECT_EQ(client->StreamCount(), 2);

  Executor::SetThreadFactoryForTest(nullptr);
  svc.SendStart("thread-again", "{}");
  EXPECT_TRUE(resultFor("thread-again").status());
  // The request thread made meanwhile serves requests though no other can
  // be made.
  noThreads();
  for (int i = 0; i < 3; ++i) svc.SendStart("warm-" + std::to_string(i), "{}");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(resultFor("warm-" + std::to_string(i)).status());
}

// ---------------------------------------------------------------------------
// Requests never hold a stream

TEST_F(ClientTest, StreamEndedWhileItsRequestRunsIsReopenedAfterTheWaitTime) {
  config::Cfg.DataRelayGrpc.Health.Retry = 1000;  // no stream test meanwhile
  startService();
  relay->onStart = [&](const std::string& config) {
    if (config == "slow") gate.Pass();
    return Error();
  };
  startClient();
  waitConnected();
  svc.SendStart("slow", "slow");
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_EQ(svc.EndStreams(StreamKind::Start), 1);
  // Open again after the pause (50 ms) while the request still runs: its
  // gate is open only after 30 s.
  ASSERT_TRUE(waitLog("start: stream连接成功", 2, 10s)) << logText();
  ASSERT_TRUE(svc.WaitForOpenStreams(1, 1, 10000ms));
  svc.SendStart("next", "{}");
  EXPECT_TRUE(resultFor("next").status());
  EXPECT_EQ(gate.Entered(), 1);
  // The slow request's Result belongs to the ended stream: it fails and is
  // logged, and never goes out on the new one.
  gate.Open();
  ASSERT_TRUE(waitLog("start: 启动服务结果返回到数据中转服务错误")) << logText();
  EXPECT_EQ(records("start: 启动服务结果返回到数据中转服务错误")[0]["level"], "ERROR");
  EXPECT_TRUE(svc.ResultsFor("slow").empty());
}

TEST_F(ClientTest, SlowRequestsOnTwoConnectionsInARowLeaveTheThirdWithBothStreams) {
  startService();
  relay->onStart = [&](const std::string& config) {
    if (config == "slow") gate.Pass();
    return Error();
  };
  relay->onProxy = [&](const std::string&, const Headers*, const std::string& body) {
    if (body == "slow") gate.Pass();
    return ProxyReply{"ok", {}};
  };
  startClient();
  waitConnected();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i) {
      svc.SendStart("slow-" + std::to_string(round) + "-" + std::to_string(i), "slow");
      ::datarelay::HttpProxyRequest p;
      p.set_request("slow-proxy-" + std::to_string(round) + "-" + std::to_string(i));
      p.set_data("slow");
      svc.SendProxy(p);
    }
    ASSERT_TRUE(gate.WaitEntered(4 * round)) << logText();
    // The service does not know the instance for one health call: the
    // connection is dropped and dialled again.
    const size_t dials = count("连接数据中转服务");
    svc.SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN);
    ASSERT_TRUE(waitLog("连接数据中转服务", dials + 1)) << logText();
    svc.SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus_SERVING);
    // The next connection opens both streams while the requests of the
    // dropped ones still run.
    waitSettled();
  }
  svc.SendStart("third", "{}");
  EXPECT_TRUE(resultFor("third").status());
  EXPECT_EQ(gate.Entered(), 8);
}

TEST_F(ClientTest, RequestsBeyondTheThreadBoundWaitAndAreThenAllAnsweredOnce) {
  startService();
  relay->onStart = [&](const std::string&) {
    gate.Pass();
    return Error();
  };
  relay->onProxy = [&](const std::string&, const Headers*, const std::string& body) {
    gate.Pass();
    return ProxyReply{body, {}};
  };
  startClient();
  waitConnected();
  // One bound for both streams: the proxy requests wait behind the start
  // requests that fill it, and every request is still received.
  const int bound = Client::RequestWorkers();
  const int starts = bound, proxies = 8;
  for (int i = 0; i < starts; ++i) svc.SendStart("s" + std::to_string(i), "{}");
  ASSERT_TRUE(gate.WaitEntered(bound)) << logText();
  for (int i = 0; i < proxies; ++i) {
    ::datarelay::HttpProxyRequest p;
    p.set_request("p" + std::to_string(i));
    p.set_data("p" + std::to_string(i));
    svc.SendProxy(p);
  }
  svc.SendStart("s-late", "{}");
  ASSERT_TRUE(waitLog("start: 接收到开始请求", starts + 1)) << logText();
  // Time for a request beyond the bound to come in, if one could.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gate.Peak(), bound);
  EXPECT_EQ(gate.Entered(), bound);
  gate.Open();
  ASSERT_TRUE(svc.WaitForResults(starts + proxies + 1, 20000ms)) << logText();
  std::set<std::string> seen;
  for (const auto& r : svc.Results()) {
    EXPECT_TRUE(seen.insert(r.result.request()).second) << "answered twice: " << r.result.request();
    EXPECT_TRUE(r.result.status()) << r.result.request();
  }
  EXPECT_EQ(seen.size(), size_t(starts + proxies + 1));
  EXPECT_EQ(gate.Peak(), bound);
}

TEST_F(ClientTest, ConnectionClosedWhileConnectingLeavesNoSocket) {
  SilentServer silent;
  Config& c = config::Cfg.DataRelayGrpc;
  c.Port = silent.Port();
  // One health call per connection, never answered: each connection is
  // dropped while its HTTP/2 handshake is still waiting for the service.
  c.Health.Retry = 0;
  c.Health.RequestTime = 200ms;
  startClient();
  ASSERT_TRUE(waitLog("连接数据中转服务", 4, 20s)) << logText();
  client->Stop();
  ASSERT_TRUE(client->WaitIdle(20s));
  EXPECT_GE(silent.Accepted(), 3);
  // Left to gRPC's defaults, a dropped channel keeps such a socket until
  // its connect attempt's deadline, 20 s; the connection's attempts last a
  // second.
  EXPECT_TRUE(waitFor([&] { return silent.Open() == 0; }, 5s))
      << silent.Open() << " of " << silent.Accepted() << " sockets still open";
}

// ---------------------------------------------------------------------------
// The connection: gRPC's channel to host:port

// A service that ends every connection after a second (a maximum
// connection age, as servers and proxies set one) sends new calls to a new
// connection while the open streams stay on the old one.
TEST_F(ClientTest, ConnectionsEndedByGoawayKeepTheStreamsAndTheHealthCheck) {
  config::Cfg.DataRelayGrpc.Health.Retry = 1;
  svc.SetServerArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, 1000);
  startService();
  startClient();
  waitSettled();
  const int calls = svc.HealthCalls();
  // Several connection ages of health calls (one every 50 ms).
  ASSERT_TRUE(svc.WaitForHealthCalls(calls + 60, 20000ms)) << logText();
  EXPECT_EQ(count("健康检查: 健康检查第"), 0u) << logText();
  EXPECT_EQ(count("健康检查: 找到流数量不匹配"), 0u) << logText();
  EXPECT_EQ(count("连接数据中转服务"), 1u) << "the connection was dropped";
  EXPECT_EQ(svc.Streams().size(), 2u) << "a stream was reopened";
  EXPECT_EQ(client->StreamCount(), 2);
  svc.SendStart("aged", "{}");
  EXPECT_TRUE(resultFor("aged").status());
}

// The calls carry the configured host and port as their authority, which a
// service or proxy may route by; the host is resolved by name.
TEST_F(ClientTest, CallsCarryTheConfiguredHostAndPortAsAuthority) {
  config::Cfg.DataRelayGrpc.Host = "localhost";
  startService();
  startClient();
  waitConnected();
  for (const auto& st : svc.Streams()) {
    EXPECT_EQ(st.authority, "localhost:" + std::to_string(svc.Port()));
  }
}

// A name whose first address accepts TCP and never answers: the channel
// gives that address its connect attempt of a second and goes on to the
// next, which serves.
TEST_F(ClientTest, SilentFirstAddressOfANameDoesNotHoldBackTheNext) {
  SilentServer silent("127.0.0.2", svc.Port());
  testing::DnsStandIn dns({"127.0.0.2", "127.0.0.1"});
  config::Cfg.DataRelayGrpc.Host = dns.Authority() + "relay.test";
  config::Cfg.DataRelayGrpc.Health.Retry = 1000;
  startService();
  startClient();
  waitConnected();
  EXPECT_GE(silent.Accepted(), 1) << "the first address was not tried first";
  EXPECT_EQ(count("连接数据中转服务"), 1u) << logText();
  svc.SendStart("second", "{}");
  EXPECT_TRUE(resultFor("second").status());
}

// A name server that does not answer: health calls end at their time limit
// as deadlines, the connection is dropped and dialled again as usual, and
// a stop is not held by the resolution under way.
TEST_F(ClientTest, UnansweredNameResolutionKeepsTheHealthTimeLimitAndStop) {
  testing::DnsStandIn dns({}, /*mute=*/true);
  Config& c = config::Cfg.DataRelayGrpc;
  c.Host = dns.Authority() + "relay.test";
  c.Health.Retry = 1;
  c.Health.RequestTime = 300ms;
  startClient();
  ASSERT_TRUE(waitLog("连接数据中转服务", 3, 20s)) << logText();
  EXPECT_GE(dns.Queries(), 1);
  for (const Json& r : records("健康检查: 健康检查第")) {
    EXPECT_EQ(r["detail"], "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  }
  EXPECT_EQ(count("start: stream连接成功"), 0u);
  client->Stop();
  EXPECT_TRUE(client->WaitIdle(5s)) << "a stream or the health check outlived Stop";
}

// A timed-out health call reads as a deadline, not as a cancel.
TEST_F(ClientTest, TimedOutHealthCallReportsADeadline) {
  Config& c = config::Cfg.DataRelayGrpc;
  c.Health.Retry = 3;
  c.Health.RequestTime = 100ms;
  startService();
  svc.SetHealthDelay(5000ms);
  startClient();
  ASSERT_TRUE(waitLog("健康检查: 健康检查第 4 次错误", 2, 20s)) << logText();
  for (const Json& r : records("健康检查: 健康检查第")) {
    EXPECT_EQ(r["detail"], "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  }
}

// A service that accepts TCP and never speaks HTTP/2 has no stream open:
// each stream task fails to open its stream in every cycle.
TEST_F(ClientTest, ListenerThatNeverSpeaksOpensNoStream) {
  SilentServer silent;
  Config& c = config::Cfg.DataRelayGrpc;
  c.Port = silent.Port();
  c.Health.Retry = 1;
  c.Health.RequestTime = 3s;
  startClient();
  std::atomic<int> counted{0};
  ASSERT_TRUE(waitFor(
      [&] {
        counted = std::max(counted.load(), client->StreamCount());
        return count("连接数据中转服务") >= 3;
      },
      30s))
      << logText();
  const size_t cycles = count("连接数据中转服务") - 1;
  EXPECT_GE(count("start: stream创建错误"), cycles) << logText();
  EXPECT_GE(count("httpProxy: stream创建错误"), cycles) << logText();
  EXPECT_EQ(count("start: stream连接成功"), 0u) << logText();
  EXPECT_EQ(count("httpProxy: stream连接成功"), 0u) << logText();
  EXPECT_EQ(counted.load(), 0);
}

// Connections dropped one after another leave nothing behind: descriptors
// and threads stay level.
//
// A leak grows with the dials, a pool only up to its bound; but a pool here
// takes more dials to reach its bound the more cores there are, so no fixed
// dial gives the level. gRPC's default executor grows while connections come
// and go (it adds a thread whenever work finds the thread it is handed to
// busy, up to 2 x cores, and keeps it): at 15 cores it reaches its 30 between
// about the 40th and the 70th dial. So the client dials in runs of kRun, the
// level being the highest count seen so far, until a whole run leaves the
// level where it was: the pools are at their bounds then, while a leak of
// one thread or descriptor in kRun dials or more raises every run and never
// settles. From the settled level a long run may go no further than a
// connection or two on its way in or out.
TEST_F(ClientTest, ManyRedialsLeaveDescriptorsAndThreadsLevel) {
  constexpr size_t kRun = 40, kRuns = 10, kLongRun = 160;
  startService();
  svc.SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN);
  config::Cfg.DataRelayGrpc.WaitTime = 20ms;
  startClient();
  struct Counts {
    int threads = 0, fds = 0;
  };
  size_t dials = 0;
  // Raises `most` to the highest counts seen while the client dials n more
  // times; false when it did not.
  auto dial = [&](size_t n, Counts& most) {
    dials += n;
    return waitFor(
        [&] {
          most.threads = std::max(most.threads, threadCount());
          most.fds = std::max(most.fds, fdCount());
          return count("连接数据中转服务") >= dials;
        },
        60s);
  };
  Counts level;
  ASSERT_TRUE(dial(kRun, level)) << logText();
  bool settled = false;
  for (size_t r = 1; r < kRuns && !settled; ++r) {
    const Counts before = level;
    ASSERT_TRUE(dial(kRun, level)) << logText();
    settled = level.threads == before.threads && level.fds == before.fds;
  }
  ASSERT_TRUE(settled) << "still growing after " << dials << " dials: threads " << level.threads
                       << ", descriptors " << level.fds;
  const size_t settledAt = dials;
  Counts after;
  ASSERT_TRUE(dial(kLongRun, after)) << logText();
  EXPECT_LE(after.fds, level.fds + 6) << "level settled at dial " << settledAt;
  EXPECT_LE(after.threads, level.threads + 4) << "level settled at dial " << settledAt;
}

// A stream task of a dropped connection, held just before it opens its
// stream until the next connection is up, never opens it there.
TEST_F(ClientTest, StreamTaskOfADroppedConnectionOpensNothingOnTheNext) {
  Config& c = config::Cfg.DataRelayGrpc;
  c.Health.Retry = 2;
  startService();
  // Shared with the hook, which runs until the client is stopped.
  struct Hold {
    Gate gate;
    std::atomic<int> startOpenings{0};
  };
  auto held = std::make_shared<Hold>();
  Gate& hold = held->gate;
  client = std::make_shared<Client>();
  client->OnOpening = [held](const char* label) {
    if (std::string(label) == "start" && ++held->startOpenings == 1) held->gate.Pass();
  };
  client->Start(app, relay);
  ASSERT_TRUE(hold.WaitEntered(1));
  // Only the proxy stream is open: the stream test drops the connection
  // and the next one opens both streams.
  ASSERT_TRUE(waitLog("连接数据中转服务", 2)) << logText();
  ASSERT_TRUE(svc.WaitForOpenStreams(1, 1, 20000ms)) << logText();
  hold.Open();
  ASSERT_TRUE(waitLog("start: 通过上下文关闭stream检查")) << logText();
  EXPECT_EQ(svc.OpenStreams(StreamKind::Start), 1);
  int starts = 0;
  for (const auto& st : svc.Streams()) starts += st.kind == StreamKind::Start;
  EXPECT_EQ(starts, 1) << logText();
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
  waitSettled();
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
  waitSettled();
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
  EXPECT_EQ(ended[0]["level"], "ERROR");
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
  ASSERT_TRUE(svc.WaitForHealthCalls(svc.HealthCalls() + 1, 20000ms)) << logText();
  const size_t failed = count("健康检查: 健康检查第");
  stopQuietly();
  EXPECT_EQ(count("健康检查: 健康检查第"), failed) << "the call the stop cut is no failure";
  EXPECT_EQ(count("健康检查: 停止"), 1u) << logText();
}

// ---------------------------------------------------------------------------
// What an orderly stop ends, wherever it finds the connection, is not a
// failure; the connection is closed once.

TEST_F(ClientTest, StopOfAConnectedClientLogsNoError) {
  // No stream test: one that came before both streams were open would
  // drop the connection, a failure of the running client.
  config::Cfg.DataRelayGrpc.Health.Retry = 1000;
  startService();
  startClient();
  waitConnected();
  stopQuietly();
  EXPECT_TRUE(waitFor(
      [&] {
        return svc.OpenStreams(StreamKind::Start) == 0 && svc.OpenStreams(StreamKind::Proxy) == 0;
      },
      20s))
      << "the connection was not closed";
  // Their end is still there for whoever follows the streams.
  auto ended = records("start: stream创建错误");
  ASSERT_EQ(ended.size(), 1u) << logText();
  EXPECT_EQ(ended[0]["level"], "DEBUG");
  EXPECT_EQ(ended[0]["detail"], "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

// The stream task is held just before it opens its stream again (the
// service ended the first one); the stop closes the connection meanwhile.
TEST_F(ClientTest, StopWhileAStreamIsBeingReopenedLogsNoError) {
  config::Cfg.DataRelayGrpc.Health.Retry = 1000;  // no stream test meanwhile
  startService();
  auto hold = std::make_shared<Gate>();
  auto openings = std::make_shared<std::atomic<int>>(0);
  client = std::make_shared<Client>();
  client->OnOpening = [hold, openings](const char* label) {
    if (std::string(label) == "start" && ++*openings == 2) hold->Pass();
  };
  client->Start(app, relay);
  waitConnected();
  ASSERT_EQ(svc.EndStreams(StreamKind::Start), 1);
  ASSERT_TRUE(hold->WaitEntered(1)) << logText();
  stopQuietly([&] { hold->Open(); });
  EXPECT_EQ(count("start: stream连接成功"), 1u) << "opened on the closed connection";
}

// Nothing answers the name of the service: the streams' opening and the
// health call all wait for the dial to resolve it.
TEST_F(ClientTest, StopWhileTheDialIsUnderWayLogsNoError) {
  testing::DnsStandIn dns({}, /*mute=*/true);
  Config& c = config::Cfg.DataRelayGrpc;
  c.Host = dns.Authority() + "relay.test";
  c.Health.RequestTime = 60s;
  startClient();
  ASSERT_TRUE(waitLog("start: 启动stream")) << logText();
  ASSERT_TRUE(waitLog("httpProxy: 启动stream")) << logText();
  ASSERT_TRUE(waitLog("健康检查: 开始")) << logText();
  ASSERT_TRUE(waitFor([&] { return dns.Queries() >= 1; }, 20s));
  stopQuietly();
  EXPECT_EQ(count("start: stream连接成功"), 0u);
}

// The health check gave up and its cycle closed the connection (failures
// of a running relay, logged as such); the stop comes during the
// supervisor's pause before the next dial and has nothing to close.
TEST_F(ClientTest, StopDuringTheSupervisorsPauseLogsNoError) {
  config::Cfg.DataRelayGrpc.WaitTime = 3s;
  startService();
  svc.SetHealthStatus(::datarelay::HealthCheckResponse_ServingStatus_SERVICE_UNKNOWN);
  startClient();
  ASSERT_TRUE(waitLog("健康检查: 服务端未找到本驱动服务")) << logText();
  // Both stream tasks of the dropped connection have ended.
  ASSERT_TRUE(waitLog("start: 通过上下文关闭stream检查")) << logText();
  ASSERT_TRUE(waitLog("httpProxy: 通过上下文关闭stream检查")) << logText();
  ASSERT_EQ(count("连接数据中转服务"), 1u) << "the pause was over before the stop";
  stopQuietly();
  EXPECT_EQ(count("连接数据中转服务"), 1u);
}

// A request still running when the stop ends its stream: its Result has
// nowhere to go, which the stop caused.
TEST_F(ClientTest, ResultThatTheStopLeftWithoutAStreamIsNoError) {
  config::Cfg.DataRelayGrpc.Health.Retry = 1000;  // no stream test drops the connection
  startService();
  relay->onStart = [&](const std::string&) {
    gate.Pass();
    return Error();
  };
  startClient();
  waitConnected();
  svc.SendStart("held", "{}");
  ASSERT_TRUE(gate.WaitEntered(1));
  stopQuietly([&] {
    // The Result goes out after the stop has closed the connection.
    ASSERT_TRUE(waitFor([&] { return svc.OpenStreams(StreamKind::Start) == 0; }, 20s));
    gate.Open();
  });
  auto unsent = records("start: 启动服务结果返回到数据中转服务错误");
  ASSERT_EQ(unsent.size(), 1u) << logText();
  EXPECT_EQ(unsent[0]["level"], "INFO");
  EXPECT_EQ(unsent[0]["detail"], "EOF");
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
  EXPECT_EQ(first["level"], "ERROR");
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

}  // namespace
}  // namespace kestrune::data_relay
