// The core-service, algorithm and access-token calls through the real
// pieces: the per-service clients find a recording gRPC server of ours in
// the registry (a real etcd), and the request credential adds the access
// token that the token holder fetches from the same server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "errors/errors.h"
#include "testing/facade_fixture.h"

namespace kestrune::apiclient {
namespace {

using testing::Metadata;
using testing::SentMetadata;
using testing::Wire;

struct Rec {
  std::string Id;
  int N = 0;
};
KESTRUNE_JSON(Rec, (Id, "id"), (N, "n"))

constexpr const char* kServiceToken = "svc-token";

api::Response reply(bool status, const std::string& result, int64_t count = 0) {
  return testing::Reply(status, result, count);
}

class CoreCallsTest : public ::testing::Test {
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
    client_.AlgorithmClient =
        env_.Adopt(algorithm::NewClient(cfg, env_.Registry(), token.option, token.stage));
    token.holder->SetClient(nullptr, client_.CoreClient);
    client_.AuthClient = token.holder;
  }

  void setToken(const api::Response& res) { env_.Answer(testing::kCoreTokenPath, res); }
  void answer(const std::string& path, const api::Response& res) { env_.Answer(path, res); }
  std::vector<testing::RecordedCall> calls() { return env_.Calls(); }
  int tokenFetches() { return env_.TokenFetches(); }

  testing::FacadeServices env_{{"core", "algorithm"}};
  testing::GrpcRecorder& srv_ = env_.Recorder();
  Client client_;
};

// One row per call: what the method did and what arrived.
struct WireCase {
  const char* name;
  std::function<Error()> call;
  std::string path;
  std::string request;  // the request message as it should be serialised
  std::string project = "default";
  std::string token = kServiceToken;  // the "authorization" sent
};

TEST_F(CoreCallsTest, EachCallReachesItsProcedureWithItsRequest) {
  // The caller's own metadata never travels: only the project, and the
  // service token unless the call carries the caller's token.
  Context ctx = WithOutgoingMetadata(Background(), {{"authorization", "mine"}, {"x-foo", "1"}});
  const std::string result = R"({"id":"r9","n":7})";
  Rec in{"a<b", 1};
  const std::string inJson = R"({"id":"a\u003cb","n":1})";
  std::map<std::string, int> q{{"b", 2}, {"a", 1}};
  const std::string qJson = R"({"a":1,"b":2})";
  auto query = [](std::string s) {
    return Wire<api::QueryRequest>([&](auto& m) { m.set_query(s); });
  };
  auto key = [](std::string s) {
    return Wire<api::GetOrDeleteRequest>([&](auto& m) { m.set_id(s); });
  };
  auto update = [](std::string id, std::string data) {
    return Wire<api::UpdateRequest>([&](auto& m) {
      m.set_id(id);
      m.set_data(data);
    });
  };
  auto create = [](std::string data) {
    return Wire<api::CreateRequest>([&](auto& m) { m.set_data(data); });
  };
  auto tableKey = [](std::string table, std::string id) {
    return Wire<core::GetOrDeleteDataRequest>([&](auto& m) {
      m.set_table(table);
      m.set_id(id);
    });
  };
  std::vector<Rec> decoded;
  auto into = [&decoded]() -> Rec* { return &decoded.emplace_back(); };

  WireCase cases[] = {
      // Family members, one or more per family, the unusual procedures among them.
      {"query", [&] { return client_.QueryUser(ctx, "", q, into()); }, "/core.UserService/Query",
       query(qJson)},
      {"query (backup)", [&] { return client_.QueryUserBackup(ctx, "p1", nullptr, into()); },
       "/core.UserService/QueryBackup", query("null"), "p1"},
      {"query (stats)", [&] { return client_.StatsQuery(ctx, "", q, into()); },
       "/core.TableSchemaService/StatsQuery", query(qJson)},
      {"count query", [&] { return client_.QueryLog(ctx, "", q, into()).err; },
       "/core.LogService/Query", query(qJson)},
      {"get", [&] { return client_.GetSystemVariable(ctx, " p ", "v1", into()).err; },
       "/core.SystemVariableService/Get", key("v1"), " p "},
      {"delete", [&] { return client_.DeleteTaskManager(ctx, "", "t1", into()); },
       "/core.TaskManagerService/Delete", key("t1")},
      {"delete (command)", [&] { return client_.FindTableCommandById(ctx, "", "s1", into()); },
       "/core.TableSchemaService/FindCommandByID", key("s1")},
      {"update", [&] { return client_.UpdateTableSchema(ctx, "", "s1", in, into()); },
       "/core.TableSchemaService/Update", update("s1", inJson)},
      {"replace", [&] { return client_.ReplaceTableRecord(ctx, "", "r1", &in, into()); },
       "/core.TableRecordService/Replace", update("r1", inJson)},
      {"create", [&] { return client_.PostLatest(ctx, "", in, into()); },
       "/core.DataQueryService/PostLatest", create(inJson)},
      {"create-many", [&] { return client_.CreateManyUserBackup(ctx, "", in, into()); },
       "/core.UserService/CreateManyBackup", create(inJson)},
      {"delete-many", [&] { return client_.DeleteManyUserBackup(ctx, "", q, into()); },
       "/core.UserService/DeleteManyBackup", query(qJson)},
      // The special calls.
      {"current user", [&] { return client_.GetCurrentUserInfo(ctx, "p1", "user tok", into()); },
       "/core.UserService/GetCurrentUserInfo", "" /* token field left empty */, "p1", "user tok"},
      {"permission update", [&] { return client_.UserPermissionUpdate(ctx, "", "u", in, into()); },
       "/core.UserService/UserPermissionUpdate", create(inJson), "default", "u"},
      {"admin role", [&] { return client_.AdminRoleCheck(ctx, "", "Bearer x", into()); },
       "/core.RoleService/AdminRoleCheck", "", "default", "Bearer x"},
      {"warning filter", [&] { return client_.GetWarningFilterIDs(ctx, "", "w", into()); },
       "/core.TableDataService/GetWarningFilterIDs", "", "default", "w"},
      {"devices",
       [&] { return client_.QueryTableSchemaDeviceByDriverAndGroup(ctx, "", "", "g", into()); },
       "/core.TableSchemaService/QueryDeviceByDriverAndGroup",
       Wire<core::GetDeviceRequest>([](auto& m) { m.set_group("g"); })},
      {"table devices",
       [&] {
         return client_.QueryOnlyTableSchemaDeviceByDriverAndGroup(ctx, "", "d", "g", into());
       },
       "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
       Wire<core::GetDeviceRequest>([](auto& m) {
         m.set_driver("d");
         m.set_group("g");
       })},
      {"device", [&] { return client_.FindDevice(ctx, "", "d", "g", "", "dev", into()); },
       "/core.TableSchemaService/FindDevice", Wire<core::GetDataDeviceRequest>([](auto& m) {
         m.set_driver("d");
         m.set_group("g");
         m.set_id("dev");
       })},
      {"emulator", [&] { return client_.QueryEmulator(ctx, "", into()); },
       "/core.TableSchemaService/QueryEmulator", ""},
      {"tag", [&] { return client_.FindTagByID(ctx, "", "tb", "t1", into()).err; },
       "/core.TableDataService/FindTagByID", tableKey("tb", "t1")},
      {"command", [&] { return client_.FindTableDataCommandById(ctx, "", "tb", "c1", into()); },
       "/core.TableDataService/FindCommandByID", tableKey("tb", "c1")},
      // The local-algorithm records, whose variations are per method.
      {"local query", [&] { return client_.QueryLocalAlgorithm(ctx, "", q, into()); },
       "/algorithm.LocalAlgorithmService/Query", query(qJson)},
      {"local get", [&] { return client_.GetLocalAlgorithm(ctx, "", "a1", into()).err; },
       "/algorithm.LocalAlgorithmService/Get", key("a1")},
      {"local create", [&] { return client_.CreateLocalAlgorithm(ctx, "", in, into()); },
       "/algorithm.LocalAlgorithmService/Create", create(inJson)},
      {"local create-many", [&] { return client_.CreateManyLocalAlgorithm(ctx, "", in, into()); },
       "/algorithm.LocalAlgorithmService/CreateMany", create(inJson)},
  };
  for (const auto& c : cases) answer(c.path, reply(true, result, 5));

  for (const auto& c : cases) {
    size_t before = calls().size();
    Error err = c.call();
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    auto seen = calls();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().method, c.path) << c.name;
    EXPECT_EQ(seen.back().request, c.request) << c.name;
    Metadata want{{"authorization", c.token}, {"x-request-project", c.project}};
    EXPECT_EQ(SentMetadata(seen.back()), want) << c.name;
  }
  // Every call decoded the reply's result into its target.
  ASSERT_EQ(decoded.size(), std::size(cases));
  for (size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_EQ(decoded[i].Id, "r9") << cases[i].name;
    EXPECT_EQ(decoded[i].N, 7) << cases[i].name;
  }
  // One token fetch served every call that sent the service token.
  EXPECT_EQ(tokenFetches(), 1);
}

TEST_F(CoreCallsTest, CallsWithoutTargetAndTheirResults) {
  Context ctx = Background();
  const std::string result = R"({"id":"r9","n":7})";
  Rec in{"x", 1};
  answer("/core.UserService/Get", reply(true, result));
  answer("/core.DashboardService/Query", reply(true, result, 42));
  answer("/core.TableRecordService/Query", reply(true, "", -3));
  answer("/core.TableDataService/FindTagByID", reply(true, result));
  answer("/algorithm.LocalAlgorithmService/Delete", reply(true, result));
  answer("/algorithm.LocalAlgorithmService/Update", reply(true, result));
  answer("/algorithm.LocalAlgorithmService/Replace", reply(true, result));
  answer("/algorithm.LocalAlgorithmService/DeleteMany", reply(true, result, 4));
  answer("/algorithm.AlgorithmService/Run", reply(true, result));

  BytesResult got = client_.GetUser(ctx, "", "u1", nullptr);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.result, result);
  got = client_.FindTagByID(ctx, "", "tb", "t", nullptr);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.result, result);

  CountResult count = client_.QueryDashboard(ctx, "", nullptr, nullptr);
  ASSERT_FALSE(count.err) << count.err.Text();
  EXPECT_EQ(count.count, 42);
  // An empty result decodes nothing: the target stays as it was.
  Rec untouched{"keep", 1};
  count = client_.QueryTableRecord(ctx, "", nullptr, &untouched);
  ASSERT_FALSE(count.err) << count.err.Text();
  EXPECT_EQ(count.count, -3);
  EXPECT_EQ(untouched.Id, "keep");

  ASSERT_FALSE(client_.DeleteLocalAlgorithm(ctx, "", "a1"));
  ASSERT_FALSE(client_.UpdateLocalAlgorithm(ctx, "", "a1", in));
  ASSERT_FALSE(client_.ReplaceLocalAlgorithm(ctx, "", "a1", &in));
  count = client_.DeleteManyLocalAlgorithm(ctx, "", nullptr);
  ASSERT_FALSE(count.err) << count.err.Text();
  EXPECT_EQ(count.count, 4);

  // A run by id: the id is not checked, the data travels as JSON, the
  // result comes back as bytes.
  got = client_.AlgorithmRunById(ctx, "p", "", std::map<std::string, int>{{"x", 1}});
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.result, result);
  auto seen = calls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "/algorithm.AlgorithmService/Run");
  algorithm::ClientRunByIdRequest run;
  ASSERT_TRUE(run.ParseFromString(seen.back().request));
  EXPECT_EQ(run.id(), "");
  EXPECT_EQ(run.data(), R"({"x":1})");
  EXPECT_EQ(SentMetadata(seen.back()),
            (Metadata{{"authorization", kServiceToken}, {"x-request-project", "p"}}));
  std::vector<std::string> paths;
  for (auto& c : seen) paths.push_back(c.method);
  EXPECT_EQ(
      paths,
      (std::vector<std::string>{
          "/core.UserService/Get", "/core.TableDataService/FindTagByID",
          "/core.DashboardService/Query", "/core.TableRecordService/Query",
          "/algorithm.LocalAlgorithmService/Delete", "/algorithm.LocalAlgorithmService/Update",
          "/algorithm.LocalAlgorithmService/Replace", "/algorithm.LocalAlgorithmService/DeleteMany",
          "/algorithm.AlgorithmService/Run"}));
}

TEST_F(CoreCallsTest, ChecksEndTheCallBeforeAnythingIsSent) {
  Context ctx = Background();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  const std::string nan = "json: unsupported value: NaN";
  struct Case {
    const char* name;
    Error err;
    std::string text;
    bool plain = false;  // made without a recorded stack
  } cases[] = {
      {"user token", client_.GetCurrentUserInfo(ctx, "", "", nullptr), "token is empty"},
      {"permission token first", client_.UserPermissionUpdate(ctx, "", "", nullptr, nullptr),
       "token is empty"},
      {"permission payload", client_.UserPermissionUpdate(ctx, "", "t", nullptr, nullptr),
       "插入数据为空"},
      {"permission encoding", client_.UserPermissionUpdate(ctx, "", "t", bad, nullptr),
       "序列化插入数据错误: " + nan},
      {"admin token", client_.AdminRoleCheck(ctx, "", "", nullptr), "无Token认证信息"},
      {"warning token", client_.GetWarningFilterIDs(ctx, "", "", nullptr), "无Token认证信息"},
      {"devices group", client_.QueryTableSchemaDeviceByDriverAndGroup(ctx, "", "d", "", nullptr),
       "实例组ID为空"},
      {"table devices group",
       client_.QueryOnlyTableSchemaDeviceByDriverAndGroup(ctx, "", "d", "", nullptr),
       "实例组ID为空"},
      {"device both empty", client_.FindDevice(ctx, "", "d", "", "t", "", nullptr), "实例组ID为空"},
      {"device id", client_.FindDevice(ctx, "", "d", "g", "t", "", nullptr), "设备ID为空"},
      {"tag table", client_.FindTagByID(ctx, "", "", "", nullptr).err, "表为空"},
      {"tag id", client_.FindTagByID(ctx, "", "tb", "", nullptr).err, "设备id为空"},
      {"command table", client_.FindTableDataCommandById(ctx, "", "", "c", nullptr),
       "表或记录id为空"},
      {"command id", client_.FindTableDataCommandById(ctx, "", "tb", "", nullptr),
       "表或记录id为空"},
      {"core id", client_.GetUser(ctx, "", "", nullptr).err, "id为空"},
      {"core update id first", client_.UpdateBackup(ctx, "", "", nullptr, nullptr), "id为空"},
      {"core query encoding", client_.QueryApp(ctx, "", bad, nullptr),
       "序列化查询参数为空: " + nan},
      {"core update encoding", client_.UpdateUser(ctx, "", "u", bad, nullptr),
       "序列化更新数据为空: " + nan},
      {"core create encoding", client_.CreateDashboard(ctx, "", bad, nullptr),
       "序列化插入数据错误: " + nan},
      {"core delete-many encoding", client_.DeleteManyUserBackup(ctx, "", bad, nullptr),
       "序列化查询参数为空: " + nan},
      {"backup query encoding", client_.QueryBackup(ctx, "", bad, nullptr, nullptr),
       "序列化查询参数为空: " + nan},
      {"local id", client_.GetLocalAlgorithm(ctx, "", "", nullptr).err, "id为空", true},
      {"local delete id", client_.DeleteLocalAlgorithm(ctx, "", ""), "id为空"},
      {"local update payload", client_.UpdateLocalAlgorithm(ctx, "", "a", nullptr), "更新数据为空"},
      {"local query encoding", client_.QueryLocalAlgorithm(ctx, "", bad, nullptr),
       "序列化查询参数为空: " + nan},
      {"local delete-many encoding", client_.DeleteManyLocalAlgorithm(ctx, "", bad).err,
       "序列化查询参数错误: " + nan},
      // The encoder's own error, unchanged.
      {"local update encoding", client_.UpdateLocalAlgorithm(ctx, "", "a", bad), nan},
      {"local replace encoding", client_.ReplaceLocalAlgorithm(ctx, "", "a", bad), nan},
      {"local create encoding", client_.CreateLocalAlgorithm(ctx, "", bad, nullptr), nan},
      {"local create-many encoding", client_.CreateManyLocalAlgorithm(ctx, "", bad, nullptr), nan},
      // One plain message for a missing and an unencodable run payload.
      {"run absent", client_.AlgorithmRunById(ctx, "", "a", nullptr).err, "数据为空", true},
      {"run encoding", client_.AlgorithmRunById(ctx, "", "a", bad).err, "数据为空", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
    if (c.plain) {
      EXPECT_EQ(c.err.Full(), c.text) << c.name << ": a stack was recorded";
    }
  }
  // A check error made by errors::New records where it was made.
  Error withStack = client_.AdminRoleCheck(ctx, "", "", nullptr);
  EXPECT_NE(withStack.Full(), withStack.Text());
  EXPECT_TRUE(calls().empty());
}

TEST_F(CoreCallsTest, QueryBackupStoresTheCountOnlyOnSuccess) {
  Context ctx = Background();
  const std::string path = "/core.BackupService/Query";
  std::vector<Rec> records;
  int64_t count = -1;
  answer(path, reply(true, R"([{"id":"b1"},{"id":"b2"}])", 12));
  ASSERT_FALSE(
      client_.QueryBackup(ctx, "", std::map<std::string, int>{{"a", 1}}, &records, &count));
  EXPECT_EQ(count, 12);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Id, "b2");
  EXPECT_EQ(calls().back().request,
            Wire<api::QueryRequest>([](auto& m) { m.set_query(R"({"a":1})"); }));
  // No count location: the call still succeeds.
  ASSERT_FALSE(client_.QueryBackup(ctx, "", nullptr, nullptr, nullptr));

  api::Response refused = reply(false, "[]", 9);
  refused.set_info("拒绝");
  struct Case {
    const char* name;
    api::Response res;
    grpc::Status status;
    std::string text;
  } cases[] = {
      {"status false with a result", refused, grpc::Status::OK, "拒绝"},
      {"undecodable result", reply(true, R"({"id":1})", 9), grpc::Status::OK, "解析请求结果错误: "},
      {"call error", reply(true, "", 9), grpc::Status(grpc::StatusCode::INTERNAL, "boom"),
       "请求错误: rpc error: code = Internal desc = boom"},
      {"deadline", reply(true, "", 9), grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"),
       "执行超时"},
  };
  for (const auto& c : cases) {
    if (c.status.ok())
      answer(path, c.res);
    else
      srv_.SetFailure(path, c.status);
    count = -1;
    std::vector<Rec> target;
    Error err = client_.QueryBackup(ctx, "", nullptr, &target, &count);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().substr(0, c.text.size()), c.text) << c.name << ": " << err.Text();
    EXPECT_EQ(count, -1) << c.name;
  }
}

TEST_F(CoreCallsTest, GetTokenIsTheHoldersToken) {
  TextResult t = client_.GetToken();
  ASSERT_FALSE(t.err) << t.err.Text();
  EXPECT_EQ(t.text, kServiceToken);
  // Held while valid: no second fetch, and no call of its own.
  t = client_.GetToken();
  ASSERT_FALSE(t.err) << t.err.Text();
  EXPECT_EQ(t.text, kServiceToken);
  EXPECT_EQ(tokenFetches(), 1);
  EXPECT_TRUE(calls().empty());
}

TEST_F(CoreCallsTest, GetTokenGivesTheFetchError) {
  api::Response refused = reply(false, "");
  refused.set_code(401);
  refused.set_info("密钥错误");
  setToken(refused);
  TextResult t = client_.GetToken();
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.text, "");
  // A failed fetch is not kept: the holder fetches again and fails the same way.
  EXPECT_EQ(t.err.Text(), client_.AuthClient->Token().err.Text());
  EXPECT_EQ(tokenFetches(), 2);
}

TEST(CoreCallsUnreachable, WhichCallsObtainTheServiceClientFirst) {
  // A registry that cannot be read: the accessor fails.
  auto made = core::NewClient(config::Config{}, conn::NewRegistry(nullptr), nullptr, nullptr);
  ASSERT_FALSE(made.err);
  Client lost;
  lost.CoreClient = made.client;
  auto [stub, accessErr] = made.client->GetTableDataServiceClient();
  ASSERT_TRUE(accessErr);
  Context ctx = Background();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  // The table-data token call connects before it checks the token; the
  // role check does not.
  EXPECT_EQ(lost.GetWarningFilterIDs(ctx, "", "", nullptr).Text(), accessErr.Text());
  EXPECT_EQ(lost.AdminRoleCheck(ctx, "", "", nullptr).Text(), "无Token认证信息");
  EXPECT_EQ(lost.AdminRoleCheck(ctx, "", "t", nullptr).Text(), accessErr.Text());
  // The permission update encodes after connecting, a query before.
  EXPECT_EQ(lost.UserPermissionUpdate(ctx, "", "t", bad, nullptr).Text(), accessErr.Text());
  EXPECT_EQ(lost.QueryUser(ctx, "", bad, nullptr).Text(),
            "序列化查询参数为空: json: unsupported value: NaN");
  EXPECT_EQ(lost.QueryEmulator(ctx, "", nullptr).Text(), accessErr.Text());
  int64_t count = -1;
  EXPECT_EQ(lost.QueryBackup(ctx, "", nullptr, nullptr, &count).Text(), accessErr.Text());
  EXPECT_EQ(count, -1);
  made.cleanup();
}

}  // namespace
}  // namespace kestrune::apiclient
