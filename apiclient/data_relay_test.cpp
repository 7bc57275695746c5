// The data-relay record calls through the real pieces: the per-service
// client finds our record service in the registry (a real etcd), and the
// request credential adds the access token that the token holder fetches
// from our core service.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/auth/credential.h"
#include "apiclient/client.h"
#include "apiclient/conn/registry.h"
#include "errors/errors.h"
#include "sdk/etcd/client.h"
#include "testing/etcd_server.h"

namespace kestrune::apiclient {
namespace {

using namespace std::chrono_literals;

struct Relay {
  std::string Id;
  std::string Name;
};
KESTRUNE_JSON(Relay, (Id, "id"), (Name, "name"))

struct Seen {
  std::string method;
  std::string id;
  std::string payload;  // query or data
  std::map<std::string, std::string> metadata;
};

// What arrives, in order, at both services of our platform stand-in.
class Calls {
 public:
  void Add(grpc::ServerContext* c, std::string method, std::string id, std::string payload) {
    Seen s{std::move(method), std::move(id), std::move(payload), {}};
    for (const auto& [k, v] : c->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key == "authorization" || key == "x-request-project" || key == "x-foo")
        s.metadata[key] = std::string(v.data(), v.size());
    }
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(s));
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> calls_;
};

class RecordService final : public datarelay::DataRelayService::Service {
 public:
  explicit RecordService(Calls& calls) : calls_(calls) {}
  api::Response reply;

  grpc::Status Query(grpc::ServerContext* c, const api::QueryRequest* r,
                     api::Response* out) override {
    return answer(c, "Query", "", r->query(), out);
  }
  grpc::Status Get(grpc::ServerContext* c, const api::GetOrDeleteRequest* r,
                   api::Response* out) override {
    return answer(c, "Get", r->id(), "", out);
  }
  grpc::Status Delete(grpc::ServerContext* c, const api::GetOrDeleteRequest* r,
                      api::Response* out) override {
    return answer(c, "Delete", r->id(), "", out);
  }
  grpc::Status Update(grpc::ServerContext* c, const api::UpdateRequest* r,
                      api::Response* out) override {
    return answer(c, "Update", r->id(), r->data(), out);
  }
  grpc::Status Replace(grpc::ServerContext* c, const api::UpdateRequest* r,
                       api::Response* out) override {
    return answer(c, "Replace", r->id(), r->data(), out);
  }
  grpc::Status Create(grpc::ServerContext* c, const api::CreateRequest* r,
                      api::Response* out) override {
    return answer(c, "Create", "", r->data(), out);
  }

 private:
  grpc::Status answer(grpc::ServerContext* c, std::string method, std::string id,
                      std::string payload, api::Response* out) {
    calls_.Add(c, std::move(method), std::move(id), std::move(payload));
    *out = reply;
    return grpc::Status::OK;
  }
  Calls& calls_;
};

// The token service of keys of type "project".
class AppService final : public core::AppService::Service {
 public:
  explicit AppService(Calls& calls) : calls_(calls) {}
  grpc::Status GetToken(grpc::ServerContext* c, const api::TokenRequest* r,
                        api::Response* out) override {
    calls_.Add(c, "GetToken", r->ak(), r->sk());
    out->set_status(true);
    out->set_result(R"({"tokenType":"t","expiresAt":4102444800,"accessToken":"svc-token"})");
    return grpc::Status::OK;
  }

 private:
  Calls& calls_;
};

class DataRelayCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new testing::EtcdServer();
    ASSERT_TRUE(etcd_->Start());
    etcd::ClientOptions o;
    o.Endpoints = {etcd_->Endpoint()};
    o.DialTimeout = 10s;
    auto [c, err] = etcd::Client::New(o);
    ASSERT_FALSE(err) << err.Text();
    etcdClient_ = new std::shared_ptr<etcd::Client>(std::move(c));
  }
  static void TearDownTestSuite() {
    delete etcdClient_;
    etcdClient_ = nullptr;
    if (etcd_) etcd_->Stop();
    delete etcd_;
    etcd_ = nullptr;
  }

  void SetUp() override {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&records_);
    b.RegisterService(&app_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);

    // Our services under a registry namespace of this test's own.
    conn::RegistryOptions ro;
    ro.Namespace = "/facade-data-relay";
    ro.RetryPause = 50ms;
    for (std::string name : {"data-relay", "core"}) {
      conn::ServiceInstance si{
          name + "-1", name, "v1", {}, {"grpc://127.0.0.1:" + std::to_string(port_)}};
      auto [data, err] = json::Marshal(si);
      ASSERT_FALSE(err);
      ASSERT_TRUE(etcd_->Put(ro.Namespace + "/" + name + "/" + si.ID, data));
    }
    conn::RegistryPtr registry = conn::NewRegistry(*etcdClient_, ro);

    config::Config cfg;
    cfg.Type = config::KeyTypeProject;
    cfg.ProjectId = "tokens";
    cfg.AK = "ak";
    cfg.SK = "sk";
    cfg.Timeout = 30;
    auto holder = std::make_shared<auth::Client>(cfg);
    auto cred = auth::NewCustomCredential([holder] { return holder; });
    conn::DialOption opt = conn::WithPerRPCCredentials(cred);
    auto coreClient = core::NewClient(cfg, registry, opt, cred->HttpToken());
    auto relayClient = datarelay::NewClient(cfg, registry, opt, cred->HttpToken());
    ASSERT_FALSE(coreClient.err);
    ASSERT_FALSE(relayClient.err);
    holder->SetClient(nullptr, coreClient.client);
    client_.AuthClient = holder;
    client_.CoreClient = coreClient.client;
    client_.DataRelayClient = relayClient.client;
    cleanups_ = {coreClient.cleanup, relayClient.cleanup};
    records_.reply.set_status(true);
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // The record-service calls that arrived (the token fetch left out).
  std::vector<Seen> relayCalls() {
    std::vector<Seen> out;
    for (auto& s : calls_.All())
      if (s.method != "GetToken") out.push_back(s);
    return out;
  }

  static testing::EtcdServer* etcd_;
  static std::shared_ptr<etcd::Client>* etcdClient_;
  Calls calls_;
  RecordService records_{calls_};
  AppService app_{calls_};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  Client client_;
  std::vector<CleanupFunc> cleanups_;
};
testing::EtcdServer* DataRelayCallsTest::etcd_ = nullptr;
std::shared_ptr<etcd::Client>* DataRelayCallsTest::etcdClient_ = nullptr;

TEST_F(DataRelayCallsTest, EachMethodReachesItsProcedure) {
  // The caller's own metadata, its token included, is not sent: the call
  // carries the project and the service token.
  Context ctx = WithOutgoingMetadata(Background(), {{"authorization", "mine"}, {"x-foo", "1"}});
  Relay in{"r1", "opc<da>"};
  const std::string inJson = R"({"id":"r1","name":"opc\u003cda\u003e"})";
  Relay out;
  records_.reply.set_result(R"({"id":"r9","name":"back","extra":1})");

  ASSERT_FALSE(client_.QueryDataRelayService(ctx, "", std::map<std::string, int>{{"a", 1}}, &out));
  EXPECT_EQ(out.Name, "back");
  BytesResult got = client_.GetDataRelayService(ctx, "p1", "r1", nullptr);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.result, R"({"id":"r9","name":"back","extra":1})");
  ASSERT_FALSE(client_.DeleteDataRelayService(ctx, "p1", "r2", nullptr));
  ASSERT_FALSE(client_.UpdateDataRelayService(ctx, "p1", "r3", in, nullptr));
  ASSERT_FALSE(client_.ReplaceDataRelayService(ctx, "p1", "r4", &in, nullptr));
  out = Relay{};
  ASSERT_FALSE(client_.CreateDataRelayService(ctx, "p1", in, &out));
  EXPECT_EQ(out.Id, "r9");

  struct Want {
    std::string method, id, payload, project;
  } want[] = {
      {"Query", "", R"({"a":1})", "default"},
      {"Get", "r1", "", "p1"},
      {"Delete", "r2", "", "p1"},
      {"Update", "r3", inJson, "p1"},
      {"Replace", "r4", inJson, "p1"},
      {"Create", "", inJson, "p1"},
  };
  std::vector<Seen> seen = relayCalls();
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].id, want[i].id) << want[i].method;
    EXPECT_EQ(seen[i].payload, want[i].payload) << want[i].method;
    std::map<std::string, std::string> md{{"authorization", "svc-token"},
                                          {"x-request-project", want[i].project}};
    EXPECT_EQ(seen[i].metadata, md) << want[i].method;
  }
}

TEST_F(DataRelayCallsTest, ChecksAndEncodingMessages) {
  Context ctx = Background();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  const std::string nan = "json: unsupported value: NaN";
  EXPECT_EQ(client_.GetDataRelayService(ctx, "", "", nullptr).err.Text(), "id为空");
  EXPECT_EQ(client_.DeleteDataRelayService(ctx, "", "", nullptr).Text(), "id为空");
  EXPECT_EQ(client_.UpdateDataRelayService(ctx, "", "", nullptr, nullptr).Text(), "id为空");
  EXPECT_EQ(client_.ReplaceDataRelayService(ctx, "", "r", nullptr, nullptr).Text(), "更新数据为空");
  EXPECT_EQ(client_.CreateDataRelayService(ctx, "", nullptr, nullptr).Text(), "插入数据为空");
  EXPECT_EQ(client_.QueryDataRelayService(ctx, "", bad, nullptr).Text(),
            "序列化查询参数为空: " + nan);
  EXPECT_EQ(client_.UpdateDataRelayService(ctx, "", "r", bad, nullptr).Text(),
            "序列化更新数据错误: " + nan);
  EXPECT_EQ(client_.ReplaceDataRelayService(ctx, "", "r", bad, nullptr).Text(),
            "序列化更新数据错误: " + nan);
  EXPECT_EQ(client_.CreateDataRelayService(ctx, "", bad, nullptr).Text(),
            "序列化插入数据错误: " + nan);
  EXPECT_TRUE(relayCalls().empty());

  // A refusal of the service.
  records_.reply.set_status(false);
  records_.reply.set_code(100030002);
  records_.reply.set_info("资源不存在");
  Error e = client_.DeleteDataRelayService(ctx, "", "r", nullptr);
  auto* re = e.As<errors::ResponseError>();
  ASSERT_NE(re, nullptr) << e.Text();
  EXPECT_EQ(re->Code, 100030002);
}

}  // namespace
}  // namespace kestrune::apiclient
