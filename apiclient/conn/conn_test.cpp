// Connections through the service registry, against a real etcd and small
// in-process gRPC and HTTP servers registered in it.
#include "apiclient/conn/conn.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/conn/internal/grpc_access.h"
#include "apiclient/conn/internal/resolver.h"
#include "datarelay/data_relay.grpc.pb.h"
#include "errors/errors.h"
#include "errors/response_error.h"
#include "logger/logger.h"
#include "testing/etcd_env.h"
#include "testing/net.h"
#include "testing/tcp_gate.h"
#include "testing/wait.h"

namespace kestrune::conn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto waitLimit = 20s;

// Polls cond until it holds or the limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = waitLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// ---------------------------------------------------------------------------
// Shared servers: one etcd for the binary, the log written to a file.

using Env = testing::EtcdLogEnv;
using LogMark = testing::EnvLogMark;

// Every gRPC server of these tests serves gRPC's own health service too.
const bool healthServiceOn = [] {
  grpc::EnableDefaultHealthCheckService(true);
  return true;
}();

// A registry of its own for each test, so that tests may reuse names.
struct TestRegistry {
  explicit TestRegistry(std::string ns) : ns(std::move(ns)) {
    RegistryOptions o;
    o.Namespace = this->ns;
    o.Retry.initial = 50ms;
    registry = NewRegistry(Env::get().client, o);
  }
  void Put(const std::string& service, const ServiceInstance& si) {
    auto [data, err] = json::Marshal(si);
    ASSERT_FALSE(err);
    PutRaw(service + "/" + si.ID, data);
  }
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(Env::get().etcd.Put(ns + "/" + key, value));
  }
  void Delete(const std::string& key) { ASSERT_TRUE(Env::get().etcd.Delete(ns + "/" + key)); }

  std::string ns;
  RegistryPtr registry;
};

std::string uniqueNamespace() {
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return Sprintf("/t%d-%s/microservices", n.fetch_add(1), info->name());
}

ServiceInstance instance(const std::string& name, const std::string& id,
                         std::vector<std::string> endpoints,
                         std::map<std::string, std::string> md = {}) {
  return ServiceInstance{id, name, "v1", std::move(md), std::move(endpoints)};
}

// ---------------------------------------------------------------------------
// A registered gRPC instance: the data-relay instance service, whose health
// reply names the instance that served it, plus gRPC's own health service.

class TestInstance final : public ::datarelay::DataRelayInstanceService::Service {
 public:
  explicit TestInstance(std::string id) : id_(std::move(id)) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~TestInstance() override {
    stopping_ = true;
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  std::string Endpoint() const { return Sprintf("grpc://127.0.0.1:%d?isSecure=false", port_); }
  std::string Address() const { return Sprintf("127.0.0.1:%d", port_); }
  void SetServing(bool serving) { server_->GetHealthCheckService()->SetServingStatus(serving); }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }
  int Calls() const { return calls_; }
  std::multimap<std::string, std::string> LastMetadata() const {
    std::lock_guard<std::mutex> l(mu_);
    return lastMetadata_;
  }

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const ::datarelay::HealthCheckRequest* req,
                           ::datarelay::HealthCheckResponse* res) override {
    ++calls_;
    {
      std::lock_guard<std::mutex> l(mu_);
      lastMetadata_.clear();
      for (const auto& [k, v] : ctx->client_metadata()) {
        lastMetadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    auto until = std::chrono::steady_clock::now() + delay_.load();
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled() && !stopping_) {
      std::this_thread::sleep_for(10ms);
    }
    res->set_status(::datarelay::HealthCheckResponse::SERVING);
    auto* e = res->add_errors();
    e->set_message(req->type() == "big" ? std::string(2 * 1048576, 'x') : id_);
    return grpc::Status::OK;
  }

  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<::datarelay::DataRelayInstanceStartRequest,
                                                    ::datarelay::Result>* stream) override {
    ++streams_;
    ::datarelay::Result r;
    while (stream->Read(&r)) {
    }
    return grpc::Status::OK;
  }
  int Streams() const { return streams_; }

 private:
  std::string id_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> calls_{0}, streams_{0};
  std::atomic<std::chrono::milliseconds> delay_{0ms};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::multimap<std::string, std::string> lastMetadata_;
};

struct CallOutcome {
  grpc::Status status;
  std::string servedBy;
};

CallOutcome healthCall(const ClientConnPtr& cc, const std::string& type = "",
                       const Context& ctx = Background()) {
  auto stub = ::datarelay::DataRelayInstanceService::NewStub(cc);
  grpc::ClientContext gc;
  auto prepared = PrepareCall(ctx, gc);
  EXPECT_TRUE(prepared.ok()) << prepared.error.Text();
  ::datarelay::HealthCheckRequest req;
  req.set_type(type);
  if (type == "bigrequest") req.set_service(std::string(2 * 1048576, 'y'));
  ::datarelay::HealthCheckResponse res;
  CallOutcome out;
  out.status = stub->HealthCheck(&gc, req, &res);
  if (out.status.ok() && res.errors_size() > 0) out.servedBy = res.errors(0).message();
  return out;
}

// Who served each of n calls; "" for a failed call.
std::vector<std::string> servedBy(const ClientConnPtr& cc, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(healthCall(cc).servedBy);
  return out;
}

std::map<std::string, int> tally(const std::vector<std::string>& v) {
  std::map<std::string, int> m;
  for (const auto& s : v) ++m[s];
  return m;
}

// Records the deadline each call starts with.
class DeadlineRecorder {
 public:
  struct Seen {
    std::string method;
    std::chrono::system_clock::time_point deadline;
  };
  InterceptorFactoryMaker Maker() {
    return [this] { return std::make_unique<factory>(this); };
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  class interceptor : public grpc::experimental::Interceptor {
   public:
    interceptor(DeadlineRecorder* r, grpc::experimental::ClientRpcInfo* info)
        : r_(r), info_(info) {}
    void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
      if (m->QueryInterceptionHookPoint(
              grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
        std::lock_guard<std::mutex> l(r_->mu_);
        r_->seen_.push_back({info_->method(), info_->client_context()->deadline()});
      }
      m->Proceed();
    }

   private:
    DeadlineRecorder* r_;
    grpc::experimental::ClientRpcInfo* info_;
  };
  class factory : public grpc::experimental::ClientInterceptorFactoryInterface {
   public:
    explicit factory(DeadlineRecorder* r) : r_(r) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(
        grpc::experimental::ClientRpcInfo* info) override {
      return new interceptor(r_, info);
    }

   private:
    DeadlineRecorder* r_;
  };
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// ---------------------------------------------------------------------------
// Registry look-ups and the look-up facade.

TEST(RegistryTest, LookUpKeepsExactNamesInKeyOrderAndFailsOnABadValue) {
  TestRegistry reg("/microservices");  // the registry's own namespace
  std::string svc = "lookup" + std::to_string(getpid());
  reg.Put(svc, instance(svc, "b", {"grpc://10.0.0.2:1"}));
  reg.Put(svc, instance(svc, "a", {"grpc://10.0.0.1:1"}));
  // Under the same prefix, but other services.
  reg.Put(svc + "-x", instance(svc + "-x", "c", {"grpc://10.0.0.3:1"}));
  reg.Put(svc, instance("other", "d", {"grpc://10.0.0.4:1"}));

  auto [got, err] = reg.registry->GetService(Background(), svc);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], instance(svc, "a", {"grpc://10.0.0.1:1"}));
  EXPECT_EQ(got[1].ID, "b");

  auto none = reg.registry->GetService(Background(), "absent" + svc);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.instances.empty());

  // One value that is no instance record fails the whole look-up, and the
  // facade hands the error on unchanged.
  for (std::string bad : {"not json", "[1,2]", R"({"id":5})"}) {
    SCOPED_TRACE(bad);
    reg.PutRaw(svc + "/zz", bad);
    auto r = reg.registry->GetService(Background(), svc);
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(r.instances.empty());
    RegistryClient rc(reg.registry);
    auto f = rc.GetServiceInstances(Background(), svc, true, {"prod"});
    ASSERT_TRUE(f.err);
    EXPECT_EQ(f.err.Text(), r.err.Text());
    auto e = rc.GetServiceEndpointsByServiceName(Background(), svc, true, {}, {});
    ASSERT_TRUE(e.err);
    EXPECT_EQ(e.err.Text(), r.err.Text());
  }
  reg.Delete(svc + "/zz");

  Registry noClient(nullptr);
  EXPECT_EQ(noClient.GetService(Background(), svc).err.Text(), "registry: no etcd client");
}

// A connection follows its registry across a restart of etcd, and across a
// restart after which the revision its watch stood at was compacted away:
// calls keep flowing to the instances known while etcd is gone, and an
// instance registered while the watch was down is used once it is back.
TEST(RegistryTest, WatchRecoversAfterEtcdRestartsAndAfterCompaction) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compacted" : "restarted");
    Env::get();  // the log
    testing::EtcdServer own;
    ASSERT_TRUE(own.Start());
    etcd::ClientOptions o;
    o.Endpoints = {own.Endpoint()};
    o.DialTimeout = 10s;
    // With compaction, the watch reopens only after the test has compacted:
    // its first pause (4 s, +/- 20 %) outlasts the restart and the compaction.
    o.WatchRetryPause = compact ? 4s : 100ms;
    auto [client, cerr] = etcd::Client::New(o);
    ASSERT_FALSE(cerr) << cerr.Text();
    RegistryOptions ro;
    ro.Retry.initial = 50ms;
    auto registry = NewRegistry(std::shared_ptr<etcd::Client>(std::move(client)), ro);
    auto put = [&](const ServiceInstance& si) {
      auto [data, err] = json::Marshal(si);
      ASSERT_FALSE(err);
      ASSERT_TRUE(own.Put("/microservices/core/" + si.ID, data));
    };

    TestInstance a("a"), b("b");
    put(instance("core", "a", {a.Endpoint()}));
    auto [cc, err] = CreateConn("core", config::Config{}, registry);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(tally(servedBy(cc, 4)), (std::map<std::string, int>{{"a", 4}}));

    own.Stop();
    EXPECT_EQ(tally(servedBy(cc, 4)), (std::map<std::string, int>{{"a", 4}}));

    ASSERT_TRUE(own.Start());
    put(instance("core", "b", {b.Endpoint()}));
    if (compact) {
      ASSERT_TRUE(own.Put("/other", "x"));
      auto st = own.Etcdctl({"endpoint", "status", "-w", "fields"});
      ASSERT_TRUE(st.Exited(0)) << st.Describe();
      auto at = st.out.find("\"Revision\" : ");
      ASSERT_NE(at, std::string::npos) << st.out;
      std::string rev = std::to_string(std::stoll(st.out.substr(at + 13)));
      auto c = own.Etcdctl({"compact", rev});
      ASSERT_TRUE(c.Exited(0)) << c.Describe();
    }
    EXPECT_TRUE(eventually([&] { return cc->Addresses().size() == 2; }))
        << ::testing::PrintToString(cc->Addresses());
    EXPECT_EQ(tally(servedBy(cc, 4)), (std::map<std::string, int>{{"a", 2}, {"b", 2}}));
    (void)cc->Close();
  }
}

// ---------------------------------------------------------------------------
// Watches of one name through one Registry: one etcd watch, one thread.

std::vector<std::string> idsOf(const std::vector<ServiceInstance>& list) {
  std::vector<std::string> ids;
  for (const auto& si : list) ids.push_back(si.ID);
  return ids;
}

// What one watcher received: each list as its instance IDs, and the thread
// that made each call.
struct Received {
  InstancesCallback Callback() {
    return [this](const std::vector<ServiceInstance>& list) {
      std::lock_guard<std::mutex> l(mu);
      lists.push_back(idsOf(list));
      tids.push_back(gettid());
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return lists.size();
  }
  std::vector<std::string> Last() {
    std::lock_guard<std::mutex> l(mu);
    return lists.empty() ? std::vector<std::string>{} : lists.back();
  }
  pid_t LastTid() {
    std::lock_guard<std::mutex> l(mu);
    return tids.empty() ? 0 : tids.back();
  }

  std::mutex mu;
  std::vector<std::vector<std::string>> lists;
  std::vector<pid_t> tids;
};

// etcd's own count of the watches open on it; -1 when unreadable.
int etcdWatches(const testing::EtcdServer& etcd) {
  return static_cast<int>(etcd.Metric("etcd_debugging_mvcc_watcher_total"));
}

bool threadAlive(pid_t tid) { return std::filesystem::exists(Sprintf("/proc/self/task/%d", tid)); }

// Two watchers of one name share one etcd watch and one thread; each gets
// the current list inside Watch; stopping one leaves the other receiving;
// stopping the last closes the watch and ends the thread. A gRPC connection
// and an HTTP client of one service hold one watch between them.
TEST(RegistryTest, WatchesOfOneNameShareOneEtcdWatchAndItsThread) {
  Env::get();               // the log
  testing::EtcdServer own;  // nobody else watches on it
  ASSERT_TRUE(own.Start());
  etcd::ClientOptions o;
  o.Endpoints = {own.Endpoint()};
  o.DialTimeout = 10s;
  auto [client, cerr] = etcd::Client::New(o);
  ASSERT_FALSE(cerr) << cerr.Text();
  RegistryOptions ro;
  ro.Retry.initial = 50ms;
  auto registry = NewRegistry(std::shared_ptr<etcd::Client>(std::move(client)), ro);
  auto put = [&](const std::string& service, const std::string& id) {
    auto [data, err] = json::Marshal(instance(service, id, {"grpc://127.0.0.1:1"}));
    ASSERT_FALSE(err);
    ASSERT_TRUE(own.Put("/microservices/" + service + "/" + id, data));
  };
  auto watches = [&] { return etcdWatches(own); };
  ASSERT_EQ(watches(), 0);

  put("core", "a");
  Received ra, rb;
  auto a = registry->Watch("core", ra.Callback());
  ASSERT_FALSE(a.err) << a.err.Text();
  EXPECT_EQ(ra.Last(), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(testing::WaitFor([&] { return watches() == 1; })) << watches();

  auto b = registry->Watch("core", rb.Callback());
  ASSERT_FALSE(b.err) << b.err.Text();
  // The current list, handed over before Watch returned.
  EXPECT_EQ(rb.Last(), (std::vector<std::string>{"a"}));

  put("core", "b");
  const std::vector<std::string> ab{"a", "b"};
  ASSERT_TRUE(testing::WaitFor([&] { return ra.Last() == ab && rb.Last() == ab; }));
  // Both updates came through the one etcd watch, on one thread.
  EXPECT_EQ(watches(), 1);
  const pid_t watchThread = ra.LastTid();
  EXPECT_EQ(rb.LastTid(), watchThread);
  EXPECT_NE(watchThread, gettid());

  // Another name has a watch of its own.
  Received rEdge;
  auto edge = registry->Watch("edge", rEdge.Callback());
  ASSERT_FALSE(edge.err);
  EXPECT_TRUE(testing::WaitFor([&] { return watches() == 2; })) << watches();
  edge.watcher->Stop();
  EXPECT_TRUE(testing::WaitFor([&] { return watches() == 1; })) << watches();

  // The platform client's pair: a connection and an HTTP client of "core".
  auto [cc, ccErr] = CreateConn("core", config::Config{}, registry);
  ASSERT_FALSE(ccErr) << ccErr.Text();
  auto [rc, rcErr] = CreateRestConn("core", config::Config{}, registry);
  ASSERT_FALSE(rcErr) << rcErr.Text();
  EXPECT_EQ(cc->Addresses().size(), 2u);  // handed over at once too
  EXPECT_EQ(watches(), 1);
  (void)cc->Close();
  (void)rc->Close();

  a.watcher->Stop();
  const size_t aCalls = ra.Count();
  put("core", "c");
  const std::vector<std::string> abc{"a", "b", "c"};
  ASSERT_TRUE(testing::WaitFor([&] { return rb.Last() == abc; }));
  EXPECT_EQ(rb.LastTid(), watchThread);
  EXPECT_EQ(ra.Count(), aCalls);
  EXPECT_EQ(watches(), 1);

  b.watcher->Stop();
  EXPECT_TRUE(testing::WaitFor([&] { return watches() == 0; })) << watches();
  EXPECT_TRUE(testing::WaitFor([&] { return !threadAlive(watchThread); }));

  // A later watch of the name starts afresh.
  Received rc2;
  auto again = registry->Watch("core", rc2.Callback());
  ASSERT_FALSE(again.err);
  EXPECT_EQ(rc2.Last(), abc);
  EXPECT_TRUE(testing::WaitFor([&] { return watches() == 1; })) << watches();
}

// ---------------------------------------------------------------------------
// A registry on an etcd with authentication on, reached through a gate that
// the test can cut as a network fault would.

// Logins etcd has served (each a bcrypt hash there); -1 when unreadable.
long etcdLogins(const testing::EtcdServer& etcd) {
  return static_cast<long>(
      etcd.Metric("grpc_server_started_total", "grpc_method=\"Authenticate\""));
}

struct AuthRegistry {
  explicit AuthRegistry(testing::EtcdOptions eo = {}) : etcd(eo) {}

  // etcd with the user "app", a client of it as "app" through the gate, and
  // a registry on that client.
  ::testing::AssertionResult Start(BackoffOptions retry) {
    Env::get();  // the log
    if (auto r = etcd.Start(); !r) return r;
    if (auto r = etcd.EnableAuth("app", "secret"); !r) return r;
    gate = std::make_unique<testing::TcpGate>(etcd.port());
    gate->Open();
    etcd::ClientOptions o;
    o.Endpoints = {testing::LoopbackAddress(gate->Port())};
    o.DialTimeout = 10s;
    o.Username = "app";
    o.Password = "secret";
    auto [client, err] = etcd::Client::New(o);
    if (err) return ::testing::AssertionFailure() << err.Text();
    RegistryOptions ro;
    ro.Retry = retry;
    registry = NewRegistry(std::shared_ptr<etcd::Client>(std::move(client)), ro);
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult Put(const std::string& id) {
    auto [data, err] = json::Marshal(instance("core", id, {"grpc://127.0.0.1:1"}));
    if (err) return ::testing::AssertionFailure() << err.Text();
    return etcd.Put("/microservices/core/" + id, data);
  }
  std::vector<std::string> Errors(const LogMark& mark) const { return mark.Matching("", "ERROR"); }

  testing::EtcdServer etcd;
  std::unique_ptr<testing::TcpGate> gate;
  RegistryPtr registry;
};

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Tokens that expire while the registry's watch is open: every time the
// watch reopens with an expired token, one new login mends it and the watch
// goes on without an ERROR, however many times in a row; a login that fails
// is an ERROR.
TEST(RegistryAuthTest, EveryTokenLossThatOneLoginMendsIsQuiet) {
  testing::EtcdOptions eo;
  eo.authTokenTtlSeconds = 2;
  // Simple tokens, whose end etcd logs at INFO.
  eo.extraArgs = {"--auth-token=simple", "--log-level=info"};
  AuthRegistry s(eo);
  ASSERT_TRUE(s.Start(BackoffOptions{50ms}));
  ASSERT_TRUE(s.Put("a"));
  // Only the client under test logs in as "app".
  auto appTokensEnded = [&] {
    return s.etcd.LogLines({"deleted a simple token", R"("user-name":"app")"});
  };
  LogMark mark;
  Received rec;
  auto w = s.registry->Watch("core", rec.Callback());
  ASSERT_FALSE(w.err) << w.err.Text();
  ASSERT_EQ(rec.Last(), std::vector<std::string>{"a"});

  // Losses in a row, with no change in between (as on a quiet registry).
  for (size_t loss = 1; loss <= 3; ++loss) {
    SCOPED_TRACE(Sprintf("token loss %d", loss));
    // The token of the open watch ends unused (from the second loss on, the
    // token of the login that mended the loss before: so that one was made) ...
    ASSERT_TRUE(testing::WaitFor([&] { return appTokensEnded() >= loss; }, 20s))
        << appTokensEnded() << "\n"
        << s.etcd.LogTail();
    // ... and the watch reopens with it.
    s.gate->Cut();
  }
  // The watch goes on: a later change is delivered.
  ASSERT_TRUE(s.Put("b"));
  ASSERT_TRUE(testing::WaitFor([&] { return holds(rec.Last(), "b"); }, 20s))
      << ::testing::PrintToString(rec.Last()) << ::testing::PrintToString(s.Errors(mark));
  // The third loss was mended by a login too: its token ends in turn.
  ASSERT_TRUE(testing::WaitFor([&] { return appTokensEnded() >= 4; }, 20s));
  EXPECT_EQ(s.Errors(mark), std::vector<std::string>{});

  // A login that fails is an ERROR.
  ASSERT_TRUE(s.etcd.ChangePassword("app", "changed"));
  s.gate->Cut();
  const std::string refused =
      "[registry] watch of service core ended: etcdserver: authentication failed, invalid user "
      "ID or password";
  EXPECT_TRUE(testing::WaitFor([&] { return !mark.Matching(refused, "ERROR").empty(); }, 20s))
      << ::testing::PrintToString(mark.Messages());
  w.watcher->Stop();
}

// A store that refuses the relay's login (its password was changed) is
// asked again after pauses that grow, each failure an ERROR, instead of at
// a steady pace; once the watch is in place again, a new failure starts
// from the first pause. The pauses are the product's (x1.6, +/-20 %, at most
// 120 s) from a first one of 100 ms instead of 1 s.
TEST(RegistryAuthTest, ARefusedLoginIsTriedAgainAfterGrowingPauses) {
  AuthRegistry s;
  ASSERT_TRUE(s.Start(BackoffOptions{100ms}));
  ASSERT_TRUE(s.Put("a"));
  // The client's token ends with the old password.
  ASSERT_TRUE(s.etcd.ChangePassword("app", "changed"));

  LogMark mark;
  const long before = etcdLogins(s.etcd);
  ASSERT_GE(before, 0);
  Received rec;
  auto w = s.registry->Watch("core", rec.Callback());  // its first read fails
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(rec.Count(), 0u);
  // Pauses of 100, 160, 256 ms ... leave room for at most 8 logins in 5 s
  // (jitter included); a steady 100 ms would make dozens.
  EXPECT_FALSE(testing::WaitFor([&] { return etcdLogins(s.etcd) - before > 10; }, 5s))
      << etcdLogins(s.etcd) - before;
  EXPECT_GE(etcdLogins(s.etcd) - before, 3);
  const std::string readFailed =
      "[registry] read of service core failed: etcdserver: authentication failed, invalid user "
      "ID or password";
  EXPECT_GE(mark.Matching(readFailed, "ERROR").size(), 3u);

  // The password back: the next try reads, and the watch is in place (a
  // change is delivered through it).
  ASSERT_TRUE(s.etcd.ChangePassword("app", "secret"));
  ASSERT_TRUE(testing::WaitFor([&] { return rec.Last() == std::vector<std::string>{"a"}; }, 30s));
  ASSERT_TRUE(s.Put("b"));
  ASSERT_TRUE(testing::WaitFor([&] { return holds(rec.Last(), "b"); }, 20s));

  // Refused again: the pauses start from 100 ms, so four logins come within
  // a second or so; where the last pauses left off (about 7 s) only the
  // first would.
  ASSERT_TRUE(s.etcd.ChangePassword("app", "changed again"));
  const long again = etcdLogins(s.etcd);
  s.gate->Cut();
  EXPECT_TRUE(testing::WaitFor([&] { return etcdLogins(s.etcd) - again >= 4; }, 5s))
      << etcdLogins(s.etcd) - again;
  w.watcher->Stop();
}

// Callbacks run outside the registry's locks: a callback may start a watch
// of the same name (which gets the current list at once) and of another
// name, and may stop its own watcher, also the last one of the name (whose
// thread then ends by itself after the callback). Every wait is bounded; on
// a deadlock the scene is left behind so that nothing waits on it.
TEST(RegistryTest, CallbacksMayWatchAndStopWithoutDeadlock) {
  TestRegistry reg(uniqueNamespace());
  auto put = [&](const std::string& id) { reg.Put("core", instance("core", id, {"grpc://h:1"})); };
  const std::vector<std::string> ab{"a", "b"}, abc{"a", "b", "c"};
  struct Scene {
    RegistryPtr registry;
    WatcherPtr a, b, other;
    std::vector<std::string> bFirst;  // what b got inside Watch, in a's callback
    Received ra, rb, rOther;
    std::atomic<bool> bMade{false}, bStopped{false}, aStopped{false};
    std::atomic<pid_t> watchThread{0};
    std::atomic<Watcher*> aw{nullptr};  // a, for its own callback
  };
  auto scene = std::make_unique<Scene>();
  Scene* s = scene.get();
  s->registry = reg.registry;

  put("a");
  auto wa = s->registry->Watch("core", [s, rec = s->ra.Callback()](const auto& list) {
    rec(list);
    std::vector<std::string> ids = idsOf(list);
    if (ids.size() == 2 && !s->b) {
      s->watchThread = gettid();
      auto wb = s->registry->Watch("core", [s, rec = s->rb.Callback()](const auto& list) {
        rec(list);
        if (idsOf(list).size() == 3) {
          s->b->Stop();  // its own watcher; a's goes on
          s->bStopped = true;
        }
      });
      s->bFirst = s->rb.Last();
      s->b = std::move(wb.watcher);
      s->other = std::move(s->registry->Watch("other", s->rOther.Callback()).watcher);
      s->bMade = true;
    }
    if (ids.size() == 4) {
      s->aw.load()->Stop();  // the last watcher of the name, from its own thread
      s->aStopped = true;
    }
  });
  ASSERT_FALSE(wa.err);
  s->a = std::move(wa.watcher);
  s->aw = s->a.get();

  put("b");
  bool ok = testing::WaitFor([&] { return s->bMade.load(); });
  EXPECT_TRUE(ok) << "a watch made inside a callback did not return";
  if (ok) {
    EXPECT_EQ(s->bFirst, ab);
    put("c");
    ok = testing::WaitFor([&] { return s->bStopped.load() && s->ra.Last() == abc; });
    EXPECT_TRUE(ok) << "a watcher stopped inside its callback did not return";
  }
  if (ok) {
    const size_t bCalls = s->rb.Count();
    put("d");
    ok = testing::WaitFor([&] { return s->aStopped.load(); });
    EXPECT_TRUE(ok) << "the last watcher stopped inside its callback did not return";
    EXPECT_EQ(s->rb.Count(), bCalls);
  }
  if (ok) {
    EXPECT_TRUE(testing::WaitFor([&] { return !threadAlive(s->watchThread); }));
    const size_t aCalls = s->ra.Count();
    put("e");
    // A later watch of the name starts afresh and sees "e"; the stopped ones
    // are not called.
    Received fresh;
    auto w = s->registry->Watch("core", fresh.Callback());
    ASSERT_FALSE(w.err);
    EXPECT_EQ(fresh.Last().size(), 5u);
    EXPECT_EQ(s->ra.Count(), aCalls);
  }
  if (ok) {
    s->other->Stop();
  } else {
    (void)scene.release();  // its watch thread may be stuck: leave it be
  }
}

// A subscriber's slow callback holds up neither another subscriber's Stop
// nor, through it, the test: Stop waits for its own callback alone, and
// once it returns the callback is over and never runs again.
TEST(RegistryTest, StopWaitsForItsOwnCallbackAlone) {
  TestRegistry reg(uniqueNamespace());
  auto put = [&](const std::string& id) { reg.Put("core", instance("core", id, {"grpc://h:1"})); };
  struct Scene {
    std::mutex gate;  // held by the test while a's callback is to wait
    std::atomic<bool> aInside{false}, aLeft{false};
    std::atomic<bool> bStopDone{false}, aStopDone{false}, aLeftAtStop{false};
    Received ra, rb, rc;
    WatcherPtr a, b, c;
  };
  auto scene = std::make_unique<Scene>();
  Scene* s = scene.get();

  put("a");
  auto wa = reg.registry->Watch("core", [s, rec = s->ra.Callback()](const auto& list) {
    rec(list);
    if (list.size() < 2) return;
    s->aInside = true;
    std::lock_guard<std::mutex> wait(s->gate);
    s->aLeft = true;
  });
  auto wb = reg.registry->Watch("core", s->rb.Callback());
  auto wc = reg.registry->Watch("core", s->rc.Callback());
  ASSERT_FALSE(wa.err || wb.err || wc.err);
  s->a = std::move(wa.watcher);
  s->b = std::move(wb.watcher);
  s->c = std::move(wc.watcher);

  std::unique_lock<std::mutex> hold(s->gate);
  put("b");
  ASSERT_TRUE(testing::WaitFor([&] { return s->aInside.load(); }));
  // b is stopped while the watch thread sits in a's callback, which waits
  // for the test: b's Stop must not wait for it.
  std::thread([s] {
    s->b->Stop();
    s->bStopDone = true;
  }).detach();
  bool ok = testing::WaitFor([&] { return s->bStopDone.load(); });
  EXPECT_TRUE(ok) << "Stop waited for another subscriber's callback";
  std::thread([s] {
    s->a->Stop();
    s->aLeftAtStop = s->aLeft.load();
    s->aStopDone = true;
  }).detach();
  // a's Stop waits for a's callback.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(s->aStopDone.load()) << "Stop returned while its callback was running";
  hold.unlock();
  ok = ok && testing::WaitFor([&] { return s->aStopDone.load(); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(s->aLeftAtStop.load());

  // Neither stopped subscriber is called again; c still is.
  const std::vector<std::string> abc{"a", "b", "c"};
  if (ok) {
    const size_t aCalls = s->ra.Count();
    put("c");
    EXPECT_TRUE(testing::WaitFor([&] { return s->rc.Last() == abc; }));
    EXPECT_EQ(s->ra.Count(), aCalls);
    EXPECT_EQ(s->rb.Count(), 1u);  // the list handed over in Watch alone
  } else {
    (void)scene.release();  // its watch thread may be stuck: leave it be
  }
}

TEST(RegistryClientTest, InstancesByEnvironment) {
  TestRegistry reg(uniqueNamespace());
  reg.Put("svc", instance("svc", "1dev", {"grpc://h:1"}, {{"env", "dev"}}));
  reg.Put("svc", instance("svc", "2test", {"grpc://h:2"}, {{"env", "test"}, {"zone", "a"}}));
  reg.Put("svc", instance("svc", "3prod", {"grpc://h:3"}, {{"env", "prod"}}));
  reg.Put("svc", instance("svc", "4empty", {"grpc://h:4"}, {{"env", ""}}));
  reg.Put("svc", instance("svc", "5missing", {"grpc://h:5"}, {{"zone", "b"}}));
  reg.Put("svc", instance("svc", "6none", {"grpc://h:6"}));
  RegistryClient rc(reg.registry);

  struct Case {
    std::vector<std::string> envs;
    bool allowEmpty;
    std::vector<std::string> want;
  } cases[] = {
      {{"dev", "test"}, false, {"1dev", "2test"}},
      {{"dev", "test"}, true, {"1dev", "2test", "4empty", "5missing", "6none"}},
      {{}, false, {"1dev", "2test", "3prod", "4empty", "5missing", "6none"}},
      {{"Prod"}, false, {}},  // values compare exactly
      {{"prod"}, false, {"3prod"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.envs) + (c.allowEmpty ? " allow" : ""));
    auto [got, err] = rc.GetServiceInstances(Background(), "svc", c.allowEmpty, c.envs);
    ASSERT_FALSE(err);
    std::vector<std::string> ids;
    for (const auto& si : got) ids.push_back(si.ID);
    EXPECT_EQ(ids, c.want);
  }
  auto none = rc.GetServiceInstances(Background(), "nosuch", true, {"dev"});
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.instances.empty());
}

TEST(RegistryClientTest, EndpointsByPrefix) {
  RegistryClient rc(nullptr);
  std::vector<ServiceInstance> list = {
      instance("s", "1", {"grpc://a:1", "http://a:2", "https://a:3"}),
      instance("s", "2", {"grpcs://b:1", "http://b:2"}),
  };
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"grpc://a:1", "http://a:2", "https://a:3", "grpcs://b:1", "http://b:2"}},
      {{"http"}, {"http://a:2", "https://a:3", "http://b:2"}},
      {{"grpc"}, {"grpc://a:1", "grpcs://b:1"}},
      // An endpoint matching two prefixes is taken once.
      {{"http", "https"}, {"http://a:2", "https://a:3", "http://b:2"}},
      {{"ftp"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.prefixes));
    EXPECT_EQ(rc.GetServiceEndpoints(list, c.prefixes), c.want);
  }

  TestRegistry reg(uniqueNamespace());
  reg.Put("svc", instance("svc", "1", {"grpc://a:1", "https://a:3"}, {{"env", "prod"}}));
  reg.Put("svc", instance("svc", "2", {"http://b:2"}, {{"env", "dev"}}));
  RegistryClient live(reg.registry);
  auto [eps, err] =
      live.GetServiceEndpointsByServiceName(Background(), "svc", false, {"prod"}, {"http"});
  ASSERT_FALSE(err);
  EXPECT_EQ(eps, std::vector<std::string>{"https://a:3"});
  auto empty = live.GetServiceEndpointsByServiceName(Background(), "svc", false, {"qa"}, {});
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.endpoints.empty());
}

// ---------------------------------------------------------------------------
// The instance filter.

TEST(FilterTest, MetadataFilterTableAndItsDebugLines) {
  std::vector<Node> nodes = {
      {"grpc", "10.0.0.1:1", "prod", "s", "v", {{"env", "prod"}}},
      {"grpc", "10.0.0.2:1", "prodzone", "s", "v", {{"env", "prod"}, {"zone", "a"}}},
      {"grpc", "10.0.0.3:1", "none", "s", "v", {}},
      {"grpc", "10.0.0.4:1", "prod2", "s", "v", {{"env", "prod"}}},
      {"grpc", "10.0.0.5:1", "zone", "s", "v", {{"zone", "a"}}},
  };
  struct Case {
    std::map<std::string, std::string> filter;
    std::vector<std::string> want;
  } cases[] = {
      {{{"env", "prod"}}, {"prod", "prod2"}},
      {{}, {"prod", "prodzone", "none", "prod2", "zone"}},
      // Keys of the map that an instance lacks do not matter.
      {{{"env", "prod"}, {"zone", "a"}}, {"prod", "prodzone", "prod2", "zone"}},
      {{{"env", "Prod"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.filter));
    LogMark mark;
    auto got = Metadata(c.filter)(PickInfo{Background(), "/pkg.S/M"}, nodes);
    std::vector<std::string> ids;
    for (const auto& n : got) ids.push_back(n.ID);
    EXPECT_EQ(ids, c.want);
    EXPECT_TRUE(
        mark.Has("client context: {Operation:/pkg.S/M} metadata " + Sprintf("%+v", c.filter)));
    // One line per candidate, filter map empty or not.
    EXPECT_TRUE(
        mark.Has("client metadata nodes, Scheme: grpc, Metadata: map[env:prod zone:a], "
                 "Address: 10.0.0.2:1"));
    EXPECT_EQ(mark.Count("client metadata nodes, "), nodes.size());
  }
}

TEST(FilterTest, ServicesEntryOverridesTheTopLevelMetadataPerName) {
  config::Config c;
  c.Metadata = {{"env", "prod"}};
  c.Services["core"].Metadata = {{"zone", "a"}};
  c.Services["spm"];  // an empty override does not count
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(FilterMapFor(c, "core"), (M{{"zone", "a"}}));
  EXPECT_EQ(FilterMapFor(c, "spm"), (M{{"env", "prod"}}));
  EXPECT_EQ(FilterMapFor(c, "warning"), (M{{"env", "prod"}}));
}

TEST(FilterTest, EndpointParsing) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, authority;
  } cases[] = {
      {"grpc://10.0.0.5:9000?isSecure=false", true, "grpc", "10.0.0.5:9000"},
      {"HTTP://host:80/base", true, "http", "host:80"},
      {"http://user@[::1]:8080#x", true, "http", "[::1]:8080"},
      {"10.0.0.5:9000", false, "", ""},
      {"grpc://", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string s, a;
    EXPECT_EQ(internal::parseEndpoint(c.url, &s, &a), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(s, c.scheme);
      EXPECT_EQ(a, c.authority);
    }
  }
}

// ---------------------------------------------------------------------------
// gRPC connections.

TEST(GrpcConnTest, DefaultLimitsAppearInTheLogAndApplyToCalls) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a");
  reg.Put("core", instance("core", "a", {"http://127.0.0.1:1", a.Endpoint()}));
  DeadlineRecorder deadlines;
  config::Config c;
  c.AK = "ak-secret";
  c.SK = "sk-secret";
  LogMark mark;
  auto [cc, err] = CreateConn("core", c, reg.registry, {WithInterceptors(deadlines.Maker())});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(
      mark.Has("grpc create conn,serviceName: core config: {Gateway: EtcdConfig: "
               "Metadata:map[] Services:map[] Type: ProjectId: AK:****** SK:****** "
               "Timeout:60 Limit:100 Debug:false}"));
  EXPECT_EQ(mark.Count("sk-secret"), 0u);
  EXPECT_EQ(cc->Target(), "discovery:///core");
  EXPECT_EQ(cc->Addresses(), std::vector<std::string>{a.Address()});
  EXPECT_EQ(cc->MaxReceiveMessageSize(), 104857600);
  EXPECT_EQ(cc->MaxSendMessageSize(), 104857600);
  EXPECT_EQ(cc->UnaryTimeout(), 60s);

  auto before = std::chrono::system_clock::now();
  CallOutcome r = healthCall(cc);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.servedBy, "a");
  // A 2 MiB reply passes the default limit.
  EXPECT_TRUE(healthCall(cc, "big").status.ok());

  // A stream gets no time limit.
  {
    auto stub = ::datarelay::DataRelayInstanceService::NewStub(cc);
    grpc::ClientContext gc;
    auto stream = stub->StartStream(&gc);
    ASSERT_TRUE(stream->WritesDone());
    EXPECT_TRUE(stream->Finish().ok());
  }
  auto seen = deadlines.All();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "/datarelay.DataRelayInstanceService/HealthCheck");
  EXPECT_GE(seen[0].deadline, before + 59s);
  EXPECT_LE(seen[0].deadline, std::chrono::system_clock::now() + 60s);
  EXPECT_EQ(seen[2].method, "/datarelay.DataRelayInstanceService/StartStream");
  EXPECT_GT(seen[2].deadline, std::chrono::system_clock::now() + 24h * 365);

  // A caller's own shorter deadline stays.
  grpc::ClientContext gc;
  gc.set_deadline(std::chrono::system_clock::now() + 5s);
  ::datarelay::HealthCheckResponse res;
  ASSERT_TRUE(::datarelay::DataRelayInstanceService::NewStub(cc)
                  ->HealthCheck(&gc, ::datarelay::HealthCheckRequest(), &res)
                  .ok());
  EXPECT_LE(deadlines.All().back().deadline, std::chrono::system_clock::now() + 5s);
}

TEST(GrpcConnTest, LimitAndTimeoutFromTheSettings) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a");
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  config::Config c;
  c.Limit = 1;
  c.Timeout = 1;
  auto [cc, err] = CreateConn("core", c, reg.registry);
  ASSERT_FALSE(err);
  EXPECT_EQ(cc->MaxReceiveMessageSize(), 1048576);
  EXPECT_TRUE(healthCall(cc).status.ok());
  EXPECT_EQ(healthCall(cc, "big").status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(healthCall(cc, "bigrequest").status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  a.SetDelay(10s);
  CallOutcome slow = healthCall(cc);
  EXPECT_EQ(slow.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  a.SetDelay(0ms);

  // A limit past what gRPC can hold is clamped, not wrapped around.
  c.Limit = 4096;
  auto big = CreateConn("core", c, reg.registry);
  ASSERT_FALSE(big.err);
  EXPECT_EQ(big.conn->MaxReceiveMessageSize(), INT_MAX);
}

TEST(GrpcConnTest, FollowsInstancesThatRegisterAndLeave) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a"), b("b"), c("c");
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  reg.Put("core", instance("core", "b", {"http://127.0.0.1:1", b.Endpoint()}));
  reg.Put("core", instance("core", "nogrpc", {"http://127.0.0.1:1"}));
  config::Config cfg;
  cfg.Debug = true;
  LogMark mark;
  auto [cc, err] = CreateConn("core", cfg, reg.registry);
  ASSERT_FALSE(err);
  EXPECT_EQ(cc->Addresses(), (std::vector<std::string>{a.Address(), b.Address()}));
  EXPECT_EQ(mark.Count("[resolver] update instances of core: "), 1u);

  // Round robin over the two.
  auto t = tally(servedBy(cc, 6));
  EXPECT_EQ(t["a"], 3);
  EXPECT_EQ(t["b"], 3);

  reg.Put("core", instance("core", "c", {c.Endpoint()}));
  EXPECT_TRUE(eventually([&] { return healthCall(cc).servedBy == "c"; }));

  reg.Delete("core/a");
  ASSERT_TRUE(eventually([&] { return cc->Addresses().size() == 2; }));
  int before = a.Calls();
  t = tally(servedBy(cc, 6));
  EXPECT_EQ(t["b"], 3);
  EXPECT_EQ(t["c"], 3);
  EXPECT_EQ(a.Calls(), before);

  // The last instances leaving at once is taken for a registry fault: the
  // connection keeps them.
  reg.Delete("core/b");
  ASSERT_TRUE(eventually([&] { return cc->Addresses().size() == 1; }));
  LogMark refusal;
  reg.Delete("core/c");
  ASSERT_TRUE(eventually([&] { return refusal.Count("no grpc endpoint of service core") > 0; }));
  EXPECT_EQ(cc->Addresses(), std::vector<std::string>{c.Address()});
  EXPECT_EQ(healthCall(cc).servedBy, "c");
}

TEST(GrpcConnTest, InstanceFilterWithPerServiceOverride) {
  TestRegistry reg(uniqueNamespace());
  TestInstance p("p"), pz("pz"), n("n"), z("z");
  for (std::string svc : {"core", "warning"}) {
    reg.Put(svc, instance(svc, "p", {p.Endpoint()}, {{"env", "prod"}}));
    reg.Put(svc, instance(svc, "pz", {pz.Endpoint()}, {{"env", "prod"}, {"zone", "a"}}));
    reg.Put(svc, instance(svc, "n", {n.Endpoint()}));
    reg.Put(svc, instance(svc, "z", {z.Endpoint()}, {{"zone", "a"}}));
  }
  config::Config c;
  c.Metadata = {{"env", "prod"}};
  c.Services["core"].Metadata = {{"zone", "a"}};

  auto core = CreateConn("core", c, reg.registry);
  ASSERT_FALSE(core.err);
  EXPECT_EQ(tally(servedBy(core.conn, 4)), (std::map<std::string, int>{{"z", 4}}));

  LogMark mark;
  auto warning = CreateConn("warning", c, reg.registry);
  ASSERT_FALSE(warning.err);
  EXPECT_EQ(tally(servedBy(warning.conn, 4)), (std::map<std::string, int>{{"p", 4}}));
  EXPECT_TRUE(
      mark.Has("client context: {Operation:/datarelay.DataRelayInstanceService/HealthCheck} "
               "metadata map[env:prod]"));
  EXPECT_TRUE(
      mark.Has("client metadata nodes, Scheme: grpc, Metadata: map[env:prod zone:a], "
               "Address: " +
               pz.Address()));

  auto all = CreateConn("warning", config::Config{}, reg.registry);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(tally(servedBy(all.conn, 8)),
            (std::map<std::string, int>{{"n", 2}, {"p", 2}, {"pz", 2}, {"z", 2}}));

  config::Config nobody;
  nobody.Metadata = {{"env", "qa"}};
  auto none = CreateConn("warning", nobody, reg.registry);
  ASSERT_FALSE(none.err);
  CallOutcome r = healthCall(none.conn);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(r.status.error_message(), "no available instance of service warning");
}

TEST(GrpcConnTest, HealthWatchPassesOverAnInstanceNotServing) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a"), b("b");
  b.SetServing(false);
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  reg.Put("core", instance("core", "b", {b.Endpoint()}));
  auto [cc, err] = CreateConn("core", config::Config{}, reg.registry);
  ASSERT_FALSE(err);
  (void)cc->GetState(true);
  // Once b's health is known, every call goes to a.
  ASSERT_TRUE(eventually([&] {
    auto v = servedBy(cc, 4);
    return tally(v) == std::map<std::string, int>{{"a", 4}};
  }));
  EXPECT_EQ(tally(servedBy(cc, 6)), (std::map<std::string, int>{{"a", 6}}));
  EXPECT_EQ(cc->GetState(false), GRPC_CHANNEL_READY);

  b.SetServing(true);
  EXPECT_TRUE(eventually([&] { return healthCall(cc).servedBy == "b"; }));
}

class RecordingCredentials : public PerRPCCredentials {
 public:
  std::function<RequestMetadataResult(const Context&)> answer;
  std::vector<std::string> methods;
  std::vector<std::string> uris;
  std::vector<kestrune::Metadata> outgoing;
  bool requireSecurity = false;

  RequestMetadataResult GetRequestMetadata(const Context& ctx,
                                           const std::vector<std::string>& uri) override {
    const RequestInfo* info = RequestInfoFromContext(ctx);
    methods.push_back(info ? info->Method : "");
    uris.insert(uris.end(), uri.begin(), uri.end());
    outgoing.push_back(ctx.OutgoingMetadata());
    return answer(ctx);
  }
  bool RequireTransportSecurity() const override { return requireSecurity; }
};

TEST(GrpcConnTest, PerCallCredentialsAndRecovery) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a");
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  auto cred = std::make_shared<RecordingCredentials>();
  cred->answer = [](const Context& ctx) {
    for (const auto& [k, v] : ctx.OutgoingMetadata()) {
      if (k == "authorization" && !v.empty()) return RequestMetadataResult{};
    }
    return RequestMetadataResult{{{"Authorization", "tok-1"}}, Error()};
  };
  auto [cc, err] =
      CreateConn("core", config::Config{}, reg.registry, {WithPerRPCCredentials(cred)});
  ASSERT_FALSE(err);

  Context ctx = WithOutgoingMetadata(Background(), {{"x-request-project", "p1"}});
  ASSERT_TRUE(healthCall(cc, "", ctx).status.ok());
  auto md = a.LastMetadata();
  EXPECT_EQ(md.find("authorization")->second, "tok-1");
  EXPECT_EQ(md.find("x-request-project")->second, "p1");
  ASSERT_EQ(cred->methods.size(), 1u);
  EXPECT_EQ(cred->methods[0], "/datarelay.DataRelayInstanceService/HealthCheck");
  EXPECT_EQ(cred->uris[0], "grpc://" + a.Address());
  EXPECT_EQ(cred->outgoing[0], (kestrune::Metadata{{"x-request-project", "p1"}}));

  // The caller's own token is sent and none added.
  ASSERT_TRUE(healthCall(cc, "", WithOutgoingMetadata(Background(), {{"authorization", "mine"}}))
                  .status.ok());
  md = a.LastMetadata();
  EXPECT_EQ(md.count("authorization"), 1u);
  EXPECT_EQ(md.find("authorization")->second, "mine");

  // A failing credential fails the call unsent.
  int calls = a.Calls();
  cred->answer = [](const Context&) {
    return RequestMetadataResult{{}, errors::New("未知ak、sk类型")};
  };
  CallOutcome r = healthCall(cc);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(r.status.error_message(),
            "transport: per-RPC creds failed due to error: 未知ak、sk类型");
  cred->answer = [](const Context&) {
    return RequestMetadataResult{
        {}, StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "token call timed out"))};
  };
  r = healthCall(cc);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(r.status.error_message(), "token call timed out");

  // Recovery: a throwing stage becomes the call's error; the next call works.
  cred->answer = [](const Context&) -> RequestMetadataResult { throw std::runtime_error("boom"); };
  r = healthCall(cc);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.status.error_message(), "unknown request error: boom");
  // Metadata gRPC would abort on becomes an error too.
  cred->answer = [](const Context&) { return RequestMetadataResult{{{"bad key", "v"}}, Error()}; };
  EXPECT_EQ(healthCall(cc).status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(a.Calls(), calls);
  cred->answer = [](const Context&) { return RequestMetadataResult{}; };
  EXPECT_TRUE(healthCall(cc).status.ok());

  auto secure = std::make_shared<RecordingCredentials>();
  secure->requireSecurity = true;
  auto d = CreateConn("core", config::Config{}, reg.registry, {WithPerRPCCredentials(secure)});
  ASSERT_TRUE(d.err);
  EXPECT_THAT(d.err.Text(), StartsWith("grpc.Dial err: grpc: the credentials require transport "
                                       "level security"));
}

TEST(GrpcConnTest, TraceContextTravelsWhenTheContextCarriesASpan) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a");
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  auto [cc, err] = CreateConn("core", config::Config{}, reg.registry);
  ASSERT_FALSE(err);

  ASSERT_TRUE(healthCall(cc).status.ok());
  EXPECT_EQ(a.LastMetadata().count("traceparent"), 0u);

  logger::SpanContext span;
  for (int i = 0; i < 16; ++i) span.TraceID[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 8; ++i) span.SpanID[i] = static_cast<uint8_t>(0xa0 + i);
  ASSERT_TRUE(healthCall(cc, "", logger::ContextWithSpan(Background(), span)).status.ok());
  auto md = a.LastMetadata();
  ASSERT_EQ(md.count("traceparent"), 1u);
  EXPECT_EQ(md.find("traceparent")->second,
            "00-0102030405060708090a0b0c0d0e0f10-a0a1a2a3a4a5a6a7-00");
}

TEST(GrpcConnTest, AsyncAndCallbackStubForms) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a"), b("b");
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  reg.Put("core", instance("core", "b", {b.Endpoint()}));
  auto [cc, err] = CreateConn("core", config::Config{}, reg.registry);
  ASSERT_FALSE(err);
  auto stub = ::datarelay::DataRelayInstanceService::NewStub(cc);

  grpc::CompletionQueue cq;
  grpc::ClientContext actx;
  ::datarelay::HealthCheckResponse ares;
  grpc::Status ast;
  auto reader = stub->AsyncHealthCheck(&actx, ::datarelay::HealthCheckRequest(), &cq);
  reader->Finish(&ares, &ast, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ast.ok()) << ast.error_message();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }

  std::set<std::string> served;
  for (int i = 0; i < 4; ++i) {
    grpc::ClientContext gc;
    ::datarelay::HealthCheckResponse res;
    ::datarelay::HealthCheckRequest req;
    std::promise<grpc::Status> done;
    stub->async()->HealthCheck(&gc, &req, &res, [&](grpc::Status s) { done.set_value(s); });
    grpc::Status s = done.get_future().get();
    ASSERT_TRUE(s.ok()) << s.error_message();
    served.insert(res.errors(0).message());
  }
  EXPECT_EQ(served, (std::set<std::string>{"a", "b"}));

  // Callback calls that cannot be placed fail like blocking ones.
  auto callbackStatus = [](const ClientConnPtr& c) {
    auto s = ::datarelay::DataRelayInstanceService::NewStub(c);
    grpc::ClientContext gc;
    ::datarelay::HealthCheckRequest req;
    ::datarelay::HealthCheckResponse res;
    std::promise<grpc::Status> done;
    s->async()->HealthCheck(&gc, &req, &res, [&](grpc::Status st) { done.set_value(st); });
    return done.get_future().get();
  };
  config::Config nobody;
  nobody.Metadata = {{"env", "qa"}};
  auto none = CreateConn("core", nobody, reg.registry);
  ASSERT_FALSE(none.err);
  grpc::Status st = callbackStatus(none.conn);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "no available instance of service core");
  ASSERT_FALSE(cc->Close());
  EXPECT_EQ(callbackStatus(cc).error_code(), grpc::StatusCode::CANCELLED);
}

TEST(GrpcConnTest, ConcurrentCallsWhileInstancesComeAndGo) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a"), b("b"), c("c");
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  auto [cc, err] = CreateConn("core", config::Config{}, reg.registry);
  ASSERT_FALSE(err);
  std::atomic<int> failed{0}, done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Blocking and callback calls mixed.
        if ((i + t) % 2) {
          if (!healthCall(cc).status.ok()) ++failed;
        } else {
          auto s = ::datarelay::DataRelayInstanceService::NewStub(cc);
          grpc::ClientContext gc;
          ::datarelay::HealthCheckRequest req;
          ::datarelay::HealthCheckResponse res;
          std::promise<grpc::Status> p;
          s->async()->HealthCheck(&gc, &req, &res, [&](grpc::Status st) { p.set_value(st); });
          if (!p.get_future().get().ok()) ++failed;
        }
        ++done;
      }
    });
  }
  // Instance a stays throughout, so no call may fail.
  reg.Put("core", instance("core", "b", {b.Endpoint()}));
  reg.Put("core", instance("core", "c", {c.Endpoint()}));
  reg.Delete("core/b");
  reg.Put("core", instance("core", "b", {b.Endpoint()}));
  for (auto& t : callers) t.join();
  EXPECT_EQ(done, 240);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(a.Calls(), 0);
}

TEST(GrpcConnTest, CloseEndsCallsAndLaterCallsFail) {
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a");
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  auto [cc, err] = CreateConn("core", config::Config{}, reg.registry);
  ASSERT_FALSE(err);
  auto stub = ::datarelay::DataRelayInstanceService::NewStub(cc);

  grpc::ClientContext gc;
  auto stream = stub->StartStream(&gc);
  ASSERT_TRUE(eventually([&] { return a.Streams() == 1; }));
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    ::datarelay::DataRelayInstanceStartRequest req;
    while (stream->Read(&req)) {
    }
    readerDone = true;
  });
  // A unary call in flight as well, in the blocking and the callback form.
  a.SetDelay(30s);
  std::promise<grpc::Status> blocking;
  std::thread unary([&] { blocking.set_value(healthCall(cc).status); });
  grpc::ClientContext cbCtx;
  ::datarelay::HealthCheckRequest cbReq;
  ::datarelay::HealthCheckResponse cbRes;
  std::promise<grpc::Status> callback;
  stub->async()->HealthCheck(&cbCtx, &cbReq, &cbRes,
                             [&](grpc::Status s) { callback.set_value(std::move(s)); });
  ASSERT_TRUE(eventually([&] { return a.Calls() == 2; }));

  ASSERT_FALSE(cc->Close());
  bool ended = testing::WaitFor([&] { return readerDone.load(); }, 10s);
  EXPECT_TRUE(ended) << "the stream was not ended by Close";
  if (!ended) gc.TryCancel();
  reader.join();
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "grpc: the client connection is closing");
  for (auto* p : {&blocking, &callback}) {
    auto f = p->get_future();
    bool done = f.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(done) << "a unary call was not ended by Close";
    if (!done) {
      a.SetDelay(0ms);
      cbCtx.TryCancel();
      f.wait();
    }
    grpc::Status u = f.get();
    EXPECT_EQ(u.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(u.error_message(), "grpc: the client connection is closing");
  }
  unary.join();
  a.SetDelay(0ms);

  CallOutcome r = healthCall(cc);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(r.status.error_message(), "grpc: the client connection is closing");
  EXPECT_EQ(cc->GetState(false), GRPC_CHANNEL_SHUTDOWN);
  Error again = cc->Close();
  EXPECT_EQ(again.Text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

// What the connection takes from gRPC beyond its public interface
// (internal/grpc_access.h) still does what the connection relies on.
TEST(GrpcAccessTest, PrivateHooksStillDoTheirJob) {
  grpc::ClientContext gc;
  gc.AddMetadata("authorization", "mine");
  gc.AddMetadata("x-request-project", "p1");
  EXPECT_THAT(internal::SentMetadata(&gc),
              ::testing::UnorderedElementsAre(::testing::Pair("authorization", "mine"),
                                              ::testing::Pair("x-request-project", "p1")));

  TestInstance a("a");
  auto channel = grpc::CreateChannel(a.Address(), grpc::InsecureChannelCredentials());
  EXPECT_NE(internal::ChannelAccess::CallbackCQ(channel.get()), nullptr);
  grpc::internal::RpcMethod method("/datarelay.DataRelayInstanceService/HealthCheck",
                                   grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext callCtx;
  grpc::CompletionQueue cq;
  grpc::internal::Call call =
      internal::ChannelAccess::CreateCall(channel.get(), method, &callCtx, &cq);
  EXPECT_NE(call.call(), nullptr);
  callCtx.TryCancel();

  auto lame = internal::FailingChannel("discovery:///core", grpc::StatusCode::UNAVAILABLE, "none");
  auto stub = ::datarelay::DataRelayInstanceService::NewStub(lame);
  grpc::ClientContext lameCtx;
  ::datarelay::HealthCheckRequest req;
  ::datarelay::HealthCheckResponse res;
  EXPECT_EQ(stub->HealthCheck(&lameCtx, req, &res).error_code(), grpc::StatusCode::UNAVAILABLE);
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

TEST(GrpcConnTest, DialFailuresAndABadRegistryValue) {
  auto noRegistry = CreateConn("core", config::Config{}, nullptr);
  ASSERT_TRUE(noRegistry.err);
  EXPECT_EQ(noRegistry.err.Text(), "grpc.Dial err: no service registry");
  EXPECT_THAT(noRegistry.err.Full(), HasSubstr("grpc_conn.cpp"));  // the stack is recorded
  auto noClient = CreateConn("core", config::Config{}, NewRegistry(nullptr));
  EXPECT_EQ(noClient.err.Text(), "grpc.Dial err: registry: no etcd client");
  auto rest = CreateRestConn("core", config::Config{}, NewRegistry(nullptr));
  EXPECT_EQ(rest.err.Text(), "create http client err: registry: no etcd client");
  EXPECT_THAT(rest.err.Full(), HasSubstr("rest_conn.cpp"));

  // A value that is no record makes the look-up fail: the connection is
  // made, finds no instance, and recovers once the value is mended.
  TestRegistry reg(uniqueNamespace());
  TestInstance a("a");
  reg.PutRaw("core/a", "{broken");
  LogMark mark;
  auto [cc, err] = CreateConn("core", config::Config{}, reg.registry);
  ASSERT_FALSE(err);
  EXPECT_EQ(mark.Count("[registry] instances of service core unreadable"), 1u);
  EXPECT_EQ(healthCall(cc).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  EXPECT_TRUE(eventually([&] { return healthCall(cc).servedBy == "a"; }));
}

// ---------------------------------------------------------------------------
// HTTP clients.

class TestHttpInstance {
 public:
  explicit TestHttpInstance(std::string id) : id_(std::move(id)) {
    srv_.Get("/who", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mu_);
        lastHeaders_ = req.headers;
      }
      res.set_content(R"({"id":")" + id_ + R"("})", "application/json");
    });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    srv_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    srv_.Get("/multi", [](const httplib::Request&, httplib::Response& res) {
      res.status = 300;
      res.set_content(R"({"code":7,"message":"choose one"})", "application/json");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 500 && !stopping_; ++i) std::this_thread::sleep_for(10ms);
      res.set_content("late", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~TestHttpInstance() {
    stopping_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return Sprintf("http://127.0.0.1:%d", port_); }
  httplib::Headers LastHeaders() {
    std::lock_guard<std::mutex> l(mu_);
    return lastHeaders_;
  }

 private:
  std::string id_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  httplib::Headers lastHeaders_;
};

struct Who {
  std::string id;
};
KESTRUNE_JSON(Who, (id, "id"))

TEST(RestConnTest, LogLineAndReplyStatuses) {
  TestRegistry reg(uniqueNamespace());
  TestHttpInstance a("a");
  reg.Put("core", instance("core", "a", {"grpc://127.0.0.1:1", a.Endpoint()}));
  config::Config c;
  c.SK = "sk-secret";
  LogMark mark;
  auto [rc, err] = CreateRestConn("core", c, reg.registry);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(
      mark.Has("http create conn,serviceName: core config: {Gateway: EtcdConfig: "
               "Metadata:map[] Services:map[] Type: ProjectId: AK: SK:****** Timeout:60 "
               "Limit:0 Debug:false}"));
  EXPECT_EQ(rc->RequestTimeout(), 60s);
  EXPECT_EQ(rc->Target(), "discovery:///core");

  Who who;
  ASSERT_FALSE(rc->Invoke(Background(), "GET", "/who", static_cast<const Who*>(nullptr), &who));
  EXPECT_EQ(who.id, "a");
  Who sent{"x&y"}, back;
  ASSERT_FALSE(rc->Invoke(Background(), "POST", "/echo", &sent, &back));
  EXPECT_EQ(back.id, "x&y");

  struct Case {
    std::string path;
    int status;
    bool fails;
    int64_t code;
    std::string message;
  } cases[] = {
      {"/empty", 204, false, 0, ""},
      {"/multi", 300, true, 7, "choose one"},
      {"/missing", 404, true, 0, "not here"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Request req;
    req.Path = tc.path;
    auto [res, callErr] = rc->Do(Background(), req);
    EXPECT_EQ(res.StatusCode, tc.status);
    ASSERT_EQ(static_cast<bool>(callErr), tc.fails) << callErr.Text();
    if (!tc.fails) continue;
    auto* re = callErr.As<errors::ResponseError>();
    ASSERT_NE(re, nullptr) << callErr.Text();
    EXPECT_EQ(re->StatusCode, tc.status);
    EXPECT_EQ(re->Code, tc.code);
    EXPECT_EQ(re->Message, tc.message);
  }
}

TEST(RestConnTest, MiddlewareChainInOrderWithRecoveryOutermost) {
  TestRegistry reg(uniqueNamespace());
  TestHttpInstance a("a");
  reg.Put("core", instance("core", "a", {a.Endpoint()}));
  std::vector<std::string> order;
  bool sawTransport = false;
  // Shaped like the token stage: headers onto the request in the context,
  // a bearer token unless the caller set one.
  Middleware token = [&](const Context& ctx, Request& req, const Handler& next) {
    order.push_back("token");
    Request* tr = RequestFromClientContext(ctx);
    sawTransport = tr == &req;
    if (!tr) return ResponseResult{{}, errors::New("客户端上下文错误")};
    tr->SetHeader("x-request-project", "p1");
    tr->SetHeader("Request-Type", "service");
    if (tr->GetHeader("Authorization").empty()) tr->SetHeader("Authorization", "Bearer tok");
    return next(ctx, req);
  };
  bool explode = false;
  Middleware second = [&](const Context& ctx, Request& req, const Handler& next) {
    order.push_back("second");
    if (explode) throw std::runtime_error("stage failed");
    ResponseResult r = next(ctx, req);
    order.push_back("second-after");
    return r;
  };
  auto [rc, err] = CreateRestConn("core", config::Config{}, reg.registry, {token, second});
  ASSERT_FALSE(err);

  Request req;
  req.Path = "/who";
  ASSERT_FALSE(rc->Do(Background(), req).err);
  EXPECT_EQ(order, (std::vector<std::string>{"token", "second", "second-after"}));
  EXPECT_TRUE(sawTransport);
  auto h = a.LastHeaders();
  EXPECT_EQ(h.find("X-Request-Project")->second, "p1");
  EXPECT_EQ(h.find("Request-Type")->second, "service");
  EXPECT_EQ(h.find("Authorization")->second, "Bearer tok");
  EXPECT_EQ(RequestFromClientContext(Background()), nullptr);

  req.SetHeader("authorization", "Bearer mine");
  ASSERT_FALSE(rc->Do(Background(), req).err);
  EXPECT_EQ(a.LastHeaders().find("Authorization")->second, "Bearer mine");

  explode = true;
  auto r = rc->Do(Background(), req);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "unknown request error: stage failed");
  explode = false;
  EXPECT_FALSE(rc->Do(Background(), req).err);
}

TEST(RestConnTest, FilterBalancingAndTheWholeRequestTimeLimit) {
  TestRegistry reg(uniqueNamespace());
  TestHttpInstance p("p"), d("d");
  reg.Put("core", instance("core", "p", {p.Endpoint()}, {{"env", "prod"}}));
  reg.Put("core", instance("core", "d", {d.Endpoint()}, {{"env", "dev"}}));
  auto whoServes = [](const RestClientPtr& rc, int n) {
    std::map<std::string, int> t;
    for (int i = 0; i < n; ++i) {
      Who w;
      Error e = rc->Invoke(Background(), "GET", "/who", static_cast<const Who*>(nullptr), &w);
      ++t[e ? e.Text() : w.id];
    }
    return t;
  };
  config::Config c;
  c.Metadata = {{"env", "prod"}};
  auto prod = CreateRestConn("core", c, reg.registry);
  ASSERT_FALSE(prod.err);
  EXPECT_EQ(whoServes(prod.client, 4), (std::map<std::string, int>{{"p", 4}}));
  auto all = CreateRestConn("core", config::Config{}, reg.registry);
  ASSERT_FALSE(all.err);
  EXPECT_EQ(whoServes(all.client, 4), (std::map<std::string, int>{{"d", 2}, {"p", 2}}));
  c.Metadata = {{"env", "qa"}};
  auto none = CreateRestConn("core", c, reg.registry);
  ASSERT_FALSE(none.err);
  EXPECT_EQ(whoServes(none.client, 1),
            (std::map<std::string, int>{{"no available instance of service core", 1}}));

  c = config::Config{};
  c.Timeout = 1;
  auto quick = CreateRestConn("core", c, reg.registry);
  ASSERT_FALSE(quick.err);
  Request req;
  req.Path = "/slow";
  auto r = quick.client->Do(Background(), req);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(errors::Is(r.err, DeadlineExceeded())) << r.err.Text();
  EXPECT_THAT(r.err.Text(), StartsWith("Get \"http://127.0.0.1:"));
  EXPECT_THAT(r.err.Text(), HasSubstr("/slow\": context deadline exceeded"));
}

// A one-shot HTTP server that answers with a fixed text and closes.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // A failed read or write shows in the client's result.
      [[maybe_unused]] ssize_t in = read(c, buf, sizeof buf);
      [[maybe_unused]] ssize_t out = write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  ~RawHttpServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Endpoint() const { return Sprintf("http://127.0.0.1:%d", port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An HTTP server that keeps the bytes of every request head it receives and
// answers each with 200 "ok".
class RecordingHttpServer {
 public:
  RecordingHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard<std::mutex> l(mu_);
          heads_.push_back(head);
        }
        static const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        [[maybe_unused]] ssize_t out = write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~RecordingHttpServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Endpoint() const { return Sprintf("http://127.0.0.1:%d", port_); }
  // Every connection's request head, in arrival order.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST(RestConnTest, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
  using namespace std::string_literals;
  struct Case {
    std::string name, value;
    bool refused;
    bool byStage;  // set by a middleware stage instead of the caller
  } cases[] = {
      {"x-request-project", "p1\r\nX-Injected: yes", true, false},
      {"x-request-project", "p1\r\nX-Injected: yes", true, true},
      {"Authorization", "Bearer t\nX-Injected: yes", true, true},
      {"X-Value", "a\rb", true, false},
      {"X-Value", "a\0b"s, true, false},
      {"X-Bad\r\nX-Injected", "yes", true, false},
      {"X-Bad\nName", "yes", true, false},
      {"X-Nul\0"s, "yes", true, false},
      // Ordinary values go through as they are: text beyond ASCII (obs-text),
      // a tab inside, an empty value.
      {"x-request-project", "p1", false, false},
      {"X-Name", "проект-ü", false, true},
      {"X-Tab", "a\tb", false, false},
      {"X-Empty", "", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "header " << ::testing::PrintToString(tc.name) << ": "
                                      << ::testing::PrintToString(tc.value));
    RecordingHttpServer srv;
    TestRegistry reg(uniqueNamespace());
    reg.Put("core", instance("core", "a", {srv.Endpoint()}));
    std::vector<Middleware> stages;
    if (tc.byStage) {
      stages.push_back([&tc](const Context& ctx, Request& req, const Handler& next) {
        RequestFromClientContext(ctx)->SetHeader(tc.name, tc.value);
        return next(ctx, req);
      });
    }
    auto [rc, err] = CreateRestConn("core", config::Config{}, reg.registry, stages);
    ASSERT_FALSE(err);
    Request req;
    req.Path = "/x";
    if (!tc.byStage) req.SetHeader(tc.name, tc.value);
    auto r = rc->Do(Background(), req);
    if (tc.refused) {
      ASSERT_TRUE(r.err);
      const char* what = tc.name.find_first_of("\r\n"s + '\0') != std::string::npos
                             ? "invalid header field name "
                             : "invalid header field value for ";
      EXPECT_THAT(r.err.Text(), HasSubstr(std::string(what) + Sprintf("%q", tc.name)));
      EXPECT_THAT(r.err.Text(), StartsWith("Get \"http://127.0.0.1:"));
      // Not one byte reached the server: it saw no connection at all.
      EXPECT_TRUE(srv.Heads().empty());
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.res.Body, "ok");
    auto heads = srv.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_THAT(heads[0], StartsWith("GET /x HTTP/1.1\r\n"));
    EXPECT_THAT(heads[0], HasSubstr("\r\n" + tc.name + ": " + tc.value + "\r\n"));
  }
}

TEST(RestConnTest, AnErrorReplyWhoseBodyCannotBeRead) {
  struct Case {
    std::string reply;
    std::string prefix;
  } cases[] = {
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nabc",
       "未知原因,解析响应错误: Get \"http://127.0.0.1:"},
      // A good status with a broken body is a transport failure.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", "Get \"http://127.0.0.1:"},
  };
  for (const auto& tc : cases) {
    RawHttpServer srv(tc.reply);
    TestRegistry reg(uniqueNamespace());
    reg.Put("core", instance("core", "a", {srv.Endpoint()}));
    auto [rc, err] = CreateRestConn("core", config::Config{}, reg.registry);
    ASSERT_FALSE(err);
    Request req;
    req.Path = "/x";
    auto r = rc->Do(Background(), req);
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err.Text(), StartsWith(tc.prefix));
    EXPECT_EQ(r.err.As<errors::ResponseError>(), nullptr);
  }
  EXPECT_FALSE(ErrorDecoder(299, "", Error()));
  EXPECT_TRUE(ErrorDecoder(199, "", Error()));
}

}  // namespace
}  // namespace kestrune::conn
