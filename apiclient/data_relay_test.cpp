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
#include "errors/response_error.h"
#include "testing/facade_fixture.h"

namespace kestrune::apiclient {
namespace {

using testing::CreateBytes;
using testing::KeyBytes;
using testing::kWireData;
using testing::kWireNaN;
using testing::QueryBytes;
using testing::UpdateBytes;
using testing::Wire;
using testing::WireForm;
using testing::WireOutcome;

struct Relay {
  std::string Id;
  std::string Name;
};
KESTRUNE_JSON(Relay, (Id, "id"), (Name, "name"))

constexpr const char* kServiceToken = "svc-token";
// The metadata each call is expected to carry: the service token that the token holder fetched,
// and the project that was passed to the method.
testing::Metadata md(const std::string& project) {
  return {{"authorization", kServiceToken}, {"x-request-project", project}};
}
// The six RPCs of the record service; answer() sets the same reply on each of them.
const char* const kRpcs[] = {"Query", "Get", "Delete", "Update", "Replace", "Create"};

class DataRelayCallsTest : public ::testing::Test {
 protected:
  // Both per-service clients share the token holder's credential and stage, and the holder is then
  // pointed at the core client. The holder needs that client to fetch kServiceToken, so the order
  // matters. Every RPC starts with a successful reply.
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

// Argument checks and encoding failures must be reported without any RPC reaching the server, as
// the empty call log at the end confirms; a NaN is a value that JSON encoding refuses.
TEST_F(DataRelayCallsTest, ChecksAndEncodingMessages) {
  Context ctx = Background();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  const std::string nan = "json: unsupported value: NaN";
  // The id is checked before the payload. Update with both empty reports the id, while Replace
  // with id "r" gets past that check and reports the empty payload.
  EXPECT_EQ(client_.GetDataRelayService(ctx, "", "", nullptr).err.Text(), "id为空");
  EXPECT_EQ(client_.DeleteDataRelayService(ctx, "", "", nullptr).Text(), "id为空");
  EXPECT_EQ(client_.UpdateDataRelayService(ctx, "", "", nullptr, nullptr).Text(), "id为空");
  EXPECT_EQ(client_.ReplaceDataRelayService(ctx, "", "r", nullptr, nullptr).Text(), "更新数据为空");
  EXPECT_EQ(client_.CreateDataRelayService(ctx, "", nullptr, nullptr).Text(), "插入数据为空");
  // Each encoding message is the method's own prefix, then ": ", then the encoder's text.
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
  // A reply whose status is false must come back as a ResponseError that keeps the reply's code,
  // so callers can branch on the code.
  refused.set_code(100030002);
  refused.set_info("资源不存在");
  answer(refused);
  Error e = client_.DeleteDataRelayService(ctx, "", "r", nullptr);
  auto* re = e.As<errors::ResponseError>();
  ASSERT_NE(re, nullptr) << e.Text();
  EXPECT_EQ(re->Code, 100030002);
}

// One row per method of the data-relay record service. The caller's own
// metadata, its token included, is not sent: the call carries the project
// and the service token.
TEST_F(DataRelayCallsTest, EveryMethodHasItsRow) {
  Context ctx = WithOutgoingMetadata(Background(), {{"authorization", "mine"}, {"x-mine", "1"}});
  // Each row holds the method name, a call that takes a payload and a target, the expected path,
  // the expected request bytes, the result form, a flag, the expected metadata, and the message
  // expected when the payload is NaN, empty when the method takes no payload.
  std::vector<testing::WireRow> rows = {
      // DataRelayService
      {"QueryDataRelayService",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.QueryDataRelayService(ctx, "p1", p, t);
       },
       "/datarelay.DataRelayService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetDataRelayService",
       [&](Payload p, Target t) -> WireOutcome {
         // Get and Delete ignore the payload, so their rows expect no encoding message; Get alone
         // is checked in the Bytes form.
         return client_.GetDataRelayService(ctx, "p1", "i1", t);
       },
       "/datarelay.DataRelayService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"DeleteDataRelayService",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.DeleteDataRelayService(ctx, "p1", "i1", t);
       },
       "/datarelay.DataRelayService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"UpdateDataRelayService",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateDataRelayService(ctx, "p1", "i1", p, t);
       },
       "/datarelay.DataRelayService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceDataRelayService",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceDataRelayService(ctx, "p1", "i1", p, t);
       },
       "/datarelay.DataRelayService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"CreateDataRelayService",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.CreateDataRelayService(ctx, "p1", p, t);
       },
       "/datarelay.DataRelayService/Create", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
  };
  // Hands every row, together with the environment that records the calls, to the shared checker.
  testing::ExpectWireRows(env_, rows);
}

}  // namespace
}  // namespace kestrune::apiclient
