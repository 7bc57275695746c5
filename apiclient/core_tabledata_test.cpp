// The table-data calls of the facade against a recording gRPC server found
// through a real etcd registry: what each method puts on the wire, the
// order of its checks, and how the reply is read.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/core/client.h"
#include "errors/errors.h"
#include "errors/response_error.h"
#include "testing/facade_fixture.h"

namespace kestrune::apiclient {
namespace {

using testing::kWireData;
using testing::kWireNaN;
using testing::WireForm;
using testing::WireOutcome;

// Drives every table-data method of the facade Client against a recording gRPC server found
// through a real registry. It checks the exact request bytes, the project metadata, the order of
// each method's input checks and how replies fill the results. The small builders below serialise
// the message each procedure should receive, so a test compares bytes rather than parsed fields.
// The fixture starts the services, attaches a core client without a token option and answers every
// table-data procedure with one successful reply. Tests that need another reply overwrite it
// through Ok or the recorder. Row is the JSON-mapped record used both as payload and as decode
// target.
struct Row {
  std::string id;
  int n = 0;
};
// The expected JSON strings below, such as {"id":"x","n":1}, use the keys id and n given here and
// list id before n.
KESTRUNE_JSON(Row, (id, "id"), (n, "n"))

// The expected request bytes of each request kind.
std::string qd(const std::string& table, const std::string& query) {
  // Expected bytes for Query, QueryByDB, QueryByTableId, DeleteMany and DeleteManyByDB; query is
  // the JSON text the client should produce, such as "null" for an absent payload.
  core::QueryDataRequest m;
  m.set_table(table);
  m.set_query(query);
  return m.SerializeAsString();
}
std::string gd(const std::string& table, const std::string& id) {
  // Expected bytes for the single-record procedures Get, GetByDB, Delete and DeleteByDB, which
  // carry only table and id.
  core::GetOrDeleteDataRequest m;
  m.set_table(table);
  m.set_id(id);
  return m.SerializeAsString();
}
std::string ud(const std::string& table, const std::string& id, const std::string& data,
               bool closeRequire) {
  // Shared by Update, Replace and their ByDB forms; the ByDB methods take no closeRequire
  // argument, and the cases expect false for them.
  core::UpdateDataRequest m;
  m.set_table(table);
  m.set_id(id);
  m.set_data(data);
  m.set_closerequire(closeRequire);
  return m.SerializeAsString();
}
std::string mu(const std::string& table, const std::string& query, const std::string& data,
               bool closeRequire) {
  // Used only for UpdateMany and UpdateManyByDB; the ByDB form sends an empty query and its one
  // payload as data.
  core::MultiUpdateDataRequest m;
  m.set_table(table);
  m.set_query(query);
  m.set_data(data);
  m.set_closerequire(closeRequire);
  return m.SerializeAsString();
}
std::string cd(const std::string& table, const std::string& data, bool closeRequire) {
  // Used for single and many creates alike: data is a JSON object for one record and a JSON array,
  // such as [{"id":"x","n":1}], for many.
  core::CreateDataRequest m;
  m.set_table(table);
  m.set_data(data);
  m.set_closerequire(closeRequire);
  return m.SerializeAsString();
}
std::string cr(const std::string& data) {
  // FindTableDataDeptByDeptIDs reuses the generic api::CreateRequest and puts the JSON of its id
  // map in data.
  api::CreateRequest m;
  m.set_data(data);
  return m.SerializeAsString();
}

// An error with a recorded stack prints more in Full() than in Text(), so inequality is taken as
// the sign that a stack was kept.
bool hasStack(const Error& e) { return e.Full() != e.Text(); }

// The twenty procedures Ok answers; a procedure a test calls must be in this list to get the
// canned reply.
const char* const kRpcs[] = {"Query",
                             "QueryByTableId",
                             "Get",
                             "Delete",
                             "DeleteMany",
                             "Update",
                             "Replace",
                             "Create",
                             "CreateMany",
                             "UpdateMany",
                             "QueryByDB",
                             "GetByDB",
                             "DeleteByDB",
                             "DeleteManyByDB",
                             "UpdateByDB",
                             "ReplaceByDB",
                             "CreateByDB",
                             "CreateManyByDB",
                             "UpdateManyByDB",
                             "FindTableDataDeptByDeptIDs"};

// Fixture owning the started services, the recorder and a facade Client whose only service client
// is core.
class TableDataCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asserting here ends SetUp, so no test body runs against services that failed to start.
    ASSERT_TRUE(env_.Start());
    // The two nullptr arguments leave out the token option and stage that CoreCallsTest passes;
    // the metadata checked in this file is only the project entry.
    client_.CoreClient =
        env_.Adopt(core::NewClient(config::Config{}, env_.Registry(), nullptr, nullptr));
    // The default reply {"id":"r1","n":2} with count 7 is what RepliesAreReadIntoTheResult reads
    // before it changes anything.
    Ok(R"({"id":"r1","n":2})", 7);
  }
  void Ok(const std::string& result, int64_t count) {
    // Replaces the reply of every procedure in kRpcs at once, so a test can swap the result for
    // all methods with one call.
    for (const char* rpc : kRpcs)
      env_.Answer(std::string("/core.TableDataService/") + rpc,
                  testing::Reply(true, result, count));
  }

  // The calls of the table-data service (the health watch left out).
  std::vector<testing::RecordedCall> calls() {
    // Collects only service calls, so counts taken before and after a call are not disturbed by
    // other traffic on the recorder.
    std::vector<testing::RecordedCall> out;
    for (auto& c : srv_.Calls())
      if (c.method.rfind("/core.TableDataService/", 0) == 0) out.push_back(std::move(c));
    return out;
  }

  testing::FacadeServices env_{{"core"}};
  // Declared after env_ because members are initialised in declaration order and this reference is
  // taken from env_.
  testing::GrpcRecorder& srv_ = env_.Recorder();
  // Left default-constructed until SetUp assigns CoreClient.
  Client client_;
};

TEST_F(TableDataCalls, EveryMethodSendsItsRequest) {
  // Each case calls one method with project p1, then compares the newest recorded call's
  // procedure, request bytes and project entry.
  const Context ctx = Background();
  // Inserted as b then a; std::map keeps keys sorted, so the encoding is {"a":1,"b":2} as in qj,
  // whatever the insertion order.
  std::map<std::string, int> q{{"b", 2}, {"a", 1}};
  const std::string qj = R"({"a":1,"b":2})";
  Row r{"x", 1};
  const std::string rj = R"({"id":"x","n":1})";
  std::vector<Row> list{{"x", 1}};
  const std::string lj = R"([{"id":"x","n":1}])";
  // Mixed value types in one map; sorted keys give {"d1":"a","d2":1}, the data the first
  // FindTableDataDeptByDeptIDs case expects.
  const std::map<std::string, json::Value> ids{{"d2", 1}, {"d1", "a"}};
  const std::map<std::string, json::Value> noIds;
  // A null map pointer encodes as "null", while the empty map above encodes as "{}".
  const std::map<std::string, json::Value>* nullIds = nullptr;
  // One target shared by every case; the loop resets it before each call.
  Row target;

  // Lambdas return Error; for methods that return a result struct the lambda keeps only its err
  // member.
  struct Case {
    const char* path;
    std::function<Error()> call;
    std::string request;
  } cases[] = {
      {"Query", [&] { return client_.QueryTableData(ctx, "p1", "t", q, &target).err; },
       qd("t", qj)},
      {"QueryByDB",
       [&] { return client_.QueryTableDataByDB(ctx, "p1", "t", nullptr, &target).err; },
       qd("t", "null")},
      {"QueryByTableId",
       [&] { return client_.QueryTableDataByTableId(ctx, "p1", "tid", q, &target); },
       qd("tid", qj)},
      {"Get", [&] { return client_.GetTableData(ctx, "p1", "t", "r1", &target).err; },
       gd("t", "r1")},
      {"GetByDB", [&] { return client_.GetTableDataByDB(ctx, "p1", "t", "r1", nullptr).err; },
       gd("t", "r1")},
      {"Delete", [&] { return client_.DeleteTableData(ctx, "p1", "t", "r1", &target); },
       gd("t", "r1")},
      {"DeleteByDB", [&] { return client_.DeleteTableDataByDB(ctx, "p1", "t", "r1", &target); },
       gd("t", "r1")},
      {"DeleteMany", [&] { return client_.DeleteManyTableData(ctx, "p1", "t", q, &target); },
       qd("t", qj)},
      {"DeleteManyByDB",
       [&] { return client_.DeleteManyTableDataByDB(ctx, "p1", "t", nullptr, &target); },
       qd("t", "null")},
      {"Update", [&] { return client_.UpdateTableData(ctx, "p1", "t", "r1", true, r, &target); },
       ud("t", "r1", rj, true)},
      {"UpdateByDB", [&] { return client_.UpdateTableDataByDB(ctx, "p1", "t", "r1", r, &target); },
       ud("t", "r1", rj, false)},
      {"Replace", [&] { return client_.ReplaceTableData(ctx, "p1", "t", "r1", true, r, &target); },
       ud("t", "r1", rj, true)},
      {"ReplaceByDB",
       [&] { return client_.ReplaceTableDataByDB(ctx, "p1", "t", "r1", r, &target); },
       ud("t", "r1", rj, false)},
      {"Create", [&] { return client_.CreateTableData(ctx, "p1", "t", true, r, &target); },
       cd("t", rj, true)},
      {"CreateByDB", [&] { return client_.CreateTableDataByDB(ctx, "p1", "t", r, &target); },
       cd("t", rj, false)},
      {"CreateMany",
       [&] { return client_.CreateManyTableData(ctx, "p1", "t", false, list, &target); },
       cd("t", lj, false)},
      {"CreateManyByDB",
       [&] { return client_.CreateManyTableDataByDB(ctx, "p1", "t", list, &target); },
       cd("t", lj, false)},
      {"UpdateMany",
       [&] { return client_.UpdateManyTableData(ctx, "p1", "t", true, q, r, &target); },
       mu("t", qj, rj, true)},
      // Neither payload of a many-update is required: absent ones are null.
      {"UpdateMany",
       [&] {
         // Both query and data are nullptr, and the expected message holds "null" in each field
         // with closeRequire false.
         return client_.UpdateManyTableData(ctx, "p1", "t", false, nullptr, nullptr, &target);
       },
       mu("t", "null", "null", false)},
      {"UpdateManyByDB",
       [&] { return client_.UpdateManyTableDataByDB(ctx, "p1", "t", list, &target); },
       mu("t", "", lj, false)},
      {"FindTableDataDeptByDeptIDs",
       [&] { return client_.FindTableDataDeptByDeptIDs(ctx, "p1", &ids, &target); },
       cr(R"({"d1":"a","d2":1})")},
      {"FindTableDataDeptByDeptIDs",
       [&] { return client_.FindTableDataDeptByDeptIDs(ctx, "p1", &noIds, &target); }, cr("{}")},
      {"FindTableDataDeptByDeptIDs",
       [&] { return client_.FindTableDataDeptByDeptIDs(ctx, "p1", nullIds, &target); }, cr("null")},
  };
  for (const auto& c : cases) {
    target = Row{};
    // calls() accumulates over the whole test, so the count before the call lets the next check
    // demand exactly one new call.
    size_t before = calls().size();
    Error err = c.call();
    ASSERT_FALSE(err) << c.path << ": " << err.Text();
    auto got = calls();
    ASSERT_EQ(got.size(), before + 1) << c.path;
    EXPECT_EQ(got.back().method, std::string("/core.TableDataService/") + c.path);
    // Byte equality fails on any extra or missing field, not only on a wrong value.
    EXPECT_EQ(got.back().request, c.request) << c.path;
    auto md = got.back().metadata;
    // The project argument travels as the x-request-project metadata entry.
    auto it = md.find("x-request-project");
    ASSERT_NE(it, md.end()) << c.path;
    EXPECT_EQ(it->second, "p1");
  }
  // Empty project: "default".
  ASSERT_FALSE(client_.QueryTableData(ctx, "", "t", nullptr, nullptr).err);
  EXPECT_EQ(calls().back().metadata.find("x-request-project")->second, "default");
}

// Each case gives inputs that fail two or more checks, and the expected text shows which check the
// method runs first: Update with empty table, id and data reports the table, while Replace with
// the same inputs reports the data.
TEST_F(TableDataCalls, ChecksComeInEachMethodsOrder) {
  const Context ctx = Background();
  Row r{"x", 1};
  // NaN cannot be encoded as JSON, so any payload holding it fails encoding with the text in nan.
  std::map<std::string, double> bad{{"x", std::nan("")}};
  const std::string nan = "json: unsupported value: NaN";
  // The calls run while the array is initialised, before the loop; the loop only compares the
  // stored errors.
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"update: table first", client_.UpdateTableData(ctx, "", "", "", true, nullptr, nullptr),
       "表为空"},
      {"replace: data first", client_.ReplaceTableData(ctx, "", "", "", true, nullptr, nullptr),
       "更新数据为空"},
      {"update: data before id", client_.UpdateTableData(ctx, "", "t", "", true, nullptr, nullptr),
       "更新数据为空"},
      {"update by db: data before id",
       client_.UpdateTableDataByDB(ctx, "", "t", "", nullptr, nullptr), "更新数据为空"},
      {"replace: table before id", client_.ReplaceTableData(ctx, "", "", "", false, r, nullptr),
       "表为空"},
      {"replace: id", client_.ReplaceTableDataByDB(ctx, "", "t", "", r, nullptr), "id为空"},
      {"update: encoding", client_.UpdateTableData(ctx, "", "t", "r1", false, bad, nullptr),
       "序列化更新数据为空: " + nan},
      {"delete many: encoding first", client_.DeleteManyTableData(ctx, "", "", bad, nullptr),
       "序列化查询参数为空: " + nan},
      {"delete many: table", client_.DeleteManyTableDataByDB(ctx, "", "", nullptr, nullptr),
       "表为空"},
      {"query: table first", client_.QueryTableData(ctx, "", "", bad, nullptr).err, "表为空"},
      {"query: encoding", client_.QueryTableDataByDB(ctx, "", "t", bad, nullptr).err,
       "序列化查询参数为空: " + nan},
      {"query by table id", client_.QueryTableDataByTableId(ctx, "", "", nullptr, nullptr),
       "记录id为空"},
      {"get: table", client_.GetTableData(ctx, "", "", "", nullptr).err, "表为空"},
      {"get: id", client_.GetTableDataByDB(ctx, "", "t", "", nullptr).err, "id为空"},
      {"delete: id", client_.DeleteTableData(ctx, "", "t", "", nullptr), "id为空"},
      {"create: table first", client_.CreateTableData(ctx, "", "", true, nullptr, nullptr),
       "表为空"},
      {"create: data", client_.CreateManyTableDataByDB(ctx, "", "t", nullptr, nullptr),
       "插入数据为空"},
      {"create: encoding", client_.CreateManyTableData(ctx, "", "t", true, bad, nullptr),
       "序列化插入数据错误: " + nan},
      {"update many: query first",
       client_.UpdateManyTableData(ctx, "", "", true, bad, nullptr, nullptr),
       "序列化查询参数为空: " + nan},
      {"update many: table", client_.UpdateManyTableData(ctx, "", "", true, nullptr, r, nullptr),
       "表为空"},
      {"update many: data", client_.UpdateManyTableData(ctx, "", "t", true, nullptr, bad, nullptr),
       "序列化更新数据为空: " + nan},
      {"update many by db: table", client_.UpdateManyTableDataByDB(ctx, "", "", r, nullptr),
       "表为空"},
      {"update many by db: data", client_.UpdateManyTableDataByDB(ctx, "", "t", bad, nullptr),
       "序列化更新数据为空: " + nan},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want) << c.name;
    // Every check error in this table must carry a recorded stack.
    EXPECT_TRUE(hasStack(c.err)) << c.name;
  }
  // No case reached the server: each method stopped at its check.
  EXPECT_TRUE(calls().empty());

  // Where the service client comes before the encoding, an unreachable
  // service is reported first.
  auto made = core::NewClient(config::Config{}, conn::NewRegistry(nullptr), nullptr, nullptr);
  ASSERT_FALSE(made.err);
  Client down;
  down.CoreClient = made.client;
  // The expected text is taken from the accessor itself rather than written out.
  auto [stub, accessErr] = made.client->GetTableDataServiceClient();
  ASSERT_TRUE(accessErr);
  const std::string unreachable = accessErr.Text();
  std::map<std::string, json::Value> badIds{{"x", json::Value(std::nan(""))}};
  // Table t is valid and the payload is unencodable, yet the access error wins, so QueryTableData
  // gets the service client before it encodes.
  EXPECT_EQ(down.QueryTableData(ctx, "", "t", bad, nullptr).err.Text(), unreachable);
  // Same order for the department lookup: the NaN in the id map is never encoded.
  EXPECT_EQ(down.FindTableDataDeptByDeptIDs(ctx, "", &badIds, nullptr).Text(), unreachable);
  // UpdateManyTableData also connects before encoding its data.
  EXPECT_EQ(down.UpdateManyTableData(ctx, "", "t", true, nullptr, bad, nullptr).Text(),
            unreachable);
  // DeleteManyTableData encodes first: its encoding error appears although the service cannot be
  // reached.
  EXPECT_EQ(down.DeleteManyTableData(ctx, "", "t", bad, nullptr).Text(),
            "序列化查询参数为空: " + nan);
  // Releases what NewClient returned for this client.
  made.cleanup();
}

TEST_F(TableDataCalls, RepliesAreReadIntoTheResult) {
  const Context ctx = Background();
  Row target;
  // Uses the fixture's default reply: count 7 and record r1 decoded into target.
  CountResult q = client_.QueryTableData(ctx, "", "t", nullptr, &target);
  ASSERT_FALSE(q.err) << q.err.Text();
  EXPECT_EQ(q.count, 7);
  EXPECT_EQ(target.id, "r1");

  // The result bytes exactly as received, decoded or not.
  BytesResult g = client_.GetTableData(ctx, "", "t", "r1", &target);
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.result, R"({"id":"r1","n":2})");
  // With a nullptr target nothing is decoded, but the bytes are still returned.
  g = client_.GetTableDataByDB(ctx, "", "t", "r1", nullptr);
  EXPECT_EQ(g.result, R"({"id":"r1","n":2})");

  // A result that does not fit the target.
  Ok(R"({"id":5})", 7);
  q = client_.QueryTableDataByDB(ctx, "", "t", nullptr, &target);
  // The reply carried count 7, but a decode failure reports 0.
  EXPECT_EQ(q.count, 0);
  // rfind(..., 0) == 0 checks only that the text starts with the decode prefix; the rest is the
  // decoder's message.
  EXPECT_EQ(q.err.Text().rfind("解析请求结果错误: ", 0), 0u) << q.err.Text();
  // Without a target nothing is decoded and the call succeeds.
  EXPECT_FALSE(client_.DeleteTableData(ctx, "", "t", "r1", nullptr));

  // A refusal: count 0, no bytes, nothing decoded.
  api::Response no;
  // A refused reply that still carries a result and a count, to show that neither is used.
  no.set_status(false);
  no.set_code(100030002);
  no.set_info("表不存在");
  no.set_result(R"({"id":"other"})");
  no.set_count(3);
  // Only Query and Get are overridden; the other procedures keep the Ok reply.
  srv_.SetReply("/core.TableDataService/Query", no.SerializeAsString());
  srv_.SetReply("/core.TableDataService/Get", no.SerializeAsString());
  target = Row{};
  q = client_.QueryTableData(ctx, "", "t", nullptr, &target);
  // Count 0 although the reply said 3.
  EXPECT_EQ(q.count, 0);
  // The refusal surfaces as an errors::ResponseError whose Code is the reply's code.
  ASSERT_NE(q.err.As<errors::ResponseError>(), nullptr) << q.err.Text();
  EXPECT_EQ(q.err.As<errors::ResponseError>()->Code, 100030002);
  g = client_.GetTableData(ctx, "", "t", "r1", &target);
  EXPECT_TRUE(g.err);
  // No result bytes and no decoding: target keeps the empty id it was reset to, not "other".
  EXPECT_EQ(g.result, "");
  EXPECT_EQ(target.id, "");

  // The peer's deadline status is the time-out error; another failure is
  // "请求错误: <cause>".
  srv_.SetFailure("/core.TableDataService/Update",
                  grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"));
  srv_.SetFailure("/core.TableDataService/Create",
                  grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  Row r{"x", 1};
  // DEADLINE_EXCEEDED becomes the fixed time-out text, without the status message "late".
  EXPECT_EQ(client_.UpdateTableData(ctx, "", "t", "r1", false, r, nullptr).Text(), "执行超时");
  // Any other status gets the request-error prefix followed by "rpc error: code = Internal desc =
  // boom".
  EXPECT_EQ(client_.CreateTableData(ctx, "", "t", false, r, nullptr).Text(),
            "请求错误: rpc error: code = Internal desc = boom");
}

// One row per method of the table-data service: besides the procedure and
// the request, the form of each result, where the reply's result lands and
// each payload's encoding message.
TEST_F(TableDataCalls, EveryMethodHasItsRow) {
  // The context carries its own x-mine entry, and md lists only x-request-project as the metadata
  // each row expects.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  const testing::Metadata md{{"x-request-project", "p1"}};
  // Each row gives the method name, a call taking the checker's payload and target, the procedure,
  // the request bytes for kWireData, the result form, a flag that is true in every row here, the
  // expected metadata and, where the method encodes a payload, the message for an unencodable one.
  std::vector<testing::WireRow> rows = {
      {"QueryTableData",
       [&](Payload p, Target t) -> WireOutcome {
         // Query and QueryByDB return counts (WireForm::Count), Get and GetByDB return bytes, and
         // the rest return only an error.
         return client_.QueryTableData(ctx, "p1", "t", p, t);
       },
       "/core.TableDataService/Query", qd("t", kWireData), WireForm::Count, true, md,
       std::string("序列化查询参数为空: ") + kWireNaN},
      {"QueryTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.QueryTableDataByDB(ctx, "p1", "t", p, t);
       },
       "/core.TableDataService/QueryByDB", qd("t", kWireData), WireForm::Count, true, md,
       std::string("序列化查询参数为空: ") + kWireNaN},
      {"QueryTableDataByTableId",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.QueryTableDataByTableId(ctx, "p1", "tid", p, t);
       },
       "/core.TableDataService/QueryByTableId", qd("tid", kWireData), WireForm::Error, true, md,
       std::string("序列化查询参数为空: ") + kWireNaN},
      {"GetTableData",
       [&](Payload p, Target t) -> WireOutcome {
         // Get, GetByDB, Delete and DeleteByDB ignore the payload, so their rows end without an
         // encoding message.
         return client_.GetTableData(ctx, "p1", "t", "i1", t);
       },
       "/core.TableDataService/Get", gd("t", "i1"), WireForm::Bytes, true, md},
      {"GetTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.GetTableDataByDB(ctx, "p1", "t", "i1", t);
       },
       "/core.TableDataService/GetByDB", gd("t", "i1"), WireForm::Bytes, true, md},
      {"DeleteTableData",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.DeleteTableData(ctx, "p1", "t", "i1", t);
       },
       "/core.TableDataService/Delete", gd("t", "i1"), WireForm::Error, true, md},
      {"DeleteTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.DeleteTableDataByDB(ctx, "p1", "t", "i1", t);
       },
       "/core.TableDataService/DeleteByDB", gd("t", "i1"), WireForm::Error, true, md},
      {"DeleteManyTableData",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.DeleteManyTableData(ctx, "p1", "t", p, t);
       },
       "/core.TableDataService/DeleteMany", qd("t", kWireData), WireForm::Error, true, md,
       std::string("序列化查询参数为空: ") + kWireNaN},
      {"DeleteManyTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.DeleteManyTableDataByDB(ctx, "p1", "t", p, t);
       },
       "/core.TableDataService/DeleteManyByDB", qd("t", kWireData), WireForm::Error, true, md,
       std::string("序列化查询参数为空: ") + kWireNaN},
      {"UpdateTableData",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateTableData(ctx, "p1", "t", "i1", true, p, t);
       },
       "/core.TableDataService/Update", ud("t", "i1", kWireData, true), WireForm::Error, true, md,
       std::string("序列化更新数据为空: ") + kWireNaN},
      {"UpdateTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateTableDataByDB(ctx, "p1", "t", "i1", p, t);
       },
       "/core.TableDataService/UpdateByDB", ud("t", "i1", kWireData, false), WireForm::Error, true,
       md, std::string("序列化更新数据为空: ") + kWireNaN},
      {"ReplaceTableData",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceTableData(ctx, "p1", "t", "i1", true, p, t);
       },
       "/core.TableDataService/Replace", ud("t", "i1", kWireData, true), WireForm::Error, true, md,
       std::string("序列化更新数据为空: ") + kWireNaN},
      {"ReplaceTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceTableDataByDB(ctx, "p1", "t", "i1", p, t);
       },
       "/core.TableDataService/ReplaceByDB", ud("t", "i1", kWireData, false), WireForm::Error, true,
       md, std::string("序列化更新数据为空: ") + kWireNaN},
      {"CreateTableData",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.CreateTableData(ctx, "p1", "t", true, p, t);
       },
       "/core.TableDataService/Create", cd("t", kWireData, true), WireForm::Error, true, md,
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"CreateTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.CreateTableDataByDB(ctx, "p1", "t", p, t);
       },
       "/core.TableDataService/CreateByDB", cd("t", kWireData, false), WireForm::Error, true, md,
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"CreateManyTableData",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.CreateManyTableData(ctx, "p1", "t", true, p, t);
       },
       "/core.TableDataService/CreateMany", cd("t", kWireData, true), WireForm::Error, true, md,
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"CreateManyTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.CreateManyTableDataByDB(ctx, "p1", "t", p, t);
       },
       "/core.TableDataService/CreateManyByDB", cd("t", kWireData, false), WireForm::Error, true,
       md, std::string("序列化插入数据错误: ") + kWireNaN},
      {"UpdateManyTableData",
       [&](Payload p, Target t) -> WireOutcome {
         // The query is fixed to {"a":1} so that the checker's payload becomes the data field.
         return client_.UpdateManyTableData(ctx, "p1", "t", true,
                                            std::map<std::string, int>{{"a", 1}}, p, t);
       },
       "/core.TableDataService/UpdateMany", mu("t", R"({"a":1})", kWireData, true), WireForm::Error,
       true, md, std::string("序列化更新数据为空: ") + kWireNaN},
      {"UpdateManyTableDataByDB",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateManyTableDataByDB(ctx, "p1", "t", p, t);
       },
       "/core.TableDataService/UpdateManyByDB", mu("t", "", kWireData, false), WireForm::Error,
       true, md, std::string("序列化更新数据为空: ") + kWireNaN},
      {"FindTableDataDeptByDeptIDs",
       [&](Payload, Target t) -> WireOutcome {
         // The ids are fixed and the payload ignored, so this row has no encoding message.
         const std::map<std::string, json::Value> ids{{"d1", "a"}};
         return client_.FindTableDataDeptByDeptIDs(ctx, "p1", &ids, t);
       },
       "/core.TableDataService/FindTableDataDeptByDeptIDs", cr(R"({"d1":"a"})"), WireForm::Error,
       true, md},
  };
  // ExpectWireRows runs every row through the shared checks of env_.
  testing::ExpectWireRows(env_, rows);
}

}  // namespace
}  // namespace kestrune::apiclient
