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

using testing::CreateBytes;
using testing::KeyBytes;
using testing::kWireData;
using testing::kWireNaN;
using testing::Metadata;
using testing::QueryBytes;
using testing::SentMetadata;
using testing::UpdateBytes;
using testing::Wire;
using testing::WireForm;
using testing::WireOutcome;

// Checks the facade's core-service and algorithm record calls through real per-service clients
// that find a recording gRPC server in an etcd registry. A request credential adds the service
// token that a token holder fetches from the same server. SetUp builds both service clients with
// the holder's option and stage, gives the holder the core client it fetches through, and makes
// the holder the facade's AuthClient. The tests compare procedure paths, exact request bytes and
// the sent authorization and project metadata. They then cover replies without targets, the order
// and stack of input checks, QueryBackup's count out-parameter, token caching and which calls
// connect before checking. Rec is the JSON-mapped record used as payload and decode target.
struct Rec {
  std::string Id;
  int N = 0;
};
// Maps Id and N to the JSON keys id and n, so expected strings such as {"id":"r9","n":7} use the
// lower-case keys.
KESTRUNE_JSON(Rec, (Id, "id"), (N, "n"))

constexpr const char* kServiceToken = "svc-token";
// What a call sends: the project entry and the service token, or the
// caller's token in its place.
Metadata md(const std::string& project, const std::string& token = kServiceToken) {
  // The token argument replaces the service token for calls that send the caller's own token as
  // authorization.
  return {{"authorization", token}, {"x-request-project", project}};
}

api::Response reply(bool status, const std::string& result, int64_t count = 0) {
  // count defaults to 0, so only tests that check counts pass one.
  return testing::Reply(status, result, count);
}

// Fixture with core and algorithm clients sharing one token holder, all served by one recording
// server.
class CoreCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start());
    config::Config cfg;
    // The same config goes to ServiceToken and to both service clients.
    cfg.Type = config::KeyTypeProject;
    cfg.ProjectId = "tokens";
    cfg.AK = "ak";
    cfg.SK = "sk";
    cfg.Timeout = 30;
    // token carries the option and stage each service client is built with, and the holder that
    // GetToken reads; its fetch yields kServiceToken, as GetTokenIsTheHoldersToken checks.
    auto token = env_.ServiceToken(cfg, kServiceToken);
    client_.CoreClient =
        env_.Adopt(core::NewClient(cfg, env_.Registry(), token.option, token.stage));
    client_.AlgorithmClient =
        env_.Adopt(algorithm::NewClient(cfg, env_.Registry(), token.option, token.stage));
    // The holder fetches through the core client, so it is handed over only after CoreClient is
    // set.
    token.holder->SetClient(nullptr, client_.CoreClient);
    // GetToken goes through AuthClient, so it returns this holder's token.
    client_.AuthClient = token.holder;
  }

  // Overrides the reply to the holder's token fetch, letting a test make the fetch fail.
  void setToken(const api::Response& res) { env_.Answer(testing::kCoreTokenPath, res); }
  void answer(const std::string& path, const api::Response& res) { env_.Answer(path, res); }
  // Token fetches are not in this list: GetTokenIsTheHoldersToken finds it empty after a fetch,
  // and tokenFetches counts them instead.
  std::vector<testing::RecordedCall> calls() { return env_.Calls(); }
  int tokenFetches() { return env_.TokenFetches(); }

  // srv_ is declared after env_ because members initialise in declaration order and srv_ is taken
  // from env_.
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
  // Most calls pass an empty project and expect "default" in its place.
  std::string project = "default";
  // Calls that take a caller's token expect it here instead of the service token.
  std::string token = kServiceToken;  // the "authorization" sent
};

TEST_F(CoreCallsTest, EachCallReachesItsProcedureWithItsRequest) {
  // The caller's own metadata never travels: only the project, and the
  // service token unless the call carries the caller's token.
  Context ctx = WithOutgoingMetadata(Background(), {{"authorization", "mine"}, {"x-foo", "1"}});
  const std::string result = R"({"id":"r9","n":7})";
  Rec in{"a<b", 1};
  const std::string inJson = R"({"id":"a\u003cb","n":1})";
  // Inserted as b then a; std::map sorts the keys, so the encoding is {"a":1,"b":2}.
  std::map<std::string, int> q{{"b", 2}, {"a", 1}};
  const std::string qJson = R"({"a":1,"b":2})";
  // Each builder fills one request type and serialises it through Wire; the captured strings are
  // used while Wire runs, before the builder returns.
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
  // Each call gets a fresh Rec appended to decoded; the pointer is valid only until the next
  // emplace_back, which may reallocate, so it must be used within the one call that took it.
  auto into = [&decoded]() -> Rec* { return &decoded.emplace_back(); };

  // The get case passes the project " p " and expects it unchanged, so a non-empty project is sent
  // as given without trimming.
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
         // Both driver and group are set here, while the devices case passes an empty driver and
         // expects only group in the request.
         return client_.QueryOnlyTableSchemaDeviceByDriverAndGroup(ctx, "", "d", "g", into());
       },
       "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
       Wire<core::GetDeviceRequest>([](auto& m) {
         m.set_driver("d");
         m.set_group("g");
       })},
      {"device", [&] { return client_.FindDevice(ctx, "", "d", "g", "", "dev", into()); },
       "/core.TableSchemaService/FindDevice", Wire<core::GetDataDeviceRequest>([](auto& m) {
         // The table argument is empty, so only driver, group and id appear in the request.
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
  // All procedures get the same reply before any call, so every target decodes to r9 and 7.
  for (const auto& c : cases) answer(c.path, reply(true, result, 5));

  for (const auto& c : cases) {
    size_t before = calls().size();
    Error err = c.call();
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    auto seen = calls();
    // Exactly one new recorded call per case.
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().method, c.path) << c.name;
    EXPECT_EQ(seen.back().request, c.request) << c.name;
    Metadata want{{"authorization", c.token}, {"x-request-project", c.project}};
    // The sent metadata must equal these two entries; none of the caller's entries from ctx are
    // expected.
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
  // An empty result with a negative count, to show the count is passed on as received.
  answer("/core.TableRecordService/Query", reply(true, "", -3));
  answer("/core.TableDataService/FindTagByID", reply(true, result));
  answer("/algorithm.LocalAlgorithmService/Delete", reply(true, result));
  answer("/algorithm.LocalAlgorithmService/Update", reply(true, result));
  answer("/algorithm.LocalAlgorithmService/Replace", reply(true, result));
  answer("/algorithm.LocalAlgorithmService/DeleteMany", reply(true, result, 4));
  answer("/algorithm.AlgorithmService/Run", reply(true, result));

  // With a nullptr target nothing is decoded, but the raw result is still returned.
  BytesResult got = client_.GetUser(ctx, "", "u1", nullptr);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.result, result);
  got = client_.FindTagByID(ctx, "", "tb", "t", nullptr);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.result, result);

  // The count comes from the reply even when nothing is decoded.
  CountResult count = client_.QueryDashboard(ctx, "", nullptr, nullptr);
  ASSERT_FALSE(count.err) << count.err.Text();
  EXPECT_EQ(count.count, 42);
  // An empty result decodes nothing: the target stays as it was.
  Rec untouched{"keep", 1};
  count = client_.QueryTableRecord(ctx, "", nullptr, &untouched);
  ASSERT_FALSE(count.err) << count.err.Text();
  // -3 comes back unchanged.
  EXPECT_EQ(count.count, -3);
  EXPECT_EQ(untouched.Id, "keep");

  // These local-algorithm calls take no target and return only an error.
  ASSERT_FALSE(client_.DeleteLocalAlgorithm(ctx, "", "a1"));
  ASSERT_FALSE(client_.UpdateLocalAlgorithm(ctx, "", "a1", in));
  ASSERT_FALSE(client_.ReplaceLocalAlgorithm(ctx, "", "a1", &in));
  // DeleteManyLocalAlgorithm still reports the reply's count, 4.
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
  // The run request is parsed so its id and data can be checked field by field.
  ASSERT_TRUE(run.ParseFromString(seen.back().request));
  EXPECT_EQ(run.id(), "");
  EXPECT_EQ(run.data(), R"({"x":1})");
  // The run call sends the service token and the given project p.
  EXPECT_EQ(SentMetadata(seen.back()),
            (Metadata{{"authorization", kServiceToken}, {"x-request-project", "p"}}));
  // Calls are recorded in the order made; the exact list also shows that no other procedure was
  // called during these steps.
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
  // NaN cannot be encoded as JSON.
  std::map<std::string, double> bad{{"x", std::nan("")}};
  const std::string nan = "json: unsupported value: NaN";
  // Each case fails two or more checks where it can: UserPermissionUpdate with empty token and no
  // payload reports the token, and FindDevice with empty group and id reports the group, so each
  // method checks in that order.
  struct Case {
    const char* name;
    Error err;
    // The text is compared exactly, so prefixes differ per family: core and local delete-many use
    // different encoding prefixes, and local update, replace, create and create-many return the
    // encoder's text bare.
    std::string text;
    // For plain cases Full() must equal Text(), meaning no stack was recorded.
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
    // Only plain cases are checked for a missing stack; the others are not checked for one here.
    if (c.plain) {
      EXPECT_EQ(c.err.Full(), c.text) << c.name << ": a stack was recorded";
    }
  }
  // A check error made by errors::New records where it was made.
  Error withStack = client_.AdminRoleCheck(ctx, "", "", nullptr);
  EXPECT_NE(withStack.Full(), withStack.Text());
  // Every check stopped its call before anything reached the server.
  EXPECT_TRUE(calls().empty());
}

TEST_F(CoreCallsTest, QueryBackupStoresTheCountOnlyOnSuccess) {
  Context ctx = Background();
  const std::string path = "/core.BackupService/Query";
  std::vector<Rec> records;
  // -1 marks the count as untouched, so any write to it shows.
  int64_t count = -1;
  // Two records and count 12; the target is a vector because the result is an array.
  answer(path, reply(true, R"([{"id":"b1"},{"id":"b2"}])", 12));
  ASSERT_FALSE(
      client_.QueryBackup(ctx, "", std::map<std::string, int>{{"a", 1}}, &records, &count));
  EXPECT_EQ(count, 12);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Id, "b2");
  // The map payload is sent as the JSON query {"a":1}.
  EXPECT_EQ(calls().back().request,
            Wire<api::QueryRequest>([](auto& m) { m.set_query(R"({"a":1})"); }));
  // No count location: the call still succeeds.
  ASSERT_FALSE(client_.QueryBackup(ctx, "", nullptr, nullptr, nullptr));

  // A refusal that still carries a result and count 9, neither of which may be used.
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
  // The failing-status cases come last, so a set failure never needs to be undone before a reply
  // case.
  for (const auto& c : cases) {
    if (c.status.ok())
      answer(path, c.res);
    else
      srv_.SetFailure(path, c.status);
    // Reset before each call so a count left from an earlier case cannot hide a write.
    count = -1;
    std::vector<Rec> target;
    Error err = client_.QueryBackup(ctx, "", nullptr, &target, &count);
    ASSERT_TRUE(err) << c.name;
    // Only the expected start is compared; the decode error goes on with the decoder's own text.
    EXPECT_EQ(err.Text().substr(0, c.text.size()), c.text) << c.name << ": " << err.Text();
    // On each failure here (refusal, decode error, call error, time-out) the count stays -1,
    // although each reply carried 9.
    EXPECT_EQ(count, -1) << c.name;
  }
}

TEST_F(CoreCallsTest, GetTokenIsTheHoldersToken) {
  TextResult t = client_.GetToken();
  ASSERT_FALSE(t.err) << t.err.Text();
  // The holder's fetch returns kServiceToken, as set up by ServiceToken in SetUp.
  EXPECT_EQ(t.text, kServiceToken);
  // Held while valid: no second fetch, and no call of its own.
  t = client_.GetToken();
  ASSERT_FALSE(t.err) << t.err.Text();
  EXPECT_EQ(t.text, kServiceToken);
  // One fetch served both GetToken calls.
  EXPECT_EQ(tokenFetches(), 1);
  // The fetch is counted apart from calls(), and GetToken makes no call of its own.
  EXPECT_TRUE(calls().empty());
}

TEST_F(CoreCallsTest, GetTokenGivesTheFetchError) {
  api::Response refused = reply(false, "");
  // A refusal with code 401 and an info text, as the token procedure's reply.
  refused.set_code(401);
  refused.set_info("密钥错误");
  setToken(refused);
  TextResult t = client_.GetToken();
  ASSERT_TRUE(t.err);
  // On failure the token text is empty.
  EXPECT_EQ(t.text, "");
  // A failed fetch is not kept: the holder fetches again and fails the same way.
  EXPECT_EQ(t.err.Text(), client_.AuthClient->Token().err.Text());
  // The first GetToken and the Token() call each fetched.
  EXPECT_EQ(tokenFetches(), 2);
}

TEST(CoreCallsUnreachable, WhichCallsObtainTheServiceClientFirst) {
  // A registry that cannot be read: the accessor fails.
  auto made = core::NewClient(config::Config{}, conn::NewRegistry(nullptr), nullptr, nullptr);
  ASSERT_FALSE(made.err);
  Client lost;
  lost.CoreClient = made.client;
  // The expected error text comes from the accessor itself.
  auto [stub, accessErr] = made.client->GetTableDataServiceClient();
  ASSERT_TRUE(accessErr);
  Context ctx = Background();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  // The table-data token call connects before it checks the token; the
  // role check does not.
  EXPECT_EQ(lost.GetWarningFilterIDs(ctx, "", "", nullptr).Text(), accessErr.Text());
  EXPECT_EQ(lost.AdminRoleCheck(ctx, "", "", nullptr).Text(), "无Token认证信息");
  // With a token present the role check reaches the accessor and gets its error.
  EXPECT_EQ(lost.AdminRoleCheck(ctx, "", "t", nullptr).Text(), accessErr.Text());
  // The permission update encodes after connecting, a query before.
  EXPECT_EQ(lost.UserPermissionUpdate(ctx, "", "t", bad, nullptr).Text(), accessErr.Text());
  // QueryUser's encoding error appears although the service is unreachable.
  EXPECT_EQ(lost.QueryUser(ctx, "", bad, nullptr).Text(),
            "序列化查询参数为空: json: unsupported value: NaN");
  // QueryEmulator has no input to check, so the access error is all it can report.
  EXPECT_EQ(lost.QueryEmulator(ctx, "", nullptr).Text(), accessErr.Text());
  int64_t count = -1;
  EXPECT_EQ(lost.QueryBackup(ctx, "", nullptr, nullptr, &count).Text(), accessErr.Text());
  // QueryBackup leaves the count untouched when it cannot get the service client.
  EXPECT_EQ(count, -1);
  // Releases what NewClient returned for this client.
  made.cleanup();
}

// One row per record call of the core service.
TEST_F(CoreCallsTest, EveryCoreMethodHasItsRow) {
  // The caller's x-mine entry is absent from every expected metadata below.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // One device request serves both device queries: driver d and group g.
  const std::string device = Wire<core::GetDeviceRequest>([](auto& m) {
    m.set_driver("d");
    m.set_group("g");
  });
  // Table tb and id i1, expected by both FindTagByID and FindTableDataCommandById.
  const std::string tableKey = Wire<core::GetOrDeleteDataRequest>([](auto& m) {
    m.set_table("tb");
    m.set_id("i1");
  });
  // Rows without a payload end with {} for the encoding message; Count is the form for QueryLog,
  // QueryTableRecord, QueryMessage, QueryBackup and QueryDashboard, Bytes for the Get rows and
  // FindTagByID, and Error for the rest.
  std::vector<testing::WireRow> rows = {
      // UserService
      {"GetCurrentUserInfo", [&](Payload, Target t) -> WireOutcome { return client_.GetCurrentUserInfo(ctx, "p1", "user tok", t); },
       "/core.UserService/GetCurrentUserInfo", "", WireForm::Error, true, md("p1", "user tok"), {}},
      {"UserPermissionUpdate", [&](Payload p, Target t) -> WireOutcome { return client_.UserPermissionUpdate(ctx, "p1", "u", p, t); },
       "/core.UserService/UserPermissionUpdate", CreateBytes(kWireData), WireForm::Error, true, md("p1", "u"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"QueryUser", [&](Payload p, Target t) -> WireOutcome { return client_.QueryUser(ctx, "p1", p, t); },
       "/core.UserService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"QueryUserBackup", [&](Payload p, Target t) -> WireOutcome { return client_.QueryUserBackup(ctx, "p1", p, t); },
       "/core.UserService/QueryBackup", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"DeleteManyUserBackup", [&](Payload p, Target t) -> WireOutcome { return client_.DeleteManyUserBackup(ctx, "p1", p, t); },
       "/core.UserService/DeleteManyBackup", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"CreateManyUserBackup", [&](Payload p, Target t) -> WireOutcome { return client_.CreateManyUserBackup(ctx, "p1", p, t); },
       "/core.UserService/CreateManyBackup", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"GetUser", [&](Payload p, Target t) -> WireOutcome { return client_.GetUser(ctx, "p1", "i1", t); },
       "/core.UserService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      {"DeleteUser", [&](Payload p, Target t) -> WireOutcome { return client_.DeleteUser(ctx, "p1", "i1", t); },
       "/core.UserService/Delete", KeyBytes("i1"), WireForm::Error, true, md("p1"), {}},
      {"UpdateUser", [&](Payload p, Target t) -> WireOutcome { return client_.UpdateUser(ctx, "p1", "i1", p, t); },
       "/core.UserService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"ReplaceUser", [&](Payload p, Target t) -> WireOutcome { return client_.ReplaceUser(ctx, "p1", "i1", p, t); },
       "/core.UserService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"CreateUser", [&](Payload p, Target t) -> WireOutcome { return client_.CreateUser(ctx, "p1", p, t); },
       "/core.UserService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      // LogService
      {"CreateLog", [&](Payload p, Target t) -> WireOutcome { return client_.CreateLog(ctx, "p1", p, t); },
       "/core.LogService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"GetLog", [&](Payload p, Target t) -> WireOutcome { return client_.GetLog(ctx, "p1", "i1", t); },
       "/core.LogService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      {"QueryLog", [&](Payload p, Target t) -> WireOutcome { return client_.QueryLog(ctx, "p1", p, t); },
       "/core.LogService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      // TableSchemaService
      {"StatsQuery", [&](Payload p, Target t) -> WireOutcome { return client_.StatsQuery(ctx, "p1", p, t); },
       "/core.TableSchemaService/StatsQuery", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"QueryTableSchema", [&](Payload p, Target t) -> WireOutcome { return client_.QueryTableSchema(ctx, "p1", p, t); },
       "/core.TableSchemaService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"QueryTableSchemaDeviceByDriverAndGroup", [&](Payload, Target t) -> WireOutcome {
         // The device calls ignore the payload and take driver and group as arguments.
         return client_.QueryTableSchemaDeviceByDriverAndGroup(ctx, "p1", "d", "g", t);
       },
       "/core.TableSchemaService/QueryDeviceByDriverAndGroup", device, WireForm::Error, true, md("p1"), {}},
      {"QueryOnlyTableSchemaDeviceByDriverAndGroup", [&](Payload, Target t) -> WireOutcome {
         return client_.QueryOnlyTableSchemaDeviceByDriverAndGroup(ctx, "p1", "d", "g", t);
       },
       "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup", device, WireForm::Error, true, md("p1"), {}},
      {"FindDevice", [&](Payload, Target t) -> WireOutcome {
         return client_.FindDevice(ctx, "p1", "d", "g", "tb", "dev", t);
       },
       "/core.TableSchemaService/FindDevice", Wire<core::GetDataDeviceRequest>([](auto& m) {
         m.set_driver("d");
         m.set_group("g");
         m.set_table("tb");
         m.set_id("dev");
       }), WireForm::Error, true, md("p1"), {}},
      {"QueryEmulator", [&](Payload, Target t) -> WireOutcome { return client_.QueryEmulator(ctx, "p1", t); },
       "/core.TableSchemaService/QueryEmulator", "", WireForm::Error, true, md("p1"), {}},
      {"GetTableSchema", [&](Payload p, Target t) -> WireOutcome { return client_.GetTableSchema(ctx, "p1", "i1", t); },
       "/core.TableSchemaService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      {"DeleteTableSchema", [&](Payload p, Target t) -> WireOutcome { return client_.DeleteTableSchema(ctx, "p1", "i1", t); },
       "/core.TableSchemaService/Delete", KeyBytes("i1"), WireForm::Error, true, md("p1"), {}},
      {"UpdateTableSchema", [&](Payload p, Target t) -> WireOutcome { return client_.UpdateTableSchema(ctx, "p1", "i1", p, t); },
       "/core.TableSchemaService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"ReplaceTableSchema", [&](Payload p, Target t) -> WireOutcome { return client_.ReplaceTableSchema(ctx, "p1", "i1", p, t); },
       "/core.TableSchemaService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"CreateTableSchema", [&](Payload p, Target t) -> WireOutcome { return client_.CreateTableSchema(ctx, "p1", p, t); },
       "/core.TableSchemaService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"FindTableCommandById", [&](Payload p, Target t) -> WireOutcome { return client_.FindTableCommandById(ctx, "p1", "i1", t); },
       "/core.TableSchemaService/FindCommandByID", KeyBytes("i1"), WireForm::Error, true, md("p1"), {}},
      // TableRecordService
      {"QueryTableRecord", [&](Payload p, Target t) -> WireOutcome { return client_.QueryTableRecord(ctx, "p1", p, t); },
       "/core.TableRecordService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetTableRecord", [&](Payload p, Target t) -> WireOutcome { return client_.GetTableRecord(ctx, "p1", "i1", t); },
       "/core.TableRecordService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      {"DeleteTableRecord", [&](Payload p, Target t) -> WireOutcome { return client_.DeleteTableRecord(ctx, "p1", "i1", t); },
       "/core.TableRecordService/Delete", KeyBytes("i1"), WireForm::Error, true, md("p1"), {}},
      {"UpdateTableRecord", [&](Payload p, Target t) -> WireOutcome { return client_.UpdateTableRecord(ctx, "p1", "i1", p, t); },
       "/core.TableRecordService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"ReplaceTableRecord", [&](Payload p, Target t) -> WireOutcome { return client_.ReplaceTableRecord(ctx, "p1", "i1", p, t); },
       "/core.TableRecordService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"CreateTableRecord", [&](Payload p, Target t) -> WireOutcome { return client_.CreateTableRecord(ctx, "p1", p, t); },
       "/core.TableRecordService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      // MessageService
      {"CreateMessage", [&](Payload p, Target t) -> WireOutcome { return client_.CreateMessage(ctx, "p1", p, t); },
       "/core.MessageService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"QueryMessage", [&](Payload p, Target t) -> WireOutcome { return client_.QueryMessage(ctx, "p1", p, t); },
       "/core.MessageService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      // DataQueryService
      {"PostLatest", [&](Payload p, Target t) -> WireOutcome { return client_.PostLatest(ctx, "p1", p, t); },
       "/core.DataQueryService/PostLatest", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"GetQuery", [&](Payload p, Target t) -> WireOutcome { return client_.GetQuery(ctx, "p1", p, t); },
       "/core.DataQueryService/GetQuery", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"PostQuery", [&](Payload p, Target t) -> WireOutcome { return client_.PostQuery(ctx, "p1", p, t); },
       "/core.DataQueryService/PostQuery", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      // RoleService
      {"QueryRole", [&](Payload p, Target t) -> WireOutcome { return client_.QueryRole(ctx, "p1", p, t); },
       "/core.RoleService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"AdminRoleCheck", [&](Payload, Target t) -> WireOutcome { return client_.AdminRoleCheck(ctx, "p1", "Bearer x", t); },
       "/core.RoleService/AdminRoleCheck", "", WireForm::Error, true, md("p1", "Bearer x"), {}},
      {"GetRole", [&](Payload p, Target t) -> WireOutcome { return client_.GetRole(ctx, "p1", "i1", t); },
       "/core.RoleService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      // TableDataService
      {"GetWarningFilterIDs", [&](Payload, Target t) -> WireOutcome { return client_.GetWarningFilterIDs(ctx, "p1", "w", t); },
       "/core.TableDataService/GetWarningFilterIDs", "", WireForm::Error, true, md("p1", "w"), {}},
      {"FindTagByID", [&](Payload, Target t) -> WireOutcome { return client_.FindTagByID(ctx, "p1", "tb", "i1", t); },
       "/core.TableDataService/FindTagByID", tableKey, WireForm::Bytes, true, md("p1"), {}},
      {"FindTableDataCommandById", [&](Payload, Target t) -> WireOutcome {
         return client_.FindTableDataCommandById(ctx, "p1", "tb", "i1", t);
       },
       "/core.TableDataService/FindCommandByID", tableKey, WireForm::Error, true, md("p1"), {}},
      // CatalogService
      {"QueryCatalog", [&](Payload p, Target t) -> WireOutcome { return client_.QueryCatalog(ctx, "p1", p, t); },
       "/core.CatalogService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetCatalog", [&](Payload p, Target t) -> WireOutcome { return client_.GetCatalog(ctx, "p1", "i1", t); },
       "/core.CatalogService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      // DeptService
      {"QueryDept", [&](Payload p, Target t) -> WireOutcome { return client_.QueryDept(ctx, "p1", p, t); },
       "/core.DeptService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetDept", [&](Payload p, Target t) -> WireOutcome { return client_.GetDept(ctx, "p1", "i1", t); },
       "/core.DeptService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      // SettingService
      {"QuerySetting", [&](Payload p, Target t) -> WireOutcome { return client_.QuerySetting(ctx, "p1", p, t); },
       "/core.SettingService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      // AppService
      {"QueryApp", [&](Payload p, Target t) -> WireOutcome { return client_.QueryApp(ctx, "p1", p, t); },
       "/core.AppService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetApp", [&](Payload p, Target t) -> WireOutcome { return client_.GetApp(ctx, "p1", "i1", t); },
       "/core.AppService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      // SystemVariableService
      {"QuerySystemVariable", [&](Payload p, Target t) -> WireOutcome { return client_.QuerySystemVariable(ctx, "p1", p, t); },
       "/core.SystemVariableService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetSystemVariable", [&](Payload p, Target t) -> WireOutcome { return client_.GetSystemVariable(ctx, "p1", "i1", t); },
       "/core.SystemVariableService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      {"DeleteSystemVariable", [&](Payload p, Target t) -> WireOutcome { return client_.DeleteSystemVariable(ctx, "p1", "i1", t); },
       "/core.SystemVariableService/Delete", KeyBytes("i1"), WireForm::Error, true, md("p1"), {}},
      {"UpdateSystemVariable", [&](Payload p, Target t) -> WireOutcome { return client_.UpdateSystemVariable(ctx, "p1", "i1", p, t); },
       "/core.SystemVariableService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"ReplaceSystemVariable", [&](Payload p, Target t) -> WireOutcome { return client_.ReplaceSystemVariable(ctx, "p1", "i1", p, t); },
       "/core.SystemVariableService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"CreateSystemVariable", [&](Payload p, Target t) -> WireOutcome { return client_.CreateSystemVariable(ctx, "p1", p, t); },
       "/core.SystemVariableService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      // BackupService
      {"QueryBackup", [&](Payload p, Target t) -> WireOutcome {
         // QueryBackup returns only an Error and writes the count through a pointer, so the lambda
         // packs both into a CountResult for the Count form.
         int64_t n = 0;
         Error e = client_.QueryBackup(ctx, "p1", p, t, &n);
         return CountResult{n, e};
       },
       "/core.BackupService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetBackup", [&](Payload p, Target t) -> WireOutcome { return client_.GetBackup(ctx, "p1", "i1", t); },
       "/core.BackupService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      {"DeleteBackup", [&](Payload p, Target t) -> WireOutcome { return client_.DeleteBackup(ctx, "p1", "i1", t); },
       "/core.BackupService/Delete", KeyBytes("i1"), WireForm::Error, true, md("p1"), {}},
      {"UpdateBackup", [&](Payload p, Target t) -> WireOutcome { return client_.UpdateBackup(ctx, "p1", "i1", p, t); },
       "/core.BackupService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      // TaskManagerService
      {"QueryTaskManager", [&](Payload p, Target t) -> WireOutcome { return client_.QueryTaskManager(ctx, "p1", p, t); },
       "/core.TaskManagerService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetTaskManager", [&](Payload p, Target t) -> WireOutcome { return client_.GetTaskManager(ctx, "p1", "i1", t); },
       "/core.TaskManagerService/Get", KeyBytes("i1"), WireForm::Bytes, true, md("p1"), {}},
      {"DeleteTaskManager", [&](Payload p, Target t) -> WireOutcome { return client_.DeleteTaskManager(ctx, "p1", "i1", t); },
       "/core.TaskManagerService/Delete", KeyBytes("i1"), WireForm::Error, true, md("p1"), {}},
      {"UpdateTaskManager", [&](Payload p, Target t) -> WireOutcome { return client_.UpdateTaskManager(ctx, "p1", "i1", p, t); },
       "/core.TaskManagerService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"ReplaceTaskManager", [&](Payload p, Target t) -> WireOutcome { return client_.ReplaceTaskManager(ctx, "p1", "i1", p, t); },
       "/core.TaskManagerService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"), std::string("序列化更新数据为空: ") + kWireNaN},
      {"CreateTaskManager", [&](Payload p, Target t) -> WireOutcome { return client_.CreateTaskManager(ctx, "p1", p, t); },
       "/core.TaskManagerService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      // DashboardService
      {"CreateDashboard", [&](Payload p, Target t) -> WireOutcome { return client_.CreateDashboard(ctx, "p1", p, t); },
       "/core.DashboardService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"QueryDashboard", [&](Payload p, Target t) -> WireOutcome { return client_.QueryDashboard(ctx, "p1", p, t); },
       "/core.DashboardService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
  };
  // ExpectWireRows runs every row through the shared checks of env_.
  testing::ExpectWireRows(env_, rows);
}

// One row per method of the algorithm services.
TEST_F(CoreCallsTest, EveryAlgorithmMethodHasItsRow) {
  // The caller's x-mine entry is absent from the expected metadata.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // The flag is false in exactly the rows whose methods take no target: AlgorithmRunById and the
  // local Delete, Update, Replace and DeleteMany.
  std::vector<testing::WireRow> rows = {
      // AlgorithmService
      {"AlgorithmRunById",
       [&](Payload p, Target) -> WireOutcome {
         // The target is unused and the result comes back as bytes; its encoding message is the
         // plain data-empty text with no encoder detail.
         return client_.AlgorithmRunById(ctx, "p1", "i1", p);
       },
       "/algorithm.AlgorithmService/Run", Wire<algorithm::ClientRunByIdRequest>([](auto& m) {
         m.set_id("i1");
         m.set_data(kWireData);
       }),
       WireForm::Bytes, false, md("p1"), "数据为空"},
      // LocalAlgorithmService
      {"QueryLocalAlgorithm",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.QueryLocalAlgorithm(ctx, "p1", p, t);
       },
       "/algorithm.LocalAlgorithmService/Query", QueryBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetLocalAlgorithm",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.GetLocalAlgorithm(ctx, "p1", "i1", t);
       },
       "/algorithm.LocalAlgorithmService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"DeleteLocalAlgorithm",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.DeleteLocalAlgorithm(ctx, "p1", "i1");
       },
       "/algorithm.LocalAlgorithmService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       false,
       md("p1"),
       {}},
      {"UpdateLocalAlgorithm",
       [&](Payload p, Target t) -> WireOutcome {
         // Local update and replace expect kWireNaN alone as the encoding message, the encoder's
         // text with no prefix.
         return client_.UpdateLocalAlgorithm(ctx, "p1", "i1", p);
       },
       "/algorithm.LocalAlgorithmService/Update", UpdateBytes("i1", kWireData), WireForm::Error,
       false, md("p1"), kWireNaN},
      {"ReplaceLocalAlgorithm",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceLocalAlgorithm(ctx, "p1", "i1", p);
       },
       "/algorithm.LocalAlgorithmService/Replace", UpdateBytes("i1", kWireData), WireForm::Error,
       false, md("p1"), kWireNaN},
      {"CreateLocalAlgorithm",
       [&](Payload p, Target t) -> WireOutcome {
         // Local create and create-many also report the encoder's text bare, unlike the core
         // creates.
         return client_.CreateLocalAlgorithm(ctx, "p1", p, t);
       },
       "/algorithm.LocalAlgorithmService/Create", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), kWireNaN},
      {"CreateManyLocalAlgorithm",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.CreateManyLocalAlgorithm(ctx, "p1", p, t);
       },
       "/algorithm.LocalAlgorithmService/CreateMany", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), kWireNaN},
      {"DeleteManyLocalAlgorithm",
       [&](Payload p, Target t) -> WireOutcome {
         // Returns a count without taking a target; its encoding prefix differs from the core
         // delete-many's.
         return client_.DeleteManyLocalAlgorithm(ctx, "p1", p);
       },
       "/algorithm.LocalAlgorithmService/DeleteMany", QueryBytes(kWireData), WireForm::Count, false,
       md("p1"), std::string("序列化查询参数错误: ") + kWireNaN},
  };
  // ExpectWireRows runs every row through the shared checks of env_.
  testing::ExpectWireRows(env_, rows);
}

}  // namespace
}  // namespace kestrune::apiclient
