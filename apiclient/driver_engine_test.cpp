// The driver and flow-engine facade against a recording gRPC server found
// through a real etcd registry: what each family member and each special
// call puts on the wire, the order of their checks, and how their replies
// and call errors are read.
#include <google/protobuf/empty.pb.h>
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
#include "errors/response_error.h"
#include "testing/facade_fixture.h"

namespace kestrune::apiclient {
namespace {

using testing::CreateBytes;
using testing::KeyBytes;
using testing::kWireData;
using testing::kWireNaN;
using testing::Metadata;
using testing::Parsed;
using testing::QueryBytes;
using testing::Reply;
using testing::SentMetadata;
using testing::UpdateBytes;
using testing::Wire;
using testing::WireForm;
using testing::WireOutcome;

// What a driver or flow-engine call sends besides gRPC's own entries.
Metadata md(const std::string& project) { return {{"x-request-project", project}}; }

// Small JSON record used both as the payload the calls encode and as the target their replies
// decode into; Rec{"x", 1} is expected to encode as {"id":"x","n":1}.
struct Rec {
  std::string Id;
  int N = 0;
};
// Binds Id to the key "id" and N to "n". Every expected request body in this file, such as
// {"id":"x","n":1}, depends on these keys and on id being written before n.
KESTRUNE_JSON(Rec, (Id, "id"), (N, "n"))

const std::string kNaN = "json: unsupported value: NaN";

// Every unary path of the driver and flow-engine services reached here.
std::vector<std::string> allPaths() {
  // Filled with exactly the paths the fixture's answer() stubs. EngineService's Run, Resume and
  // Fail are not in it, so tests that call them set their replies with srv_.SetReply or
  // srv_.SetFailure.
  std::vector<std::string> paths;
  // The five calls of the driver service itself, each under /driver.DriverService/.
  for (const char* rpc :
       {"BatchCommand", "ChangeCommand", "HttpProxy", "WriteTag", "BatchWriteTag"})
    paths.push_back(std::string("/driver.DriverService/") + rpc);
  // Five CRUD-style services times the eight method names below gives 40 paths. With the five
  // above, the list holds 45.
  for (const char* svc : {"/driver.DriverInstanceService/", "/driver.DriverEventCronService/",
                          "/driver.DriverInstructCronService/", "/engine.FlowJobCronService/",
                          "/engine.FlowLogCronService/"}) {
    // A service may be stubbed for a method name that no call here reaches; stubbing it is
    // harmless.
    for (const char* rpc :
         {"Query", "Get", "Delete", "Update", "Replace", "Create", "CreateMany", "DeleteMany"})
      paths.push_back(std::string(svc) + rpc);
  }
  // Returned by value, so each answer() call rebuilds the 45 paths.
  return paths;
}

// A Client holding only the driver and flow-engine clients, kept by env.
Client makeClient(testing::FacadeServices& env, const conn::RegistryPtr& registry) {
  // Only the two clients below are set; any other service client the Client holds stays
  // default-constructed.
  Client c;
  // Each client gets an empty config and the registry passed in; the two nullptr arguments are
  // passed as they stand. Adopt hands the client to env and returns what is stored, so env's
  // lifetime bounds the client's.
  c.DriverClient = env.Adopt(driver::NewClient(config::Config{}, registry, nullptr, nullptr));
  // The flow-engine client shares the same registry, so a registry that cannot be read breaks both
  // clients at once.
  c.FlowEngineClient = env.Adopt(engine::NewClient(config::Config{}, registry, nullptr, nullptr));
  return c;
}

// Fixture that starts the recording server and registry, builds a Client against them, and answers
// every CRUD path with a successful empty reply unless a test overrides it.
class DriverEngineCalls : public ::testing::Test {
 protected:
  // Order matters here: env_ must start before makeClient reads env_.Registry(), and the default
  // answer must be installed before any call is made.
  void SetUp() override {
    // ASSERT inside SetUp aborts the test, so no call runs against a server that failed to start.
    ASSERT_TRUE(env_.Start());
    client_ = makeClient(env_, env_.Registry());
    // Default reply: status true with an empty result. Calls that do not read the result succeed;
    // a test that needs a decodable result installs its own reply.
    answer(Reply(true, ""));
  }

  Client& client() { return client_; }
  // Replaces the reply on all 45 paths at once, so the last answer() wins for every CRUD call that
  // follows.
  void answer(const api::Response& res) { env_.Answer(allPaths(), res); }
  // All calls the recorder has seen, in order; an empty list proves nothing reached the server.
  std::vector<testing::RecordedCall> calls() { return env_.Calls(); }
  // The most recent recorded call; it holds the method path, the raw request bytes and the
  // metadata.
  testing::RecordedCall last() { return env_.Last(); }

  // Serves the "driver" and "flow-engine" names. It is declared before srv_ because srv_ is bound
  // from env_.Recorder(), and members are initialised in declaration order.
  testing::FacadeServices env_{{"driver", "flow-engine"}};
  // Reference into env_'s recorder. Tests use it to set a reply or a failure status on one path,
  // which overrides answer() for that path.
  testing::GrpcRecorder& srv_ = env_.Recorder();
  // Assigned in SetUp once env_ is running, not at construction.
  Client client_;
};

// Table-driven check of one member per method shape. Each case states its path, its exact request
// bytes, the project metadata, and whether the reply's result lands in target.
TEST_F(DriverEngineCalls, FamilyMembersSendWhatTheirRowSays) {
  // Result {"id":"r1","n":2} with count 7. The count is read only by the delete-many calls further
  // down.
  answer(Reply(true, R"({"id":"r1","n":2})", 7));
  // The caller's own metadata never travels; the project does.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // The payload each create, replace and update case encodes, giving data {"id":"x","n":1}.
  Rec rec{"x", 1};
  Rec target;
  // A nullptr filter is encoded as the JSON text null, so the expected QueryRequest carries query
  // "null" rather than an empty string.
  api::QueryRequest nullQuery;
  nullQuery.set_query("null");
  // Get and Delete send only the id, in a GetOrDeleteRequest.
  api::GetOrDeleteRequest byId;
  byId.set_id("i1");
  // Replace and Update share this message shape: the id next to the encoded record.
  api::UpdateRequest update;
  update.set_id("i1");
  update.set_data(R"({"id":"x","n":1})");
  api::CreateRequest create;
  create.set_data(R"({"id":"x","n":1})");
  // CreateMany of a one-element vector encodes as a JSON array, so the data is [{"id":"x","n":1}].
  api::CreateRequest createList;
  createList.set_data(R"([{"id":"x","n":1}])");

  // One row per call; call is run lazily inside the loop so that last() refers to that call.
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string path;
    // Compared byte for byte with the recorded request, so field order and encoding both matter.
    std::string request;  // the request message's bytes
    // Expected x-request-project value. An empty project argument turns into "default"; "p 2"
    // shows that other values, spaces included, are sent unchanged.
    std::string project;
    // False for calls that take no target or were given nullptr; those must leave target as it
    // was.
    bool decodes;  // the reply's result lands in target
  } cases[] = {
      {"query instances", [&] { return client().QueryDriverInstance(ctx, "p1", nullptr, &target); },
       "/driver.DriverInstanceService/Query", nullQuery.SerializeAsString(), "p1", true},
      {"delete instance", [&] { return client().DeleteDriverInstance(ctx, "", "i1", &target); },
       "/driver.DriverInstanceService/Delete", byId.SerializeAsString(), "default", true},
      {"replace instance",
       [&] { return client().ReplaceDriverInstance(ctx, "", "i1", &rec, &target); },
       "/driver.DriverInstanceService/Replace", update.SerializeAsString(), "default", true},
      {"create event cron",
       [&] { return client().CreateDriverEventCron(ctx, "p 2", &rec, &target); },
       "/driver.DriverEventCronService/Create", create.SerializeAsString(), "p 2", true},
      {"delete event cron", [&] { return client().DeleteDriverEventCron(ctx, "", "i1"); },
       "/driver.DriverEventCronService/Delete", byId.SerializeAsString(), "default", false},
      {"create many instruct crons",
       [&] {
         // A std::vector<Rec> payload, encoded as a JSON array.
         return client().CreateManyDriverInstructCron(ctx, "", std::vector<Rec>{rec}, &target);
       },
       "/driver.DriverInstructCronService/CreateMany", createList.SerializeAsString(), "default",
       true},
      {"replace instruct cron",
       [&] { return client().ReplaceDriverInstructCron(ctx, "", "i1", &rec); },
       "/driver.DriverInstructCronService/Replace", update.SerializeAsString(), "default", false},
      {"batch command", [&] { return client().BatchCommand(ctx, "", &rec, &target); },
       "/driver.DriverService/BatchCommand", create.SerializeAsString(), "default", true},
      {"update job cron", [&] { return client().UpdateFlowJobCron(ctx, "", "i1", &rec); },
       "/engine.FlowJobCronService/Update", update.SerializeAsString(), "default", false},
      {"query log crons", [&] { return client().QueryFlowLogCron(ctx, "", nullptr, &target); },
       "/engine.FlowLogCronService/Query", nullQuery.SerializeAsString(), "default", true},
      {"create log cron", [&] { return client().CreateFlowLogCron(ctx, "", &rec, nullptr); },
       "/engine.FlowLogCronService/Create", create.SerializeAsString(), "default", false},
  };
  // Runs each case in order against the same default reply installed above.
  for (const auto& c : cases) {
    // Reset before each call, so a call that should not decode is seen to leave "untouched" in
    // place.
    target = Rec{"untouched", 0};
    Error err = c.call();
    // ASSERT stops the test at the first failing case, since the later checks would read the wrong
    // recorded call.
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    auto got = last();
    EXPECT_EQ(got.method, c.path) << c.name;
    EXPECT_EQ(got.request, c.request) << c.name;
    // Only the project entry is expected: the x-mine entry on ctx does not travel with the call.
    EXPECT_EQ(SentMetadata(got), (Metadata{{"x-request-project", c.project}})) << c.name;
    // Decoding calls take Id "r1" from the reply's result {"id":"r1","n":2}.
    EXPECT_EQ(target.Id, c.decodes ? "r1" : "untouched") << c.name;
  }

  // Get calls return the result bytes, also without a target.
  BytesResult g = client().GetDriverInstructCron(ctx, "", "c1", nullptr);
  // With a nullptr target, Get still hands back the raw result bytes.
  ASSERT_FALSE(g.err) << g.err.Text();
  // The result string is returned unchanged, not re-encoded.
  EXPECT_EQ(g.result, R"({"id":"r1","n":2})");
  EXPECT_EQ(last().method, "/driver.DriverInstructCronService/Get");
  // Parsed decodes the recorded request bytes as the given message type.
  EXPECT_EQ(Parsed<api::GetOrDeleteRequest>(last()).id(), "c1");

  // Delete-many: an absent filter is sent as null, the reply's count returned.
  CountResult dm = client().DeleteManyDriverEventCron(ctx, "", nullptr);
  // A true status is needed for the count to be read.
  ASSERT_FALSE(dm.err) << dm.err.Text();
  // The count 7 comes from the third argument of the Reply installed at the start of this test.
  EXPECT_EQ(dm.count, 7);
  EXPECT_EQ(last().method, "/driver.DriverEventCronService/DeleteMany");
  // The absent filter is sent as the text null, as with Query.
  EXPECT_EQ(Parsed<api::QueryRequest>(last()).query(), "null");
  // std::map iterates keys in sorted order, so {"b":1,"a":2} is encoded as {"a":2,"b":1}, as the
  // next check expects.
  dm = client().DeleteManyFlowJobCron(ctx, "", std::map<std::string, int>{{"b", 1}, {"a", 2}});
  ASSERT_FALSE(dm.err);
  EXPECT_EQ(dm.count, 7);
  EXPECT_EQ(last().method, "/engine.FlowJobCronService/DeleteMany");
  EXPECT_EQ(Parsed<api::QueryRequest>(last()).query(), R"({"a":2,"b":1})");

  // A false status fails: no count, no bytes, nothing decoded.
  answer(Reply(false, R"({"id":"r1"})", 7));
  dm = client().DeleteManyDriverInstructCron(ctx, "", nullptr);
  // The failure is a ResponseError built from the reply envelope, not a transport error.
  EXPECT_NE(dm.err.As<errors::ResponseError>(), nullptr) << dm.err.Text();
  // The reply carries 7, yet the count stays 0 on failure.
  EXPECT_EQ(dm.count, 0);
  // Get with a target also fails on a false status.
  g = client().GetFlowLogCron(ctx, "", "c1", &target);
  EXPECT_TRUE(g.err);
  // The result bytes are withheld on failure.
  EXPECT_EQ(g.result, "");
}

// Each case's call runs while the array is being built. The single calls() check afterwards
// therefore shows that every check failed before anything reached the server.
TEST_F(DriverEngineCalls, ChecksEndTheCallBeforeAnythingIsSent) {
  Context ctx = Background();
  Rec rec{"x", 1};
  // NaN cannot be encoded as JSON, so any payload holding it fails with the kNaN encoder message.
  std::map<std::string, double> bad{{"x", std::nan("")}};
  // Write-tag records are checked through their Params; a NaN there fails the record's encoding.
  apiclient::DriverWriteTag badTag{.Params = json::Value(std::nan(""))};
  apiclient::DriverBatchWriteTag badBatch{.Params = json::Value(std::nan(""))};
  // Run and Resume variables holding NaN fail before sending.
  Variables badVars = std::map<std::string, json::Value>{{"x", json::Value(std::nan(""))}};
  // Holds the error already produced by the call, not a callable.
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"get, empty id", client().GetDriverInstance(ctx, "", "", nullptr).err, "id为空"},
      {"update, empty id and no data", client().UpdateDriverInstance(ctx, "", "", nullptr, nullptr),
       "id为空"},
      {"update, no data", client().UpdateDriverEventCron(ctx, "", "c1", nullptr), "更新数据为空"},
      {"create, no data", client().CreateFlowJobCron(ctx, "", nullptr, nullptr), "插入数据为空"},
      {"batch command, no data", client().BatchCommand(ctx, "", nullptr, nullptr), "插入数据为空"},
      {"query, bad filter", client().QueryDriverEventCron(ctx, "", bad, nullptr),
       "序列化查询参数错误: " + kNaN},
      {"delete many, bad filter", client().DeleteManyFlowLogCron(ctx, "", bad).err,
       "序列化查询参数错误: " + kNaN},
      {"update, bad data", client().UpdateDriverInstructCron(ctx, "", "c1", bad),
       "序列化更新数据错误: " + kNaN},
      {"create many, bad data", client().CreateManyFlowLogCron(ctx, "", bad, nullptr),
       "序列化插入数据错误: " + kNaN},
      {"change command, no data", client().ChangeCommand(ctx, "", "c1", nullptr, nullptr),
       "更新数据为空"},
      {"change command, bad data", client().ChangeCommand(ctx, "", "c1", bad, nullptr),
       "序列化更新数据错误: " + kNaN},
      {"write tag, no record", client().DriverWriteTag(ctx, "", nullptr, nullptr), "更新数据为空"},
      {"batch write tag, no record", client().DriverBatchWriteTag(ctx, "", nullptr, nullptr),
       "更新数据为空"},
      {"write tag, bad params", client().DriverWriteTag(ctx, "", &badTag, nullptr),
       "序列化更新数据错误: " + kNaN},
      {"batch write tag, bad params", client().DriverBatchWriteTag(ctx, "", &badBatch, nullptr),
       "序列化更新数据错误: " + kNaN},
      {"proxy, no data", client().HttpProxy(ctx, "", "t", "g", &rec, nullptr, nullptr),
       "序列化数据错误"},
      // The encoder's message is not kept for the headers.
      {"proxy, bad headers", client().HttpProxy(ctx, "", "t", "g", bad, &rec, nullptr),
       "headers序列化失败"},
      {"proxy, bad data", client().HttpProxy(ctx, "", "t", "g", nullptr, bad, nullptr),
       "序列化请求数据错误: " + kNaN},
      {"run, bad variables", client().Run(ctx, "", "cfg", "", badVars).err,
       "序列化变量错误: " + kNaN},
      {"resume, bad variables", client().Resume(ctx, "", "j", "e", badVars),
       "序列化变量错误: " + kNaN},
  };
  // Compares Text(), the message alone. Full(), checked just below, also carries where the error
  // was made.
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want) << c.name;
  // No case reached the server, whether it failed on an empty id, missing data or failed encoding.
  EXPECT_TRUE(calls().empty());
  // Check errors record where they were made.
  EXPECT_NE(client().GetDriverInstance(ctx, "", "", nullptr).err.Full(), "id为空");
}

// Uses a registry that cannot be read. Each check that still yields its own message must run
// before the service client is fetched; checks that run later yield the accessor's error instead.
TEST(DriverEngineUnreachable, WhichStepsComeBeforeTheServiceClient) {
  // A registry that cannot be read: every accessor fails.
  testing::FacadeServices none;
  // FacadeServices default-constructed with no services; NewRegistry(nullptr) gives a registry
  // every accessor fails on.
  Client c = makeClient(none, conn::NewRegistry(nullptr));
  // Fetched once to learn the accessor's error text, which later cases expect verbatim.
  auto [stub, accessErr] = c.DriverClient->GetDriverServiceClient();
  // Without this, the cases expecting the accessor error would compare against an empty text.
  ASSERT_TRUE(accessErr);
  Context ctx = Background();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  Variables badVars = std::map<std::string, json::Value>{{"x", json::Value(std::nan(""))}};
  Rec rec{"x", 1};
  // As in the reachable test, each call runs while the array is built.
  struct Case {
    const char* name;
    Error err;
    std::string want;  // empty: the accessor's error
  } cases[] = {
      // Key and payload checks, and the encoding of filters and variables,
      // come first ...
      {"get, empty id", c.GetDriverInstance(ctx, "", "", nullptr).err, "id为空"},
      {"update, no data", c.UpdateFlowJobCron(ctx, "", "c1", nullptr), "更新数据为空"},
      {"create, no data", c.CreateDriverInstance(ctx, "", nullptr, nullptr), "插入数据为空"},
      {"delete many, bad filter", c.DeleteManyDriverEventCron(ctx, "", bad).err,
       "序列化查询参数错误: " + kNaN},
      {"run, bad variables", c.Run(ctx, "", "cfg", "", badVars).err, "序列化变量错误: " + kNaN},
      {"resume, bad variables", c.Resume(ctx, "", "j", "e", badVars), "序列化变量错误: " + kNaN},
      // ... the data of updates and creates is encoded after connecting ...
      {"update, bad data", c.UpdateDriverEventCron(ctx, "", "c1", bad), ""},
      {"create, bad data", c.CreateFlowLogCron(ctx, "", bad, nullptr), ""},
      // ... and the driver service's own calls connect before any check.
      {"change command, no data", c.ChangeCommand(ctx, "", "c1", nullptr, nullptr), ""},
      {"write tag, no record", c.DriverWriteTag(ctx, "", nullptr, nullptr), ""},
      {"batch write tag, no record", c.DriverBatchWriteTag(ctx, "", nullptr, nullptr), ""},
      {"proxy, no data", c.HttpProxy(ctx, "", "t", "g", nullptr, nullptr, nullptr), ""},
      {"run", c.Run(ctx, "", "cfg", "", std::nullopt).err, ""},
      {"fail", c.Fail(ctx, "", "j", "e", "boom"), ""},
  };
  // An empty want means the accessor's error. Its text is expected for flow-engine calls as well
  // as driver calls, because both clients read the same failing registry.
  for (const auto& cs : cases) {
    // Under a reachable registry, "update, bad data" and "create, bad data" fail on encoding. Here
    // they fail on access, which shows their data is encoded only after connecting.
    EXPECT_EQ(cs.err.Text(), cs.want.empty() ? accessErr.Text() : cs.want) << cs.name;
  }
  // A Run whose accessor failed yields no response at all.
  EXPECT_FALSE(c.Run(ctx, "", "cfg", "", std::nullopt).response);
}

// Covers the driver service's own calls: ChangeCommand, the two tag writes, and how their replies
// are read.
TEST_F(DriverEngineCalls, DriverServiceSpecialCalls) {
  // Result {"id":"r1","n":2} lets decoding be checked.
  answer(Reply(true, R"({"id":"r1","n":2})"));
  Context ctx = Background();
  Rec target;

  // ChangeCommand sends an empty id as it is and decodes the reply's result.
  ASSERT_FALSE(client().ChangeCommand(ctx, "p1", "", Rec{"x", 1}, &target));
  // Unlike the Update family, which rejects an empty id, ChangeCommand passed "" through and the
  // call was sent.
  auto c = last();
  EXPECT_EQ(c.method, "/driver.DriverService/ChangeCommand");
  // ChangeCommand sends an UpdateRequest, the same message shape as Update and Replace.
  auto up = Parsed<api::UpdateRequest>(c);
  EXPECT_EQ(up.id(), "");
  EXPECT_EQ(up.data(), R"({"id":"x","n":1})");
  // The project "p1" is sent as given.
  EXPECT_EQ(SentMetadata(c), (Metadata{{"x-request-project", "p1"}}));
  EXPECT_EQ(target.Id, "r1");

  // The tag-write records write every key: texts never set as "", lists and
  // parameters never set as null.
  struct TagCase {
    // Label printed with a failing expectation.
    const char* name;
    std::function<Error()> call;
    // Expected method path and the exact JSON carried in the CreateRequest's data field.
    std::string path, data;
  } tags[] = {
      {"batch, nothing set",
       [&] {
         // A default record with no field set: texts encode as "", and both the id list and params
         // as null.
         apiclient::DriverBatchWriteTag empty;
         return client().DriverBatchWriteTag(ctx, "", &empty, nullptr);
       },
       "/driver.DriverService/BatchWriteTag",
       R"({"tableId":"","tableDataIds":null,"id":"","query":"","type":"","params":null})"},
      {"batch, all set",
       [&] {
         // Every field set; the keys still come out in the fixed order tableId, tableDataIds, id,
         // query, type, params.
         apiclient::DriverBatchWriteTag full{.TableId = "t1",
                                             .TableDataIds = std::vector<std::string>{"r1", "r2"},
                                             .ID = "tag",
                                             .Query = "q",
                                             .Type = "all",
                                             .Params = json::Value{{"v", 1}}};
         return client().DriverBatchWriteTag(ctx, "", &full, nullptr);
       },
       "/driver.DriverService/BatchWriteTag",
       R"({"tableId":"t1","tableDataIds":["r1","r2"],"id":"tag","query":"q","type":"all",)"
       R"("params":{"v":1}})"},
      {"batch, empty list",
       [&] {
         // An empty list set explicitly encodes as [], unlike the unset list, which gives null.
         apiclient::DriverBatchWriteTag b{.TableDataIds = std::vector<std::string>{}};
         return client().DriverBatchWriteTag(ctx, "", &b, nullptr);
       },
       "/driver.DriverService/BatchWriteTag",
       R"({"tableId":"","tableDataIds":[],"id":"","query":"","type":"","params":null})"},
      {"one, nothing set",
       [&] {
         // Single write-tag record: table, tableData, id and params, with params null when unset.
         apiclient::DriverWriteTag empty;
         return client().DriverWriteTag(ctx, "", &empty, nullptr);
       },
       "/driver.DriverService/WriteTag", R"({"table":"","tableData":"","id":"","params":null})"},
      {"one, all set",
       [&] {
         apiclient::DriverWriteTag w{
             .Table = "t1", .TableData = "r<1>", .ID = "tag", .Params = json::Value("on")};
         return client().DriverWriteTag(ctx, "", &w, nullptr);
       },
       "/driver.DriverService/WriteTag",
       R"({"table":"t1","tableData":"r\u003c1\u003e","id":"tag","params":"on"})"},
  };
  // Each tag call goes out with a nullptr target, so only the request is checked here.
  for (const auto& t : tags) {
    Error err = t.call();
    ASSERT_FALSE(err) << t.name << ": " << err.Text();
    EXPECT_EQ(last().method, t.path) << t.name;
    // Both tag calls wrap their record's JSON in a CreateRequest's data field.
    EXPECT_EQ(Parsed<api::CreateRequest>(last()).data(), t.data) << t.name;
    // The empty project becomes "default", as with the CRUD calls.
    EXPECT_EQ(SentMetadata(last()), (Metadata{{"x-request-project", "default"}})) << t.name;
  }
  // Their replies are read as a create call's: decoded, or the envelope's error.
  target = Rec{};
  // Only ID is set; the other fields take their defaults when encoded.
  apiclient::DriverWriteTag w{.ID = "tag"};
  // A true reply decodes its result into target, as a create call does.
  ASSERT_FALSE(client().DriverWriteTag(ctx, "", &w, &target));
  EXPECT_EQ(target.Id, "r1");
  // Status false with an empty result.
  answer(Reply(false, ""));
  Error e = client().DriverWriteTag(ctx, "", &w, nullptr);
  // The envelope's false status yields a ResponseError even though no target was given.
  EXPECT_NE(e.As<errors::ResponseError>(), nullptr) << e.Text();
  // True status, but a result "[1]" that cannot decode into a Rec.
  answer(Reply(true, "[1]"));
  // Here the tag record is ChangeCommand's update data, and target is the decode destination.
  e = client().ChangeCommand(ctx, "", "c1", &w, &target);
  // rfind with position 0 tests for a prefix: the error starts with the decode-failure text,
  // followed by the decoder's own message.
  EXPECT_EQ(e.Text().rfind("解析请求结果错误: ", 0), 0u) << e.Text();
}

// HttpProxy sends a ClientHttpProxyRequest that carries the project, type, group, encoded headers
// and encoded data, and decodes the reply's result.
TEST_F(DriverEngineCalls, HttpProxy) {
  // Result {"id":"r1","n":2} for target.
  answer(Reply(true, R"({"id":"r1","n":2})"));
  Rec target;
  // std::map orders "Content-Type" before "X-B", since 'C' sorts below 'X', so the encoded headers
  // begin with Content-Type.
  std::map<std::string, std::string> headers{{"X-B", "2"}, {"Content-Type", "json"}};
  // An empty project is "default" in the metadata and in the request alike;
  // absent headers are empty bytes.
  struct Case {
    // Empty here means the default project is expected in both places below.
    std::string projectId;
    // nullptr means headers are absent; the map is encoded as JSON.
    Payload headers;
    // wantHeaders "" for absent headers: empty bytes rather than the text null.
    std::string wantProject, wantHeaders;
  } cases[] = {
      {"", nullptr, "default", ""},
      {"p1", headers, "p1", R"({"Content-Type":"json","X-B":"2"})"},
  };
  // Both cases send data {"a":1}; only the project and headers vary.
  for (const auto& c : cases) {
    // Reset so each case proves its own decode.
    target = Rec{};
    Error err = client().HttpProxy(Background(), c.projectId, "modbus", "g1", c.headers,
                                   std::map<std::string, int>{{"a", 1}}, &target);
    ASSERT_FALSE(err) << err.Text();
    auto got = last();
    EXPECT_EQ(got.method, "/driver.DriverService/HttpProxy");
    EXPECT_EQ(SentMetadata(got), (Metadata{{"x-request-project", c.wantProject}}));
    // Unlike the CRUD calls, this request also carries the project in its body.
    auto req = Parsed<driver::ClientHttpProxyRequest>(got);
    // The body's projectid gets the same "default" substitution as the metadata.
    EXPECT_EQ(req.projectid(), c.wantProject);
    EXPECT_EQ(req.type(), "modbus");
    EXPECT_EQ(req.groupid(), "g1");
    // Absent headers give empty bytes; present ones give their sorted JSON.
    EXPECT_EQ(req.headers(), c.wantHeaders);
    EXPECT_EQ(req.data(), R"({"a":1})");
    EXPECT_EQ(target.Id, "r1");
  }
  // A present null is data: it is sent as null.
  const Rec* none = nullptr;
  // A typed null pointer counts as present data, unlike the nullptr literal, which means no data.
  ASSERT_FALSE(client().HttpProxy(Background(), "", "t", "g", nullptr, none, nullptr));
  // So the data field holds the text null.
  EXPECT_EQ(Parsed<driver::ClientHttpProxyRequest>(last()).data(), "null");
}

// Update on the instruct-cron service keeps the gRPC status text in its error, while the
// event-cron service's Update returns errors::deadLine() for the same deadline.
TEST_F(DriverEngineCalls, InstructCronUpdateKeepsTheDeadlineCause) {
  // Encodes as {"id":"x","n":1}, checked in the recorded request at the end.
  Rec rec{"x", 1};
  // The peer reports the deadline (status 4) ...
  grpc::Status slow(grpc::StatusCode::DEADLINE_EXCEEDED, "slow");
  // A failure set on a path makes the recorder answer that path with the status instead of a
  // reply.
  srv_.SetFailure("/driver.DriverInstructCronService/Update", slow);
  // Both services fail the same way, so the difference below comes from the client alone.
  srv_.SetFailure("/driver.DriverEventCronService/Update", slow);
  // The status code and description are kept, prefixed with the request-error text.
  EXPECT_EQ(client().UpdateDriverInstructCron(Background(), "", "c1", &rec).Text(),
            "请求错误: rpc error: code = DeadlineExceeded desc = slow");
  // The event-cron Update compares equal to the shared deadline error instead.
  EXPECT_TRUE(client().UpdateDriverEventCron(Background(), "", "c1", &rec) == errors::deadLine());
  // The event-cron call did reach the server before failing.
  EXPECT_EQ(last().method, "/driver.DriverEventCronService/Update");
  // ... or the caller's deadline passes.
  {
    // A zero timeout makes the context already expired when the call starts.
    auto [ctx, cancel] = WithTimeout(Background(), Duration(0));
    // The caller's expired deadline shows "context deadline exceeded" as the description in place
    // of the peer's.
    EXPECT_EQ(client().UpdateDriverInstructCron(ctx, "", "c1", &rec).Text(),
              "请求错误: rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    // Either source of the deadline gives the shared deadline error here.
    EXPECT_TRUE(client().UpdateDriverEventCron(ctx, "", "c1", &rec) == errors::deadLine());
    // Releases the timeout context.
    cancel();
  }
  // A status other than deadline, to show the same wrapping applies to other codes.
  srv_.SetFailure("/driver.DriverInstructCronService/Update",
                  grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  // The code name and description are kept under the same prefix.
  EXPECT_EQ(client().UpdateDriverInstructCron(Background(), "", "c1", &rec).Text(),
            "请求错误: rpc error: code = Unavailable desc = down");

  // Otherwise its reply is read as usual: a false status fails, a true one
  // succeeds without reading the result.
  srv_.SetReply("/driver.DriverInstructCronService/Update",
                Reply(false, "", 0).SerializeAsString());
  // A false status becomes a ResponseError, as for any other family member.
  Error e = client().UpdateDriverInstructCron(Background(), "p", "c1", &rec);
  EXPECT_NE(e.As<errors::ResponseError>(), nullptr) << e.Text();
  // A true status with a result that is not JSON.
  srv_.SetReply("/driver.DriverInstructCronService/Update",
                Reply(true, "not json").SerializeAsString());
  // Succeeds because Update never reads the result.
  ASSERT_FALSE(client().UpdateDriverInstructCron(Background(), "p", "c1", &rec));
  // Checks the request this last successful call sent.
  auto c = last();
  EXPECT_EQ(c.method, "/driver.DriverInstructCronService/Update");
  EXPECT_EQ(Parsed<api::UpdateRequest>(c).id(), "c1");
  EXPECT_EQ(Parsed<api::UpdateRequest>(c).data(), R"({"id":"x","n":1})");
  // Project "p" is kept as given.
  EXPECT_EQ(SentMetadata(c), (Metadata{{"x-request-project", "p"}}));
}

// Run, Resume and Fail on EngineService: their request bodies, their metadata, and how call errors
// are mapped.
TEST_F(DriverEngineCalls, FlowEngineRuns) {
  // Caller metadata that is expected not to travel.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // Reply for Run, carrying the job id that Run hands back in its response.
  engine::RunResponse job;
  job.set_job("job-1");
  // EngineService is outside allPaths, so its reply is set directly.
  srv_.SetReply("/engine.EngineService/Run", job.SerializeAsString());
  // Four bytes, including a zero byte, built with an explicit length so the literal is not cut
  // short at the zero; the check below shows element bytes pass through unchanged.
  const std::string element("el\0\xff", 4);
  // Keys b then a, encoded sorted as {"a":1,"b":"x"}.
  Variables vars = std::map<std::string, json::Value>{{"b", "x"}, {"a", 1}};

  // The project goes out unchanged, an empty one as empty.
  RunResult r = client().Run(ctx, "", "{flow}", element, vars);
  // Run returns a result holding an error and a response.
  ASSERT_FALSE(r.err) << r.err.Text();
  // On success the decoded RunResponse is present.
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->job(), "job-1");
  auto c = last();
  EXPECT_EQ(c.method, "/engine.EngineService/Run");
  // Unlike the CRUD calls, an empty project stays empty rather than becoming "default".
  EXPECT_EQ(SentMetadata(c), (Metadata{{"x-request-project", ""}}));
  auto run = Parsed<engine::RunRequest>(c);
  EXPECT_EQ(run.projectid(), "");
  EXPECT_EQ(run.config(), "{flow}");
  // All four bytes arrive intact.
  EXPECT_EQ(run.element(), element);
  EXPECT_EQ(run.variables(), R"({"a":1,"b":"x"})");

  // Absent variables are null, an empty map is {}.
  ASSERT_FALSE(client().Resume(ctx, "p1", "job-1", "el-2", std::nullopt));
  // Resume was called with project "p1" and std::nullopt variables.
  c = last();
  EXPECT_EQ(c.method, "/engine.EngineService/Resume");
  EXPECT_EQ(SentMetadata(c), (Metadata{{"x-request-project", "p1"}}));
  auto resume = Parsed<engine::ResumeRequest>(c);
  EXPECT_EQ(resume.projectid(), "p1");
  EXPECT_EQ(resume.jobid(), "job-1");
  EXPECT_EQ(resume.elementid(), "el-2");
  // Absent variables are sent as the text null.
  EXPECT_EQ(resume.variables(), "null");
  // An empty map is present, and encodes as {}.
  ASSERT_FALSE(client().Run(ctx, "p1", "", "", std::map<std::string, json::Value>{}).err);
  EXPECT_EQ(Parsed<engine::RunRequest>(last()).variables(), "{}");

  // Fail with an empty error message, which is still sent.
  ASSERT_FALSE(client().Fail(ctx, "", "job-1", "el-3", ""));
  c = last();
  EXPECT_EQ(c.method, "/engine.EngineService/Fail");
  // The empty project again stays empty.
  EXPECT_EQ(SentMetadata(c), (Metadata{{"x-request-project", ""}}));
  auto fail = Parsed<engine::FailRequest>(c);
  EXPECT_EQ(fail.projectid(), "");
  EXPECT_EQ(fail.jobid(), "job-1");
  EXPECT_EQ(fail.elementid(), "el-3");
  // The empty message is carried as is.
  EXPECT_EQ(fail.errormessage(), "");

  // Call errors: the time-out error when the deadline passed, otherwise
  // "流程执行错误" around the cause; a failed run gives no response.
  struct Case {
    // Status set on all three EngineService paths for the case.
    grpc::Status status;
    // Empty means the error must equal errors::deadLine().
    std::string want;  // empty: the time-out error
  } cases[] = {
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
       "流程执行错误: rpc error: code = Unavailable desc = down"},
      {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"), ""},
  };
  // The first case covers an ordinary failure, the second a peer deadline.
  for (const auto& cs : cases) {
    // All three calls fail alike within a case.
    for (const char* rpc : {"Run", "Resume", "Fail"})
      srv_.SetFailure(std::string("/engine.EngineService/") + rpc, cs.status);
    // Run is called with vars, so the call gets past the encoding check and reaches the server.
    RunResult failed = client().Run(ctx, "p", "cfg", "", vars);
    // A failed Run carries no response.
    EXPECT_FALSE(failed.response);
    // Errors from all three calls are checked the same way.
    std::vector<Error> errs = {failed.err, client().Resume(ctx, "p", "j", "e", vars),
                               client().Fail(ctx, "p", "j", "e", "boom")};
    for (const Error& e : errs) {
      // A DEADLINE_EXCEEDED status from the peer maps to the shared deadline error for all three
      // calls.
      if (cs.want.empty())
        EXPECT_TRUE(e == errors::deadLine()) << e.Text();
      else
        EXPECT_EQ(e.Text(), cs.want);
    }
  }
  // Context already expired at the call.
  auto [expired, cancel] = WithTimeout(Background(), Duration(0));
  RunResult late = client().Run(expired, "p", "cfg", "", vars);
  // An expired caller deadline also yields the shared deadline error.
  EXPECT_TRUE(late.err == errors::deadLine()) << late.err.Text();
  // And again no response.
  EXPECT_FALSE(late.response);
  // Releases the timeout context.
  cancel();
}

// One row per method of the driver service.
TEST_F(DriverEngineCalls, EveryDriverMethodHasItsRow) {
  // Carries x-mine so each row can show that only the project travels.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // Each row gives a name, a call adapter, the path, the expected request bytes, the result form,
  // a flag, the expected metadata and a bad-payload error text. The flag is true just where the
  // lambda hands t to the call.
  std::vector<testing::WireRow> rows = {
      // DriverService
      {"BatchCommand",
       [&](Payload p, Target t) -> WireOutcome { return client_.BatchCommand(ctx, "p1", p, t); },
       "/driver.DriverService/BatchCommand", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"ChangeCommand",
       [&](Payload p, Target t) -> WireOutcome {
         // ChangeCommand encodes its payload as update data, with id i1.
         return client_.ChangeCommand(ctx, "p1", "i1", p, t);
       },
       "/driver.DriverService/ChangeCommand", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"DriverWriteTag",
       [&](Payload, Target t) -> WireOutcome {
         // Tag rows ignore the given payload and send a fixed record, so their bad-payload text is
         // left empty.
         apiclient::DriverWriteTag w{.ID = "tag"};
         // Only ID is set, giving the expected body with "tag" and the defaults.
         return client_.DriverWriteTag(ctx, "p1", &w, t);
       },
       "/driver.DriverService/WriteTag",
       CreateBytes(R"({"table":"","tableData":"","id":"tag","params":null})"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"DriverBatchWriteTag",
       [&](Payload, Target t) -> WireOutcome {
         // The batch record's defaults give a null list and null params.
         apiclient::DriverBatchWriteTag w{.ID = "tag"};
         // Same project "p1" as the other rows.
         return client_.DriverBatchWriteTag(ctx, "p1", &w, t);
       },
       "/driver.DriverService/BatchWriteTag",
       CreateBytes(
           R"({"tableId":"","tableDataIds":null,"id":"tag","query":"","type":"","params":null})"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"HttpProxy",
       [&](Payload p, Target t) -> WireOutcome {
         // Headers are nullptr, so the expected message has no headers field set.
         return client_.HttpProxy(ctx, "p1", "modbus", "g1", nullptr, p, t);
       },
       "/driver.DriverService/HttpProxy", Wire<driver::ClientHttpProxyRequest>([](auto& m) {
         // The project is carried in the body as well as in the metadata.
         m.set_projectid("p1");
         m.set_type("modbus");
         m.set_groupid("g1");
         // Only the data field depends on the payload.
         m.set_data(kWireData);
       }),
       WireForm::Error, true, md("p1"), std::string("序列化请求数据错误: ") + kWireNaN},
      // DriverInstanceService
      {"QueryDriverInstance",
       [&](Payload p, Target t) -> WireOutcome {
         // The payload is the query filter.
         return client_.QueryDriverInstance(ctx, "p1", p, t);
       },
       "/driver.DriverInstanceService/Query", QueryBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetDriverInstance",
       [&](Payload p, Target t) -> WireOutcome {
         // Get takes no payload; its form is Bytes because it returns the result bytes.
         return client_.GetDriverInstance(ctx, "p1", "i1", t);
       },
       "/driver.DriverInstanceService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"DeleteDriverInstance",
       [&](Payload p, Target t) -> WireOutcome {
         // Delete on instances takes a target; the cron services' Delete rows do not.
         return client_.DeleteDriverInstance(ctx, "p1", "i1", t);
       },
       "/driver.DriverInstanceService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"UpdateDriverInstance",
       [&](Payload p, Target t) -> WireOutcome {
         // Update on instances decodes into t; the cron services' Update calls take no target.
         return client_.UpdateDriverInstance(ctx, "p1", "i1", p, t);
       },
       "/driver.DriverInstanceService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceDriverInstance",
       [&](Payload p, Target t) -> WireOutcome {
         // Replace sends the same UpdateRequest shape as Update.
         return client_.ReplaceDriverInstance(ctx, "p1", "i1", p, t);
       },
       "/driver.DriverInstanceService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"CreateDriverInstance",
       [&](Payload p, Target t) -> WireOutcome {
         // Create sends the payload as CreateRequest data.
         return client_.CreateDriverInstance(ctx, "p1", p, t);
       },
       "/driver.DriverInstanceService/Create", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      // DriverEventCronService
      {"QueryDriverEventCron",
       [&](Payload p, Target t) -> WireOutcome {
         // The filter payload becomes the QueryRequest's query.
         return client_.QueryDriverEventCron(ctx, "p1", p, t);
       },
       "/driver.DriverEventCronService/Query", QueryBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetDriverEventCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Returns the result bytes, as the other Get rows do.
         return client_.GetDriverEventCron(ctx, "p1", "i1", t);
       },
       "/driver.DriverEventCronService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"DeleteDriverEventCron",
       [&](Payload p, Target t) -> WireOutcome {
         // No target, so the row's flag is false.
         return client_.DeleteDriverEventCron(ctx, "p1", "i1");
       },
       "/driver.DriverEventCronService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       false,
       md("p1"),
       {}},
      {"UpdateDriverEventCron",
       [&](Payload p, Target t) -> WireOutcome {
         // The event-cron Update takes no target argument.
         return client_.UpdateDriverEventCron(ctx, "p1", "i1", p);
       },
       "/driver.DriverEventCronService/Update", UpdateBytes("i1", kWireData), WireForm::Error,
       false, md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceDriverEventCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Replace on the event-cron service likewise takes no target.
         return client_.ReplaceDriverEventCron(ctx, "p1", "i1", p);
       },
       "/driver.DriverEventCronService/Replace", UpdateBytes("i1", kWireData), WireForm::Error,
       false, md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"CreateDriverEventCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Create decodes into t.
         return client_.CreateDriverEventCron(ctx, "p1", p, t);
       },
       "/driver.DriverEventCronService/Create", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"CreateManyDriverEventCron",
       [&](Payload p, Target t) -> WireOutcome {
         // CreateMany uses the same CreateRequest shape as Create.
         return client_.CreateManyDriverEventCron(ctx, "p1", p, t);
       },
       "/driver.DriverEventCronService/CreateMany", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"DeleteManyDriverEventCron",
       [&](Payload p, Target t) -> WireOutcome {
         // DeleteMany returns a count, so its form is Count.
         return client_.DeleteManyDriverEventCron(ctx, "p1", p);
       },
       "/driver.DriverEventCronService/DeleteMany", QueryBytes(kWireData), WireForm::Count, false,
       md("p1"), std::string("序列化查询参数错误: ") + kWireNaN},
      // DriverInstructCronService
      {"QueryDriverInstructCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Same shape as the other Query rows.
         return client_.QueryDriverInstructCron(ctx, "p1", p, t);
       },
       "/driver.DriverInstructCronService/Query", QueryBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetDriverInstructCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Get on the instruct-cron service returns bytes.
         return client_.GetDriverInstructCron(ctx, "p1", "i1", t);
       },
       "/driver.DriverInstructCronService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"DeleteDriverInstructCron",
       [&](Payload p, Target t) -> WireOutcome {
         // No target; the flag is false.
         return client_.DeleteDriverInstructCron(ctx, "p1", "i1");
       },
       "/driver.DriverInstructCronService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       false,
       md("p1"),
       {}},
      {"UpdateDriverInstructCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Only the request shape is checked here; its error reading is covered by the deadline
         // test above.
         return client_.UpdateDriverInstructCron(ctx, "p1", "i1", p);
       },
       "/driver.DriverInstructCronService/Update", UpdateBytes("i1", kWireData), WireForm::Error,
       false, md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceDriverInstructCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Replace on the instruct-cron service takes no target.
         return client_.ReplaceDriverInstructCron(ctx, "p1", "i1", p);
       },
       "/driver.DriverInstructCronService/Replace", UpdateBytes("i1", kWireData), WireForm::Error,
       false, md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"CreateDriverInstructCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Create decodes into t.
         return client_.CreateDriverInstructCron(ctx, "p1", p, t);
       },
       "/driver.DriverInstructCronService/Create", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"CreateManyDriverInstructCron",
       [&](Payload p, Target t) -> WireOutcome {
         // CreateMany with the payload as data.
         return client_.CreateManyDriverInstructCron(ctx, "p1", p, t);
       },
       "/driver.DriverInstructCronService/CreateMany", CreateBytes(kWireData), WireForm::Error,
       true, md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"DeleteManyDriverInstructCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Count form, with the filter as query.
         return client_.DeleteManyDriverInstructCron(ctx, "p1", p);
       },
       "/driver.DriverInstructCronService/DeleteMany", QueryBytes(kWireData), WireForm::Count,
       false, md("p1"), std::string("序列化查询参数错误: ") + kWireNaN},
  };
  // Runs every row against the fixture's environment.
  testing::ExpectWireRows(env_, rows);
}

// One row per method of the flow-engine service.
TEST_F(DriverEngineCalls, EveryFlowEngineMethodHasItsRow) {
  // Caller metadata that must not travel.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // Encodes as {"a":1} in both Run and Resume.
  Variables vars = std::map<std::string, json::Value>{{"a", 1}};
  // Reply bytes that the Run row hands to the recorder.
  engine::RunResponse job;
  job.set_job("job-1");
  // The Run row adds two fields: the reply bytes to serve, and the result expected back, "job-1".
  std::vector<testing::WireRow> rows = {
      // EngineService
      {"Run",
       [&](Payload, Target) -> WireOutcome {
         // Payload and target are ignored; Run always sends its fixed arguments.
         RunResult r = client_.Run(ctx, "p1", "cfg", "el", vars);
         // Adapted to BytesResult, with the job id as the result, or "" when no response came
         // back.
         return BytesResult{r.response ? r.response->job() : "", r.err};
       },
       "/engine.EngineService/Run",
       Wire<engine::RunRequest>([](auto& m) {
         // Project, config, element and variables, field by field.
         m.set_projectid("p1");
         m.set_config("cfg");
         m.set_element("el");
         // The vars map encoded as JSON.
         m.set_variables(R"({"a":1})");
       }),
       WireForm::Bytes,
       false,
       md("p1"),
       {},
       job.SerializeAsString(),
       "job-1"},
      {"Resume",
       [&](Payload, Target) -> WireOutcome { return client_.Resume(ctx, "p1", "j1", "e1", vars); },
       "/engine.EngineService/Resume",
       Wire<engine::ResumeRequest>([](auto& m) {
         // Resume carries the project, job, element and variables.
         m.set_projectid("p1");
         m.set_jobid("j1");
         m.set_elementid("e1");
         m.set_variables(R"({"a":1})");
       }),
       WireForm::Error,
       false,
       md("p1"),
       {}},
      {"Fail",
       [&](Payload, Target) -> WireOutcome { return client_.Fail(ctx, "p1", "j1", "e1", "boom"); },
       "/engine.EngineService/Fail",
       Wire<engine::FailRequest>([](auto& m) {
         // Fail carries the error message in place of variables.
         m.set_projectid("p1");
         m.set_jobid("j1");
         m.set_elementid("e1");
         // The message "boom" is expected verbatim.
         m.set_errormessage("boom");
       }),
       WireForm::Error,
       false,
       md("p1"),
       {}},
      // FlowJobCronService
      {"QueryFlowJobCron",
       [&](Payload p, Target t) -> WireOutcome {
         // The FlowJobCron rows mirror the driver cron services' shapes.
         return client_.QueryFlowJobCron(ctx, "p1", p, t);
       },
       "/engine.FlowJobCronService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetFlowJobCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Get returns bytes.
         return client_.GetFlowJobCron(ctx, "p1", "i1", t);
       },
       "/engine.FlowJobCronService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"DeleteFlowJobCron",
       [&](Payload p, Target t) -> WireOutcome {
         // No target.
         return client_.DeleteFlowJobCron(ctx, "p1", "i1");
       },
       "/engine.FlowJobCronService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       false,
       md("p1"),
       {}},
      {"UpdateFlowJobCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Update takes no target.
         return client_.UpdateFlowJobCron(ctx, "p1", "i1", p);
       },
       "/engine.FlowJobCronService/Update", UpdateBytes("i1", kWireData), WireForm::Error, false,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceFlowJobCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Replace takes no target.
         return client_.ReplaceFlowJobCron(ctx, "p1", "i1", p);
       },
       "/engine.FlowJobCronService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, false,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"CreateFlowJobCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Create decodes into t.
         return client_.CreateFlowJobCron(ctx, "p1", p, t);
       },
       "/engine.FlowJobCronService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"CreateManyFlowJobCron",
       [&](Payload p, Target t) -> WireOutcome {
         // CreateMany, with the payload as data.
         return client_.CreateManyFlowJobCron(ctx, "p1", p, t);
       },
       "/engine.FlowJobCronService/CreateMany", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"DeleteManyFlowJobCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Count form.
         return client_.DeleteManyFlowJobCron(ctx, "p1", p);
       },
       "/engine.FlowJobCronService/DeleteMany", QueryBytes(kWireData), WireForm::Count, false,
       md("p1"), std::string("序列化查询参数错误: ") + kWireNaN},
      // FlowLogCronService
      {"QueryFlowLogCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Query with the filter payload.
         return client_.QueryFlowLogCron(ctx, "p1", p, t);
       },
       "/engine.FlowLogCronService/Query", QueryBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetFlowLogCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Get returns bytes.
         return client_.GetFlowLogCron(ctx, "p1", "i1", t);
       },
       "/engine.FlowLogCronService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"DeleteFlowLogCron",
       [&](Payload p, Target t) -> WireOutcome {
         // No target.
         return client_.DeleteFlowLogCron(ctx, "p1", "i1");
       },
       "/engine.FlowLogCronService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       false,
       md("p1"),
       {}},
      {"UpdateFlowLogCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Update takes no target.
         return client_.UpdateFlowLogCron(ctx, "p1", "i1", p);
       },
       "/engine.FlowLogCronService/Update", UpdateBytes("i1", kWireData), WireForm::Error, false,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"CreateFlowLogCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Create decodes into t.
         return client_.CreateFlowLogCron(ctx, "p1", p, t);
       },
       "/engine.FlowLogCronService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"CreateManyFlowLogCron",
       [&](Payload p, Target t) -> WireOutcome {
         // CreateMany decodes into t.
         return client_.CreateManyFlowLogCron(ctx, "p1", p, t);
       },
       "/engine.FlowLogCronService/CreateMany", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"DeleteManyFlowLogCron",
       [&](Payload p, Target t) -> WireOutcome {
         // Count form.
         return client_.DeleteManyFlowLogCron(ctx, "p1", p);
       },
       "/engine.FlowLogCronService/DeleteMany", QueryBytes(kWireData), WireForm::Count, false,
       md("p1"), std::string("序列化查询参数错误: ") + kWireNaN},
  };
  // Runs every flow-engine row against the environment.
  testing::ExpectWireRows(env_, rows);
}

}  // namespace
}  // namespace kestrune::apiclient
