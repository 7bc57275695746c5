// One call of the platform client's facade against the raw generated stub,
// on the same in-process service: a get (GetUser) and a create (CreateUser)
// of the core service (a small callback server of ours answering at once),
// which the facade finds through the registry in a real etcd and calls with
// its service-token credential. The raw stub calls the
// same server over a channel of its own with the same call metadata (the
// project and the token), so both put the same bytes on the wire and the
// difference is the facade's own work. Calls alternate between the two so
// that both see the same machine.
//
//   kestrune-bench-facade [--calls N] [--load N]
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apiclient/auth/client.h"
#include "apiclient/auth/credential.h"
#include "apiclient/client.h"
#include "apiclient/conn/registry.h"
#include "bench/bench_util.h"
#include "core/core.grpc.pb.h"
#include "sdk/etcd/client.h"
#include "testing/etcd_server.h"

namespace kestrune::bench {
namespace {

using namespace std::chrono_literals;

// The core service's user records and service tokens, answered at once
// with fixed replies; it keeps the metadata of the last user call so the
// raw stub can send the same.
class UserService final : public ::core::UserService::CallbackService {
 public:
  grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* ctx, const ::api::GetOrDeleteRequest*,
                                ::api::Response* res) override {
    return answer(ctx, res, R"({"id":"u1","name":"bench"})");
  }
  grpc::ServerUnaryReactor* Create(grpc::CallbackServerContext* ctx, const ::api::CreateRequest*,
                                   ::api::Response* res) override {
    return answer(ctx, res, R"({"id":"u2","name":"created"})");
  }
  // Returns a copy, taken under the lock, since server threads write last_.
  std::vector<std::pair<std::string, std::string>> LastMetadata() {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }
  // Turned off before timing, so measured calls skip the lock and the copy. It is atomic because
  // server threads read it.
  void Keep(bool on) { keep_ = on; }

 private:
  // Keeps only "x-" keys and authorization from the latest call, clearing the old set first: the
  // metadata the raw stub replays. The reply is finished at once on the default reactor.
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* ctx, ::api::Response* res,
                                   const char* result) {
    if (keep_) {
      std::lock_guard<std::mutex> l(mu_);
      last_.clear();
      for (const auto& [k, v] : ctx->client_metadata()) {
        std::string key(k.data(), k.size());
        if (key.rfind("x-", 0) == 0 || key == "authorization")
          last_.emplace_back(key, std::string(v.data(), v.size()));
      }
    }
    res->set_status(true);
    res->set_result(result);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
  std::atomic<bool> keep_{true};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> last_;
};

class AppService final : public ::core::AppService::CallbackService {
 public:
  grpc::ServerUnaryReactor* GetToken(grpc::CallbackServerContext* ctx, const ::api::TokenRequest*,
                                     ::api::Response* res) override {
    res->set_status(true);
    res->set_result(R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"svc-token"})");
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

struct User {
  std::string Id;
  std::string Name;
};
// Maps Id and Name to the JSON keys "id" and "name", the keys in the service's fixed replies.
KESTRUNE_JSON(User, (Id, "id"), (Name, "name"))

int run(int calls, int loadN) {
  // Ends the process after 300 s even if a wait hangs; _exit skips destructors and atexit
  // handlers.
  std::thread([] {
    std::this_thread::sleep_for(300s);
    std::fprintf(stderr, "facade bench: the run passed its deadline; stopping\n");
    ::_exit(3);
  }).detach();

  testing::EtcdServer etcd;
  if (auto r = etcd.Start(); !r) {
    std::fprintf(stderr, "etcd: %s\n", r.message());
    return 1;
  }
  // The transport's health watch finds gRPC's own health service SERVING.
  grpc::EnableDefaultHealthCheckService(true);
  UserService users;
  AppService apps;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&users);
  builder.RegisterService(&apps);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "cannot start the core service\n");
    return 1;
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string ns = "/bench-microservices";
  conn::ServiceInstance si{"core-1", "core", "v1", {}, {"grpc://" + address}};
  // The key is the namespace, the service name and the ID, which is why the registry is given the
  // same namespace below.
  if (auto [record, err] = json::Marshal(si); err || !etcd.Put(ns + "/core/" + si.ID, record)) {
    std::fprintf(stderr, "cannot register the core service\n");
    return 1;
  }

  etcd::ClientOptions eo;
  eo.Endpoints = {etcd.Endpoint()};
  eo.DialTimeout = 10s;
  auto [etcdClient, etcdErr] = etcd::Client::New(eo);
  if (etcdErr) {
    std::fprintf(stderr, "etcd client: %s\n", etcdErr.Text().c_str());
    return 1;
  }
  conn::RegistryOptions ro;
  ro.Namespace = ns;
  conn::RegistryPtr registry =
      conn::NewRegistry(std::shared_ptr<etcd::Client>(std::move(etcdClient)), ro);

  config::Config cfg;
  cfg.Type = config::KeyTypeProject;
  cfg.ProjectId = "bench";
  cfg.AK = "ak";
  cfg.SK = "sk";
  cfg.Timeout = 30;
  // The credential reaches the auth client through the lambda. The core client needs the
  // credential, while the auth client gets the core client only after it exists, at SetClient
  // below.
  auto holder = std::make_shared<auth::Client>(cfg);
  auto cred = auth::NewCustomCredential([holder] { return holder; });
  auto coreClient =
      core::NewClient(cfg, registry, conn::WithPerRPCCredentials(cred), cred->HttpToken());
  if (coreClient.err) {
    std::fprintf(stderr, "core client: %s\n", coreClient.err.Text().c_str());
    return 1;
  }
  holder->SetClient(nullptr, coreClient.client);
  apiclient::Client client;
  client.AuthClient = holder;
  client.CoreClient = coreClient.client;

  Context ctx = Background();
  User got, created, in{"u2", "created"};
  // Each returns an Error that is empty on success and tests true on failure.
  auto facadeGet = [&] { return client.GetUser(ctx, "", "u1", &got).err; };
  auto facadeCreate = [&] { return client.CreateUser(ctx, "", in, &created); };

  // The first call connects (instance found, token fetched); its metadata
  // is what the raw stub sends too.
  for (auto end = Clock::now() + 30s; Clock::now() < end;) {
    // Retries every 50 ms for up to 30 s while discovery and the token fetch settle, and stops at
    // the first success.
    if (!facadeGet()) break;
    std::this_thread::sleep_for(50ms);
  }
  // One more call after the loop, so its failure is reported and its metadata is the one recorded.
  if (Error e = facadeGet()) {
    std::fprintf(stderr, "GetUser through the facade: %s\n", e.Text().c_str());
    return 1;
  }
  auto meta = users.LastMetadata();
  users.Keep(false);

  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = ::core::UserService::NewStub(channel);
  ::api::GetOrDeleteRequest getReq;
  getReq.set_id("u1");
  ::api::CreateRequest createReq;
  {
    auto [data, err] = json::Marshal(in);
    createReq.set_data(data);
  }
  // Replays the facade's metadata and decodes the reply into the same User, so the raw rows
  // include decoding as the facade's do.
  auto rawGet = [&] {
    grpc::ClientContext c;
    for (auto& [k, v] : meta) c.AddMetadata(k, v);
    ::api::Response res;
    auto st = stub->Get(&c, getReq, &res);
    if (st.ok() && res.status()) (void)json::Unmarshal(res.result(), got);
    return st.ok();
  };
  auto rawCreate = [&] {
    grpc::ClientContext c;
    for (auto& [k, v] : meta) c.AddMetadata(k, v);
    ::api::Response res;
    auto st = stub->Create(&c, createReq, &res);
    if (st.ok() && res.status()) (void)json::Unmarshal(res.result(), created);
    return st.ok();
  };

  // Optional busy loops load the machine only while timing, and are released by load.reset().
  std::optional<BusyLoops> load;
  if (loadN > 0) load.emplace(loadN);

  Samples fGet, rGet, fCreate, rCreate;
  int failures = 0;
  // call() says whether the call succeeded.
  auto time = [&](Samples& s, auto&& call) {
    auto t0 = Clock::now();
    bool ok = call();
    auto t1 = Clock::now();
    if (ok) {
      s.Add(Micros(t1 - t0));
    } else {
      ++failures;
    }
  };
  // Inverted because an Error is true on failure and time expects true on success.
  auto facadeGetOk = [&] { return !facadeGet(); };
  auto facadeCreateOk = [&] { return !facadeCreate(); };
  // Warm-up scales with the run: 5000 calls give 600 rounds of all four calls.
  for (int i = 0; i < calls / 10 + 100; ++i) {  // warm-up
    (void)facadeGet();
    rawGet();
    (void)facadeCreate();
    rawCreate();
  }
  // The four calls are interleaved on each pass, so drift in the machine's load hits both paths
  // alike.
  for (int i = 0; i < calls; ++i) {
    time(fGet, facadeGetOk);
    time(rGet, rawGet);
    time(fCreate, facadeCreateOk);
    time(rCreate, rawCreate);
  }
  load.reset();

  auto stats = [](Samples& s) {
    return FormatMicros(s.Percentile(50)) + " / " + FormatMicros(s.Percentile(90)) + " / " +
           FormatMicros(s.Percentile(99));
  };
  std::printf(
      "\n== one platform-client call vs the raw stub, same in-process service: "
      "p50 / p90 / p99 over %d calls each%s\n",
      calls, loadN > 0 ? " (machine busy)" : "");
  std::printf("%-30s %-30s %-30s %s\n", "", "facade", "raw stub", "ratio p50 (p99)");
  // Facade over raw: 1.0 means no overhead, and 1.08 means 8% slower.
  double g50 = fGet.Percentile(50) / rGet.Percentile(50);
  double g99 = fGet.Percentile(99) / rGet.Percentile(99);
  double c50 = fCreate.Percentile(50) / rCreate.Percentile(50);
  double c99 = fCreate.Percentile(99) / rCreate.Percentile(99);
  std::printf("%-30s %-30s %-30s %s (%s)\n", "GetUser (get, decoded)", stats(fGet).c_str(),
              stats(rGet).c_str(), FormatRatio(g50).c_str(), FormatRatio(g99).c_str());
  std::printf("%-30s %-30s %-30s %s (%s)\n", "CreateUser (create, decoded)", stats(fCreate).c_str(),
              stats(rCreate).c_str(), FormatRatio(c50).c_str(), FormatRatio(c99).c_str());
  std::string keys;
  for (auto& [k, v] : meta) keys += (keys.empty() ? "" : ", ") + k;
  std::printf("call metadata of both: %s\n", keys.c_str());
  if (failures) std::printf("  failed calls: %d\n", failures);
  std::printf("\n== targets\n");
  std::printf("  [%s] GetUser p50 within 1.10x of the raw stub: %s\n",
              g50 <= 1.1 ? " met " : "MISSED", FormatRatio(g50, 3).c_str());
  std::printf("  [%s] CreateUser p50 within 1.10x of the raw stub: %s\n",
              c50 <= 1.1 ? " met " : "MISSED", FormatRatio(c50, 3).c_str());
  std::fflush(stdout);
  // Cleanup runs before the server stops. A deadline of now lets Shutdown cancel calls still
  // pending.
  if (coreClient.cleanup) coreClient.cleanup();
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int calls = 5000, load = 0;
  // Flags are read in pairs, so a lone trailing argument is ignored. An unknown flag prints the
  // usage and returns 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--calls") {
      calls = std::atoi(argv[i + 1]);
    } else if (f == "--load") {
      load = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--calls N] [--load N]\n", argv[0]);
      return 2;
    }
  }
  // A count below 1, including an unreadable one that atoi turns into 0, becomes 1, so every
  // Samples has at least one value.
  if (calls < 1) calls = 1;
  return kestrune::bench::run(calls, load);
}
