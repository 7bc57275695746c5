// The data-relay record calls through the real pieces: the per-service
// client finds our recording server in the registry (a real etcd), and the
// request credential adds the access token that the token holder fetches
// from the same server, as the core service.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "errors/errors.h"
#include "testing/facade_fixture.h"

namespace kestrune::apiclient {
namespace {

using testing::Wire;

struct Relay {
  std::string Id;
  std::string Name;
};
KESTRUNE_JSON(Relay, (Id, "id"), (Name, "name"))

constexpr const char* kServiceToken = "svc-token";
const char* const kRpcs[] = {"Query", "Get", "Delete", "Update", "Replace", "Create"};

class DataRelayCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start());
    config::Config cfg;
    cfg.Type = config::KeyTypeProject;
    cfg.ProjectId = "tokens";
    cfg.AK = "ak";
    cfg.SK = "sk";
    cfg.Timeout = 30;
    auto token = env_.ServiceToken(cfg, kServiceToken);
    client_.CoreClient =
        env_.Adopt(core::NewClient(cfg, env_.Registry(), token.option, token.stage));
    client_.DataRelayClient =
        env_.Adopt(datarelay::NewClient(cfg, env_.Registry(), token.option, token.stage));
    token.holder->SetClient(nullptr, client_.CoreClient);
    client_.AuthClient = token.holder;
    answer(testing::Reply(true, ""));
  }
  void answer(const api::Response& res) {
    for (const char* rpc : kRpcs)
      env_.Answer(std::string("/datarelay.DataRelayService/") + rpc, res);
  }

  testing::FacadeServices env_{{"data-relay", "core"}};
  Client client_;
};

TEST_F(DataRelayCallsTest, EachMethodReachesItsProcedure) {
  // The caller's own metadata, its token included, is not sent: the call
  // carries the project and the service token.
  Context ctx = WithOutgoingMetadata(Background(), {{"authorization", "mine"}, {"x-foo", "1"}});
  Relay in{"r1", "opc<da>"};
  const std::string inJson = R"({"id":"r1","name":"opc\u003cda\u003e"})";
  const std::string result = R"({"id":"r9","name":"back","extra":1})";
  answer(testing::Reply(true, result));
  auto key = [](std::string id) {
    return Wire<api::GetOrDeleteRequest>([&](auto& m) { m.set_id(id); });
  };
  auto update = [&](std::string id) {
    return Wire<api::UpdateRequest>([&](auto& m) {
      m.set_id(id);
      m.set_data(inJson);
    });
  };
  Relay out;
  struct Case {
    const char* rpc;
    std::function<Error()> call;
    std::string request;  // the request message's bytes
    std::string project;
    bool decodes;  // the reply's result lands in out
  } cases[] = {
      {"Query",
       [&] {
         return client_.QueryDataRelayService(ctx, "", std::map<std::string, int>{{"a", 1}}, &out);
       },
       Wire<api::QueryRequest>([](auto& m) { m.set_query(R"({"a":1})"); }), "default", true},
      {"Get",
       [&] {
         BytesResult got = client_.GetDataRelayService(ctx, "p1", "r1", nullptr);
         EXPECT_EQ(got.result, result);
         return got.err;
       },
       key("r1"), "p1", false},
      {"Delete", [&] { return client_.DeleteDataRelayService(ctx, "p1", "r2", &out); }, key("r2"),
       "p1", true},
      {"Update", [&] { return client_.UpdateDataRelayService(ctx, "p1", "r3", in, &out); },
       update("r3"), "p1", true},
      {"Replace", [&] { return client_.ReplaceDataRelayService(ctx, "p1", "r4", &in, nullptr); },
       update("r4"), "p1", false},
      {"Create", [&] { return client_.CreateDataRelayService(ctx, "p1", in, &out); },
       Wire<api::CreateRequest>([&](auto& m) { m.set_data(inJson); }), "p1", true},
  };
  for (const auto& c : cases) {
    out = Relay{};
    size_t before = env_.Calls().size();
    Error err = c.call();
    ASSERT_FALSE(err) << c.rpc << ": " << err.Text();
    auto seen = env_.Calls();
    ASSERT_EQ(seen.size(), before + 1) << c.rpc;
    EXPECT_EQ(seen.back().method, std::string("/datarelay.DataRelayService/") + c.rpc);
    EXPECT_EQ(seen.back().request, c.request) << c.rpc;
    EXPECT_EQ(
        testing::SentMetadata(seen.back()),
        (testing::Metadata{{"authorization", kServiceToken}, {"x-request-project", c.project}}))
        << c.rpc;
    EXPECT_EQ(out.Name, c.decodes ? "back" : "") << c.rpc;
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
  EXPECT_TRUE(env_.Calls().empty());

  // A refusal of the service.
  api::Response refused = testing::Reply(false, "");
  refused.set_code(100030002);
  refused.set_info("资源不存在");
  answer(refused);
  Error e = client_.DeleteDataRelayService(ctx, "", "r", nullptr);
  auto* re = e.As<errors::ResponseError>();
  ASSERT_NE(re, nullptr) << e.Text();
  EXPECT_EQ(re->Code, 100030002);
}

}  // namespace
}  // namespace kestrune::apiclient
