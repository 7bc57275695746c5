// The data-service facade against a recording gRPC server found through a
// real etcd registry, and the dataset query model's JSON forms.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/conn/registry.h"
#include "apiclient/dataservice/client.h"
#include "apiclient/dataservice_model.h"
#include "errors/errors.h"
#include "errors/response_error.h"
#include "testing/facade_fixture.h"

namespace kestrune::apiclient {
namespace {

using dataservice::ConditionField;
using dataservice::QueryParam;
using dataservice::WhereFilter;
using testing::Parsed;
using testing::Reply;
using testing::SentMetadata;
using testing::Wire;

// A two-field record used both as payload and as decode target; its JSON names are id and n.
struct Rec {
  std::string Id;
  int N = 0;
};
KESTRUNE_JSON(Rec, (Id, "id"), (N, "n"))

template <class T>
std::string marshal(const T& v) {
  // Marshals with the library encoder; an error is reported through gtest, yet whatever data came
  // back is still returned, so a failing case shows both.
  auto [data, err] = json::Marshal(v);
  EXPECT_FALSE(err) << err.Text();
  return data;
}

// ---------------------------------------------------------------------------
// The query model.

TEST(DatasetQueryModel, Encoding) {
  // DefaultValue 0 is not null, so it is written; Distinct true and the filter are written too.
  dataservice::SelectFieldOption avg{.Aggregator = "avg",
                                     .DefaultValue = 0,
                                     .Distinct = true,
                                     .Filter = ConditionField{"h", 1, ">"}};
  // Limit stays unset and is left out, while Offset 5 is written; the second order key has Desc
  // false, which omitempty drops.
  QueryParam full{
      .Fields = {{.Name = "t", .Option = dataservice::SelectFieldOption{.Aggregator = "max"}},
                 {.Name = "h", .Alias = "hum", .Option = avg}},
      .Where = {{{"a", 1, "="}}, {{"b", "x<", "!="}, {"c", nullptr, "null"}}},
      .Group = {"g"},
      .Offset = 5,
      .Order = {{"t", true}, {"h", false}},
      .EchartType = "bar",
      .NoGroupBy = true,
      .Stack = {"s"},
      .Drill = {"d"},
      .GroupAlias = {"ga"},
  };
  // Each case pairs an encoding with its expected text; the name labels failures.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"empty", marshal(QueryParam{}), R"({"echartType":"","noGroupBy":false})"},
      {"limit 0", marshal(QueryParam{.Limit = 0}),
       R"({"limit":0,"echartType":"","noGroupBy":false})"},
      {"full", marshal(full),
       R"({"fields":[{"name":"t","option":{"aggregator":"max"}},)"
       R"({"name":"h","alias":"hum","option":{"aggregator":"avg","defaultValue":0,)"
       R"("distinct":true,"filter":{"name":"h","value":1,"op":"\u003e"}}}],)"
       R"("where":[[{"name":"a","value":1,"op":"="}],[{"name":"b","value":"x\u003c","op":"!="},)"
       R"({"name":"c","value":null,"op":"null"}]],"group":["g"],"offset":5,)"
       R"("order":[{"name":"t","desc":true},{"name":"h"}],"echartType":"bar","noGroupBy":true,)"
       R"("stack":["s"],"drill":["d"],"groupAlias":["ga"]})"},
      {"where alone", marshal(WhereFilter{{{"a", 1, "="}}}),
       R"([[{"name":"a","value":1,"op":"="}]])"},
      {"proxy result", marshal(dataservice::ProxyResult{201, {'a'}, {'h', 'i'}}),
       R"({"code":201,"headers":"YQ==","body":"aGk="})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Every case starts from a filter holding one old group, so an empty result shows that decoding
// replaced the groups rather than adding to them.
TEST(DatasetQueryModel, WhereFilterDecoding) {
  const WhereFilter before{{{"old", 1, "="}}};
  // Flattens groups to name+op strings so that results compare as nested vectors; a condition
  // without op leaves just its name.
  auto names = [](const WhereFilter& w) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : w) {
      out.emplace_back();
      for (const auto& c : g) out.back().push_back(c.Name + c.Op);
    }
    return out;
  };
  using Names = std::vector<std::vector<std::string>>;
  struct Case {
    const char* json;
    Names want;
  } cases[] = {
      // Keys without regard to case, unknown keys ignored.
      {R"([[{"name":"a","value":1,"op":"="}],)"
       R"([{"NAME":"b","op":"!=","extra":1},{"name":"c","Op":"in","value":[1,2]}]])",
       {{"a="}, {"b!=", "cin"}}},
      {"null", {}},
      {"[]", {}},
      // The object form: one group whose conditions all hold, or one each.
      {R"({"conditions":[{"name":"a","op":"="},{"name":"b","op":">"}]})", {{"a=", "b>"}}},
      {R"({"conditions":[{"name":"a","op":"="},{"name":"b","op":">"}],"or":true})",
       {{"a="}, {"b>"}}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    // A fresh copy of before each time, so every case starts from the same non-empty filter.
    WhereFilter w = before;
    Error e = json::Unmarshal(c.json, w);
    EXPECT_FALSE(e) << c.json << ": " << e.Text();
    EXPECT_EQ(names(w), c.want) << c.json;
  }
  // A fresh filter: a fractional value such as 1.5 is kept exactly as a number.
  WhereFilter w;
  ASSERT_FALSE(json::Unmarshal(R"([[{"name":"a","value":1.5}]])", w));
  EXPECT_EQ(w.at(0).at(0).Value, 1.5);

  // Neither form: the array form's error, and the filter as it was.
  for (const char* bad : {"5", R"("x")", R"([[{"name":5}]])"}) {
    // Decoding into the plain vector gives the array form's error alone, which the filter must
    // then return unchanged.
    WhereFilter::Groups plain;
    Error arrayErr = json::Unmarshal(bad, plain);
    ASSERT_TRUE(arrayErr) << bad;
    // Starting from before shows that a failed decode leaves the groups as they were.
    WhereFilter kept = before;
    Error e = json::Unmarshal(bad, kept);
    EXPECT_EQ(e.Text(), arrayErr.Text()) << bad;
    EXPECT_EQ(names(kept), names(before)) << bad;
  }

  // Inside a query: the filter's own decoding is used.
  QueryParam q;
  // QueryParam's where field uses WhereFilter's own decoding, so the object form with or set
  // yields one group per condition, while limit 3 fills the optional.
  ASSERT_FALSE(
      json::Unmarshal(R"({"where":{"conditions":[{"name":"a"}],"or":true},"limit":3})", q));
  EXPECT_EQ(names(q.Where), (Names{{"a"}}));
  EXPECT_EQ(q.Limit, 3u);
}

// The delete-all entry is read only through the data service's own context keys.
TEST(DeleteAllEntry, ReadFromTheContext) {
  using M = std::map<std::string, std::string>;
  // A bare background context holds no entry, so both getters return empty strings.
  Context none = Background();
  EXPECT_EQ(dataservice::GetDeleteAllPw(none), "");
  EXPECT_EQ(dataservice::GetDeleteAllHeader(none), "");
  // With no entry the map still holds one pair, an empty name mapped to an empty password.
  EXPECT_EQ(dataservice::ContextDataWPw(none), (M{{"", ""}}));
  // Text keys of the same names are someone else's values.
  Context other = WithValue(WithValue(none, ContextKey("deleteAllKey"), std::string("x")),
                            ContextKey("deleteAllHeader"), std::string("y"));
  // ContextDataWPw ignores those values and gives the same empty pair as with none.
  EXPECT_EQ(dataservice::ContextDataWPw(other), (M{{"", ""}}));

  // WithDeleteAllPw layers its entry over the other values, and the getters then read the header
  // and password back.
  Context set = dataservice::WithDeleteAllPw(other, "X-Delete-All", "pw");
  EXPECT_EQ(dataservice::GetDeleteAllPw(set), "pw");
  EXPECT_EQ(dataservice::GetDeleteAllHeader(set), "X-Delete-All");
  EXPECT_EQ(dataservice::ContextDataWPw(set), (M{{"X-Delete-All", "pw"}}));
}

// ---------------------------------------------------------------------------
// The calls.

class DataServiceCalls : public ::testing::Test {
 protected:
  // Starts the facade environment, plugs a data-service client built from an empty config and the
  // environment's registry into client_, then scripts success for every path.
  void SetUp() override {
    ASSERT_TRUE(env_.Start());
    client_.DataServiceClient =
        env_.Adopt(dataservice::NewClient(config::Config{}, env_.Registry(), nullptr, nullptr));
    Ok("");
  }

  // Every path answers status true with result and count.
  void Ok(const std::string& result, int64_t count = 0) {
    // Four services times thirteen call names script 52 paths, more than any one service defines,
    // so each facade path has a reply whatever its service.
    for (const char* svc :
         {"DataGroupService", "DataInterfaceService", "DatasetService", "DatasetViewService"}) {
      for (const char* rpc :
           {"Query", "QueryWhole", "Get", "Delete", "Update", "Replace", "ReplaceWhole", "Create",
            "CreateWhole", "CreateMany", "DeleteMany", "DeleteAll", "Preview"}) {
        env_.Answer(std::string("/dataService.") + svc + "/" + rpc, Reply(true, result, count));
      }
    }
  }
  // Makes the path answer with the given gRPC status instead of a reply.
  void Fail(const std::string& path, grpc::Status st) { env_.Fail(path, std::move(st)); }
  std::vector<testing::RecordedCall> calls() { return env_.Calls(); }
  testing::RecordedCall last() { return env_.Last(); }

  // The environment is created for the single service name data-service.
  testing::FacadeServices env_{{"data-service"}};
  Client client_;
};

// What a method gave back, by its result form.
enum class Form { ErrorOnly, Count, Bytes, Proxy };
// Normalises the four result shapes of the facade so that table rows can be checked alike; fields
// a form lacks stay at their zero values, which the time-out checks rely on.
struct Outcome {
  Form form = Form::ErrorOnly;
  Error err;
  int64_t count = 0;
  std::string bytes;
  std::unique_ptr<dataservice::ProxyResult> proxy;
};
// Error-only methods keep the default ErrorOnly form.
Outcome out(Error e) {
  Outcome o;
  o.err = std::move(e);
  return o;
}
Outcome out(CountResult r) {
  Outcome o;
  o.form = Form::Count;
  o.err = r.err;
  o.count = r.count;
  return o;
}
Outcome out(BytesResult r) {
  Outcome o;
  o.form = Form::Bytes;
  o.err = r.err;
  o.bytes = r.result;
  return o;
}
// The proxy record is moved out, since ProxyCallResult owns it through a unique_ptr.
Outcome out(dataservice::ProxyCallResult r) {
  Outcome o;
  o.form = Form::Proxy;
  o.err = r.err;
  o.proxy = std::move(r.result);
  return o;
}

// One row per facade method of the data service: the method called with the
// row's project and a good payload (bad: one that cannot be encoded), and
// what must arrive and come back.
struct Row {
  const char* name;
  // Called with bad false for the good payload, and with bad true only when encodeMsg is set; rows
  // without a payload ignore the flag.
  std::function<Outcome(const std::string& project, bool bad)> call;
  std::string path;
  std::string request;    // the request message as serialised
  std::string encodeMsg;  // wrapped around the encoder's error; empty: no payload
  Form form;
  bool decodes = false;         // the reply's result lands in the target
  bool timeoutMapped = false;   // an expired call reads "执行超时"
  bool deleteAllEntry = false;  // sends the context's delete-all entry
};

// Runs each row in turn: a good call, then a payload that cannot be encoded, then an expired
// deadline, restoring the reply afterwards.
TEST_F(DataServiceCalls, FamilyMembersSendWhatTheirRowSays) {
  const std::string result = R"({"id":"r9","n":7})";
  // The reply's result is a Rec in JSON, so rows that decode set target.Id to r9; its count 5 is
  // what count-returning rows must report.
  const api::Response okRes = Reply(true, result, 5);
  dataservice::ProxyResponse proxyRes;
  proxyRes.set_status(true);
  proxyRes.set_http_code(201);
  proxyRes.set_headers("H: v");
  proxyRes.set_result("body");

  // The caller's own metadata never travels; the delete-all entry only with
  // the delete-all calls.
  Context ctx = dataservice::WithDeleteAllPw(WithOutgoingMetadata(Background(), {{"x-mine", "1"}}),
                                             "x-delete-all", "pw");
  Rec in{"a<b", 1};
  const std::string inJson = R"({"id":"a\u003cb","n":1})";
  // NaN has no JSON form, so encoding this map fails; that is how the bad payload is made.
  std::map<std::string, double> bad{{"x", std::nan("")}};
  // Switches between the bad map and the good record; Payload holds either one.
  auto pay = [&](bool b) -> Payload {
    if (b) return bad;
    return in;
  };
  // The proxy sends its map as JSON, {"a":1} here, in the request's data field.
  std::map<std::string, json::Value> proxyData{{"a", 1}};
  std::map<std::string, json::Value> badProxyData{{"x", json::Value(std::nan(""))}};
  // Limit 0 is set and so written, which viewJson shows next to echartType and noGroupBy.
  QueryParam view{.Limit = 0, .EchartType = "line"};
  const std::string viewJson = R"({"limit":0,"echartType":"line","noGroupBy":false})";
  // A NaN default value makes this view query unencodable.
  QueryParam badView{.Fields = {{.Name = "f",
                                 .Option = dataservice::SelectFieldOption{
                                     .Aggregator = "max", .DefaultValue = std::nan("")}}}};
  // Shared decode target, reset before each row so that a stale decode cannot pass.
  Rec target;

  // Each helper builds the expected serialised request from a message filled in by its lambda.
  auto query = [](const std::string& q) {
    return Wire<api::QueryRequest>([&](auto& m) { m.set_query(q); });
  };
  auto key = [](const std::string& id) {
    return Wire<api::GetOrDeleteRequest>([&](auto& m) { m.set_id(id); });
  };
  auto update = [](const std::string& id, const std::string& data) {
    return Wire<api::UpdateRequest>([&](auto& m) {
      m.set_id(id);
      m.set_data(data);
    });
  };
  auto create = [](const std::string& data) {
    return Wire<api::CreateRequest>([&](auto& m) { m.set_data(data); });
  };
  auto preview = [](const std::string& viewId, const std::string& data) {
    return Wire<dataservice::ViewPreviewReq>([&](auto& m) {
      m.set_mode("m1");
      m.set_datesetid("ds1");
      m.set_viewid(viewId);
      m.set_data(data);
    });
  };
  // Service path prefixes; each row appends its method name.
  const std::string G = "/dataService.DataGroupService/", I = "/dataService.DataInterfaceService/",
                    V = "/dataService.DatasetViewService/", D = "/dataService.DatasetService/";
  // Prefixes the facade puts before encoder errors, chosen by use in the rows: Q for queries and
  // delete-many, U for update and replace, C for creates, R for proxy and previews.
  const std::string Q = "序列化查询参数错误", U = "序列化更新数据错误", C = "序列化插入数据错误",
                    R = "序列化请求数据错误";

  // No method checks its id: the empty ones are sent as they are.
  Row rows[] = {
      {"QueryDataGroup",
       [&](auto& p, bool b) { return out(client_.QueryDataGroup(ctx, p, pay(b), &target)); },
       G + "Query", query(inJson), Q, Form::Count, true, true},
      {"CreateDataGroups",
       [&](auto& p, bool b) { return out(client_.CreateDataGroups(ctx, p, pay(b), &target)); },
       G + "CreateMany", create(inJson), C, Form::Count, false, true},
      {"ReplaceDataGroup",
       [&](auto& p, bool b) { return out(client_.ReplaceDataGroup(ctx, p, "", pay(b))); },
       G + "Replace", update("", inJson), U, Form::ErrorOnly, false, true},
      {"UpdateDataGroup",
       [&](auto& p, bool b) { return out(client_.UpdateDataGroup(ctx, p, "g1", pay(b))); },
       G + "Update", update("g1", inJson), U, Form::ErrorOnly, false, true},
      {"DeleteDataGroup", [&](auto& p, bool) { return out(client_.DeleteDataGroup(ctx, p, "")); },
       G + "Delete", key(""), "", Form::ErrorOnly, false, true},
      {"DeleteManyDataGroups",
       [&](auto& p, bool b) { return out(client_.DeleteManyDataGroups(ctx, p, pay(b))); },
       G + "DeleteMany", query(inJson), Q, Form::Count, false, true},

      {"QueryDataInterface",
       [&](auto& p, bool b) { return out(client_.QueryDataInterface(ctx, p, pay(b), &target)); },
       I + "Query", query(inJson), Q, Form::Count, true, true},
      {"CreateDataInterfaces",
       [&](auto& p, bool b) { return out(client_.CreateDataInterfaces(ctx, p, pay(b), &target)); },
       I + "CreateMany", create(inJson), C, Form::Count, false, true},
      {"ReplaceDataInterface",
       [&](auto& p, bool b) { return out(client_.ReplaceDataInterface(ctx, p, "i1", pay(b))); },
       I + "Replace", update("i1", inJson), U, Form::ErrorOnly, false, true},
      {"UpdateDataInterface",
       [&](auto& p, bool b) { return out(client_.UpdateDataInterface(ctx, p, "", pay(b))); },
       I + "Update", update("", inJson), U, Form::ErrorOnly, false, true},
      {"DeleteDataInterface",
       [&](auto& p, bool) { return out(client_.DeleteDataInterface(ctx, p, "i1")); }, I + "Delete",
       key("i1"), "", Form::ErrorOnly, false, true},
      {"DeleteManyDataInterfaces",
       [&](auto& p, bool b) { return out(client_.DeleteManyDataInterfaces(ctx, p, pay(b))); },
       I + "DeleteMany", query(inJson), Q, Form::Count, false, true},

      {"DataInterfaceProxy",
       [&](auto& p, bool b) {
         return out(client_.DataInterfaceProxy(ctx, p, "k1", b ? &badProxyData : &proxyData));
       },
       "/dataService.DataService/Proxy", Wire<dataservice::Request>([](auto& m) {
         m.set_key("k1");
         m.set_data(R"({"a":1})");
       }),
       R, Form::Proxy, false, true},

      {"DatasetViewPreview",
       [&](auto& p, bool b) {
         // The view query goes in as a QueryParam pointer; the expected data is viewJson.
         return out(
             client_.DatasetViewPreview(ctx, p, "m1", "ds1", "v1", b ? &badView : &view, &target));
       },
       V + "Preview", preview("v1", viewJson), R, Form::Bytes, true},
      {"ReplaceDatasetView",
       [&](auto& p, bool b) { return out(client_.ReplaceDatasetView(ctx, p, "", pay(b))); },
       V + "Replace", update("", inJson), U, Form::ErrorOnly},
      {"CreateDatasetView",
       [&](auto& p, bool b) { return out(client_.CreateDatasetView(ctx, p, pay(b), &target)); },
       V + "Create", create(inJson), C, Form::ErrorOnly},
      {"DeleteAllDatasetViews",
       [&](auto& p, bool) { return out(client_.DeleteAllDatasetViews(ctx, p)); }, V + "DeleteAll",
       "", "", Form::Count, false, false, true},
      {"QueryDatasetView",
       [&](auto& p, bool b) { return out(client_.QueryDatasetView(ctx, p, pay(b), &target)); },
       V + "Query", query(inJson), Q, Form::Count, true},

      {"DatasetPreview",
       [&](auto& p, bool b) {
         return out(client_.DatasetPreview(ctx, p, "m1", "ds1", pay(b), &target));
       },
       D + "Preview", preview("", inJson), R, Form::Bytes, true},
      {"ReplaceDatasetWhole",
       [&](auto& p, bool b) { return out(client_.ReplaceDatasetWhole(ctx, p, "d1", pay(b))); },
       D + "ReplaceWhole", update("d1", inJson), U, Form::ErrorOnly},
      {"CreateDatasetWhole",
       [&](auto& p, bool b) { return out(client_.CreateDatasetWhole(ctx, p, pay(b), &target)); },
       D + "CreateWhole", create(inJson), C, Form::ErrorOnly},
      {"DeleteAllDatasets", [&](auto& p, bool) { return out(client_.DeleteAllDatasets(ctx, p)); },
       D + "DeleteAll", "", "", Form::Count, false, false, true},
      {"QueryDataset",
       [&](auto& p, bool b) { return out(client_.QueryDataset(ctx, p, pay(b), &target)); },
       D + "Query", query(inJson), Q, Form::Count, true},
      {"QueryDatasetWhole",
       [&](auto& p, bool b) { return out(client_.QueryDatasetWhole(ctx, p, pay(b), &target)); },
       D + "QueryWhole", query(inJson), Q, Form::Count, true},
  };
  // Proxy rows get a ProxyResponse, every other row the generic response.
  auto script = [&](const Row& r) {
    env_.Recorder().SetReply(
        r.path, r.form == Form::Proxy ? proxyRes.SerializeAsString() : okRes.SerializeAsString());
  };
  // Scripting all rows up front replaces the fixture's replies on these paths.
  for (const Row& r : rows) script(r);

  for (const Row& r : rows) {
    // Each row sends its own name as the project.
    const std::string project = r.name;
    // Counting calls first lets each check see exactly the calls this row made.
    size_t before = calls().size();
    target = {"untouched", 0};
    // The good call must succeed and be recorded as exactly one new call.
    Outcome o = r.call(project, false);
    ASSERT_FALSE(o.err) << r.name << ": " << o.err.Text();
    auto seen = calls();
    ASSERT_EQ(seen.size(), before + 1) << r.name;
    EXPECT_EQ(seen.back().method, r.path) << r.name;
    EXPECT_EQ(seen.back().request, r.request) << r.name;
    // Only the project header is expected, so the caller's x-mine entry is not forwarded; the
    // delete-all entry joins it only on delete-all rows.
    std::multimap<std::string, std::string> md{{"x-request-project", project}};
    if (r.deleteAllEntry) md.emplace("x-delete-all", "pw");
    EXPECT_EQ(SentMetadata(seen.back()), md) << r.name;

    // The result form must match the row before its value is checked.
    EXPECT_EQ(o.form, r.form) << r.name;
    switch (r.form) {
      case Form::Count:
        EXPECT_EQ(o.count, 5) << r.name;
        break;
      case Form::Bytes:
        EXPECT_EQ(o.bytes, result) << r.name;
        break;
      case Form::Proxy:
        ASSERT_TRUE(o.proxy) << r.name;
        EXPECT_EQ(o.proxy->Code, 201);
        EXPECT_EQ(std::string(o.proxy->Headers.begin(), o.proxy->Headers.end()), "H: v");
        EXPECT_EQ(std::string(o.proxy->Body.begin(), o.proxy->Body.end()), "body");
        break;
      case Form::ErrorOnly:
        break;
    }
    // Rows whose reply is not decoded must leave the reset target alone.
    EXPECT_EQ(target.Id, r.decodes ? "r9" : "untouched") << r.name;

    // Rows without a payload have an empty encodeMsg and skip this step.
    if (!r.encodeMsg.empty()) {
      Outcome e = r.call(project, true);
      // The encoder's error follows the row's prefix after a colon and a space.
      EXPECT_EQ(e.err.Text(), r.encodeMsg + ": json: unsupported value: NaN") << r.name;
      // The count is unchanged, so the failing encode stopped the method before any call was sent.
      EXPECT_EQ(calls().size(), before + 1) << r.name << ": sent a payload it could not encode";
    }

    // An expired call, with or without the time-out mapping; nothing to
    // return with the error.
    Fail(r.path, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
    // Same good payload as before; only the server's answer differs.
    Outcome x = r.call(project, false);
    if (r.timeoutMapped) {
      // Group, interface and proxy rows map the expired deadline to the time-out error; dataset
      // and view rows wrap the gRPC status text instead.
      EXPECT_TRUE(x.err == errors::deadLine()) << r.name << ": " << x.err.Text();
    } else {
      EXPECT_EQ(x.err.Text(), "请求错误: rpc error: code = DeadlineExceeded desc = slow") << r.name;
    }
    // With an error, no result is handed back in any form.
    EXPECT_EQ(x.count, 0) << r.name;
    EXPECT_EQ(x.bytes, "") << r.name;
    EXPECT_FALSE(x.proxy) << r.name;
    // Puts the success reply back on this path.
    script(r);
  }
}

// Every case fails in argument checks or in encoding, and afterwards the recorder holds no calls
// at all.
TEST_F(DataServiceCalls, ChecksAndEncodingComeBeforeTheCall) {
  Context ctx = Background();
  std::map<std::string, double> bad{{"x", std::nan("")}};
  std::map<std::string, json::Value> badMap{{"x", json::Value(std::nan(""))}};
  const std::string nanText = "json: unsupported value: NaN";
  QueryParam badQuery{.Fields = {{.Name = "f",
                                  .Option = dataservice::SelectFieldOption{
                                      .Aggregator = "max", .DefaultValue = std::nan("")}}}};
  // The key check comes first: the proxy with an empty key and an unencodable map still reports
  // the key.
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"update absent", client_.UpdateDataGroup(ctx, "", "", nullptr), "更新数据为空"},
      {"replace absent", client_.ReplaceDatasetWhole(ctx, "", "d", nullptr), "更新数据为空"},
      {"create-many absent", client_.CreateDataGroups(ctx, "", nullptr, nullptr).err,
       "插入数据为空"},
      {"create absent", client_.CreateDatasetView(ctx, "", nullptr, nullptr), "插入数据为空"},
      {"proxy key", client_.DataInterfaceProxy(ctx, "", "", &badMap).err, "key为空"},
      {"proxy null map", client_.DataInterfaceProxy(ctx, "", "k", nullptr).err, "请求数据为空"},
      {"view preview null",
       client_.DatasetViewPreview(ctx, "", "m", "d", "v", nullptr, nullptr).err, "请求数据为空"},
      {"dataset preview absent", client_.DatasetPreview(ctx, "", "m", "d", nullptr, nullptr).err,
       "请求数据为空"},
      {"query", client_.QueryDataInterface(ctx, "", bad, nullptr).err,
       "序列化查询参数错误: " + nanText},
      {"delete-many", client_.DeleteManyDataGroups(ctx, "", bad).err,
       "序列化查询参数错误: " + nanText},
      {"dataset query", client_.QueryDatasetWhole(ctx, "", bad, nullptr).err,
       "序列化查询参数错误: " + nanText},
      {"update", client_.UpdateDataInterface(ctx, "", "i", bad), "序列化更新数据错误: " + nanText},
      {"create-many", client_.CreateDataGroups(ctx, "", bad, nullptr).err,
       "序列化插入数据错误: " + nanText},
      {"create", client_.CreateDatasetWhole(ctx, "", bad, nullptr),
       "序列化插入数据错误: " + nanText},
      {"proxy", client_.DataInterfaceProxy(ctx, "", "k", &badMap).err,
       "序列化请求数据错误: " + nanText},
      {"view preview", client_.DatasetViewPreview(ctx, "", "m", "d", "v", &badQuery, nullptr).err,
       "序列化请求数据错误: " + nanText},
      {"dataset preview", client_.DatasetPreview(ctx, "", "m", "d", bad, nullptr).err,
       "序列化请求数据错误: " + nanText},
  };
  for (const auto& c : cases) {
    // Only the prefix is compared, so any text after it does not matter.
    EXPECT_EQ(c.err.Text().substr(0, c.want.size()), c.want) << c.name << ": " << c.err.Text();
  }
  // Nothing reached the server, so every check ran before any call.
  EXPECT_TRUE(calls().empty());
}

TEST(DataServiceUnreachable, QueryEncodingPrecedesTheServiceClient) {
  // A registry that cannot be read: the accessor fails. Queries report their
  // encoding first, the others the accessor's error unchanged.
  auto made =
      dataservice::NewClient(config::Config{}, conn::NewRegistry(nullptr), nullptr, nullptr);
  // A facade with only the data-service client set, taken from made.
  Client lost;
  lost.DataServiceClient = made.client;
  // The accessor must fail; its error text is what the non-query calls must return unchanged.
  auto [stub, accessErr] = made.client->GetDatasetServiceClient();
  ASSERT_TRUE(accessErr);
  std::map<std::string, double> bad{{"x", std::nan("")}};
  // Query methods encode first, so the encoder's error appears although the service client cannot
  // be had.
  EXPECT_EQ(lost.QueryDataset(Background(), "", bad, nullptr).err.Text(),
            "序列化查询参数错误: json: unsupported value: NaN");
  EXPECT_EQ(lost.DeleteManyDataGroups(Background(), "", bad).err.Text(),
            "序列化查询参数错误: json: unsupported value: NaN");
  // Create reaches the accessor before encoding, so it returns the accessor's error even though
  // the payload holds NaN.
  EXPECT_EQ(lost.CreateDatasetWhole(Background(), "", bad, nullptr).Text(), accessErr.Text());
  // The null-map check still runs before the accessor.
  EXPECT_EQ(lost.DataInterfaceProxy(Background(), "", "k", nullptr).err.Text(), "请求数据为空");
  std::map<std::string, json::Value> data;
  // An empty map passes the checks and then meets the accessor's error.
  EXPECT_EQ(lost.DataInterfaceProxy(Background(), "", "k", &data).err.Text(), accessErr.Text());
  EXPECT_EQ(lost.DeleteAllDatasets(Background(), "").err.Text(), accessErr.Text());
  // Releases what NewClient set up.
  made.cleanup();
}

TEST_F(DataServiceCalls, Proxy) {
  dataservice::ProxyResponse res;
  res.set_status(true);
  res.set_http_code(201);
  res.set_headers("H: v");
  res.set_result("body");
  env_.Recorder().SetReply("/dataService.DataService/Proxy", res.SerializeAsString());
  std::map<std::string, json::Value> empty;
  // An empty map is sent as {}; the returned record carries code, headers and body from the
  // reply's fields.
  dataservice::ProxyCallResult r = client_.DataInterfaceProxy(Background(), "p", "k1", &empty);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.result->Code, 201);
  EXPECT_EQ(std::string(r.result->Headers.begin(), r.result->Headers.end()), "H: v");
  EXPECT_EQ(std::string(r.result->Body.begin(), r.result->Body.end()), "body");
  auto c = last();
  EXPECT_EQ(c.method, "/dataService.DataService/Proxy");
  EXPECT_EQ(Parsed<dataservice::Request>(c).key(), "k1");
  EXPECT_EQ(Parsed<dataservice::Request>(c).data(), "{}");
  EXPECT_EQ(SentMetadata(c), (std::multimap<std::string, std::string>{{"x-request-project", "p"}}));

  // A failed reply: the envelope's response error, the detail taken as it is.
  res.set_status(false);
  // Status false with a code, a detail and no info makes the call fail.
  res.set_code(7);
  res.set_info("");
  res.set_detail("100% %d");
  env_.Recorder().SetReply("/dataService.DataService/Proxy", res.SerializeAsString());
  std::map<std::string, json::Value> data{{"a", 1}};
  r = client_.DataInterfaceProxy(Background(), "", "k1", &data);
  EXPECT_FALSE(r.result);
  auto* re = r.err.As<errors::ResponseError>();
  ASSERT_NE(re, nullptr) << r.err.Text();
  // The response error carries 400 as its status code and the reply's code 7.
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(re->Code, 7);
  // The % signs in the detail come through as written.
  EXPECT_EQ(r.err.Text(), "100% %d");
  // The request was still sent, with the map encoded.
  EXPECT_EQ(Parsed<dataservice::Request>(last()).data(), R"({"a":1})");

  // Call errors with the time-out mapping.
  Fail("/dataService.DataService/Proxy", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
  r = client_.DataInterfaceProxy(Background(), "", "k1", &data);
  // Proxy maps an expired deadline to the time-out error; other codes, such as UNAVAILABLE, are
  // wrapped in the request-error text.
  EXPECT_TRUE(r.err == errors::deadLine()) << r.err.Text();
  Fail("/dataService.DataService/Proxy", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(client_.DataInterfaceProxy(Background(), "", "k1", &data).err.Text(),
            "请求错误: rpc error: code = Unavailable desc = down");
}

// Compares deadline handling for one call per service group, then checks a false status on a view
// query.
TEST_F(DataServiceCalls, CallErrorsByServiceGroup) {
  grpc::Status slow(grpc::StatusCode::DEADLINE_EXCEEDED, "slow");
  for (const char* path :
       {"/dataService.DataGroupService/Query", "/dataService.DatasetService/Query",
        "/dataService.DatasetViewService/Preview", "/dataService.DatasetService/DeleteAll",
        "/dataService.DatasetService/ReplaceWhole"}) {
    // Each listed path now fails with an expired deadline.
    Fail(path, slow);
  }
  Rec r;
  // Data groups map an expired deadline to the time-out error ...
  EXPECT_TRUE(client_.QueryDataGroup(Background(), "", nullptr, nullptr).err == errors::deadLine());
  // ... datasets and views do not.
  const std::string want = "请求错误: rpc error: code = DeadlineExceeded desc = slow";
  // A default QueryParam encodes fine, so the view preview reaches the server and meets the
  // deadline.
  QueryParam q;
  // DeleteAll needs a delete-all entry to be sent at all; without one it fails before the call.
  Context del = dataservice::WithDeleteAllPw(Background(), "h", "pw");
  EXPECT_EQ(client_.QueryDataset(Background(), "", nullptr, &r).err.Text(), want);
  EXPECT_EQ(client_.DatasetViewPreview(Background(), "", "m", "d", "v", &q, nullptr).err.Text(),
            want);
  EXPECT_EQ(client_.DeleteAllDatasets(del, "").err.Text(), want);
  EXPECT_EQ(client_.ReplaceDatasetWhole(Background(), "", "d", &r).Text(), want);

  // A false status is the reply's response error, nothing decoded.
  api::Response res;
  res.set_status(false);
  res.set_code(9);
  res.set_info("坏");
  res.set_result(R"({"id":"x"})");
  res.set_count(3);
  env_.Recorder().SetReply("/dataService.DatasetViewService/Query", res.SerializeAsString());
  Rec target{"untouched", 0};
  // A false status yields a response error; count stays 0 and the target keeps its value, although
  // the reply carries a result and a count.
  CountResult cq = client_.QueryDatasetView(Background(), "", nullptr, &target);
  ASSERT_NE(cq.err.As<errors::ResponseError>(), nullptr) << cq.err.Text();
  EXPECT_EQ(cq.count, 0);
  EXPECT_EQ(target.Id, "untouched");
}

TEST_F(DataServiceCalls, DatasetQueriesDecodeIntoAGivenTarget) {
  // Every path now answers this record with count 4.
  Ok(R"({"id":"r1","n":2})", 4);
  Rec target;
  // A plain string payload is encoded as a JSON string, so the query field holds "q" with its
  // quotes.
  CountResult cq = client_.QueryDataset(Background(), "", R"(q)", &target);
  ASSERT_FALSE(cq.err) << cq.err.Text();
  EXPECT_EQ(cq.count, 4);
  EXPECT_EQ(target.N, 2);
  EXPECT_EQ(last().method, "/dataService.DatasetService/Query");
  EXPECT_EQ(Parsed<api::QueryRequest>(last()).query(), R"("q")");

  // Without a target a successful reply is success: nothing to decode into.
  cq = client_.QueryDatasetView(Background(), "", nullptr, nullptr);
  ASSERT_FALSE(cq.err) << cq.err.Text();
  EXPECT_EQ(cq.count, 4);
  cq = client_.QueryDataset(Background(), "", nullptr, nullptr);
  ASSERT_FALSE(cq.err) << cq.err.Text();
  EXPECT_EQ(cq.count, 4);
  // The streaming form reads the first value and drops it.
  cq = client_.QueryDatasetWhole(Background(), "", nullptr, nullptr);
  ASSERT_FALSE(cq.err) << cq.err.Text();
  EXPECT_EQ(cq.count, 4);
  EXPECT_EQ(last().method, "/dataService.DatasetService/QueryWhole");

  // Exact numbers; what follows the first value is not read.
  Ok(R"({"big":12345678901234567890,"f":1.50} trailing)", 1);
  json::Value any;
  // Decoding into a json::Value keeps numbers as their source text, so digits beyond double
  // precision and the trailing zero survive; the trailing text is never read.
  cq = client_.QueryDatasetWhole(Background(), "", nullptr, &any);
  ASSERT_FALSE(cq.err) << cq.err.Text();
  EXPECT_EQ(any["big"], "12345678901234567890");
  EXPECT_EQ(any["f"], "1.50");

  // A reply without result.
  Ok("", 1);
  // The streaming form needs a value to read, so an empty result fails with EOF with or without a
  // target.
  EXPECT_EQ(client_.QueryDatasetWhole(Background(), "", nullptr, &any).err.Text(),
            "解析请求结果错误: EOF");
  EXPECT_EQ(client_.QueryDatasetWhole(Background(), "", nullptr, nullptr).err.Text(),
            "解析请求结果错误: EOF");
  // A target is decoded into also when the reply carries no result; without
  // one there is nothing to fail.
  EXPECT_EQ(client_.QueryDataset(Background(), "", nullptr, &target).err.Text(),
            "解析请求结果错误: unexpected end of JSON input");
  EXPECT_EQ(client_.QueryDatasetView(Background(), "", nullptr, &target).err.Text(),
            "解析请求结果错误: unexpected end of JSON input");
  using Query = CountResult (Client::*)(const Context&, const std::string&, Payload, Target);
  // Without a target, QueryDataset and QueryDatasetView skip decoding and succeed on the same
  // empty result.
  for (Query query : {&Client::QueryDataset, &Client::QueryDatasetView}) {
    cq = (client_.*query)(Background(), "", nullptr, nullptr);
    ASSERT_FALSE(cq.err) << cq.err.Text();
    EXPECT_EQ(cq.count, 1);
  }
}

TEST_F(DataServiceCalls, Previews) {
  Ok(R"([1,2])");
  QueryParam q{.Limit = 0, .EchartType = "line"};
  json::Value rows;
  // The preview returns the raw result text and also decodes it into rows.
  BytesResult b = client_.DatasetViewPreview(Background(), "p", "m1", "ds1", "v1", &q, &rows);
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(b.result, "[1,2]");
  EXPECT_EQ(rows.size(), 2u);
  auto c = last();
  EXPECT_EQ(c.method, "/dataService.DatasetViewService/Preview");
  auto req = Parsed<dataservice::ViewPreviewReq>(c);
  EXPECT_EQ(req.mode(), "m1");
  EXPECT_EQ(req.datesetid(), "ds1");
  EXPECT_EQ(req.viewid(), "v1");
  // The view query is sent as its JSON text.
  EXPECT_EQ(req.data(), R"({"limit":0,"echartType":"line","noGroupBy":false})");

  // The dataset preview sends no view; a present null is sent as null.
  const Rec* none = nullptr;
  // A typed null pointer is a present payload, encoded as null, unlike nullptr, which the checks
  // reject.
  b = client_.DatasetPreview(Background(), "", "m2", "ds2", none, nullptr);
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(b.result, "[1,2]");
  c = last();
  EXPECT_EQ(c.method, "/dataService.DatasetService/Preview");
  req = Parsed<dataservice::ViewPreviewReq>(c);
  EXPECT_EQ(req.datesetid(), "ds2");
  // The view id stays empty and so is not written.
  EXPECT_EQ(req.viewid(), "");
  EXPECT_EQ(req.data(), "null");
  EXPECT_EQ(c.request.find(std::string("\x1a", 1)), std::string::npos) << "viewId written";

  // A target is decoded into also when the reply carries no result.
  Ok("");
  // An empty result fails to decode into a target; without one the call succeeds and returns the
  // empty result.
  EXPECT_EQ(client_.DatasetPreview(Background(), "", "m", "d", 1, &rows).err.Text(),
            "解析请求结果错误: unexpected end of JSON input");
  b = client_.DatasetPreview(Background(), "", "m", "d", 1, nullptr);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.result, "");
}

TEST_F(DataServiceCalls, DeleteAll) {
  Ok("", 6);
  using MD = std::multimap<std::string, std::string>;
  // The caller's own authorization metadata must not be forwarded.
  Context ctx = WithOutgoingMetadata(Background(), {{"authorization", "mine"}});
  CountResult r =
      client_.DeleteAllDatasets(dataservice::WithDeleteAllPw(ctx, "X-Delete-All", "pw"), "");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 6);
  auto c = last();
  EXPECT_EQ(c.method, "/dataService.DatasetService/DeleteAll");
  EXPECT_EQ(c.request, "");
  // An empty project is sent as default, next to the delete-all entry.
  EXPECT_EQ(SentMetadata(c), (MD{{"x-delete-all", "pw"}, {"x-request-project", "default"}}));

  // A header named like the project entry gives way to it.
  r = client_.DeleteAllDatasetViews(dataservice::WithDeleteAllPw(ctx, "x-request-project", "pw"),
                                    "p2");
  ASSERT_FALSE(r.err) << r.err.Text();
  c = last();
  EXPECT_EQ(c.method, "/dataService.DatasetViewService/DeleteAll");
  EXPECT_EQ(SentMetadata(c), (MD{{"x-request-project", "p2"}}));

  // Without an entry: an empty metadata name, refused before anything is sent.
  size_t sent = calls().size();
  r = client_.DeleteAllDatasetViews(ctx, "");
  // The error begins with the request-error prefix and carries the gRPC layer's text after it.
  EXPECT_EQ(r.err.Text().rfind("请求错误: ", 0), 0u) << r.err.Text();
  EXPECT_GT(r.err.Text().size(), std::string("请求错误: ").size());
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(calls().size(), sent);
}

}  // namespace
}  // namespace kestrune::apiclient
