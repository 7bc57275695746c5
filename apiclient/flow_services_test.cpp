// The calls of the flow, report, project-management, sync, warning, live and
// script services against one recording gRPC server registered under all
// seven names in a real etcd, with the real request credential (its service
// token fetched from the same server), so the tests see what really goes on
// the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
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

using namespace std::chrono_literals;
using Md = testing::Metadata;
using testing::CreateBytes;
using testing::KeyBytes;
using testing::kWireData;
using testing::kWireNaN;
using testing::Parsed;
using testing::QueryBytes;
using testing::SentMetadata;
using testing::UpdateBytes;
using testing::Wire;
using testing::WireForm;
using testing::WireOutcome;

// Record that every call here encodes and every reply decodes into. Through the KESTRUNE_JSON
// mapping below, Rec{"x", 1} goes out as {"id":"x","n":1}, as the expected request texts show.
struct Rec {
  std::string Id;
  int N = 0;
};
KESTRUNE_JSON(Rec, (Id, "id"), (N, "n"))

constexpr const char* kServiceToken = "svc-token";
// What a call sends: the project entry and the service token, or, for the
// calls that keep the caller's metadata, the caller's entry and the token.
Md md(const std::string& project) {
  return {{"authorization", kServiceToken}, {"x-request-project", project}};
}
Md mdCaller() { return {{"authorization", kServiceToken}, {"x-mine", "1"}}; }
constexpr const char* kNaNText = "json: unsupported value: NaN";
// A map holding NaN, which the JSON encoder refuses with kNaNText. Passing it as a filter or a
// payload makes the encode step fail, and which error comes back shows whether encoding came
// before or after the other steps of a call.
const std::map<std::string, double> kUnencodable{{"x", std::nan("")}};

// Success reply with the given result text. The count defaults to 0 for methods whose result
// carries no count.
api::Response okReply(const std::string& result, int64_t count = 0) {
  return testing::Reply(true, result, count);
}

// The recorder, registered under all seven names, and the per-service
// clients over it, made once for the whole binary: each test scripts the
// answers of the paths it calls.
struct Services {
  // One recorder registered under the seven service names. Each client below looks its service up
  // in this registry, so every call lands on the same recorder whatever service it names.
  testing::FacadeServices env{{"flow", "js-server", "live", "report", "spm", "sync", "warning"}};
  // Kept for the life of the binary. After construction it is pointed at the project-management
  // client, through which it fetches the service token.
  std::shared_ptr<auth::Client> holder;
  Client client;

  // The first call builds the shared instance. Every fixture reuses it, so scripted answers and
  // recorded calls build up across tests. That is why tests compare call counts against a mark
  // taken earlier rather than against zero.
  static Services& get() {
    // Never destroyed: the connections live as long as the binary.
    static Services* s = new Services();
    return *s;
  }

 private:
  Services() {
    // Without a started recorder and registry no test can run, so a failed start ends the binary.
    if (!env.Start()) std::abort();
    // The token holder asks the project-management user service, here the
    // recorder, for the service token.
    config::Config cfg;
    cfg.Type = config::KeyTypeTenant;
    cfg.AK = "ak";
    cfg.SK = "sk";
    // The recorder issues kServiceToken as the service token. That is why every expected
    // authorization entry below, except the caller-supplied warning token, equals it.
    auto token = env.ServiceToken(cfg, kServiceToken);
    holder = token.holder;
    const auto& registry = env.Registry();
    // Every per-service client is built from the same config, registry, token option and token
    // stage. The result of NewClient goes through Adopt before it is stored on the facade.
    client.FlowClient = env.Adopt(flow::NewClient(cfg, registry, token.option, token.stage));
    client.JsServerClient =
        env.Adopt(jsserver::NewClient(cfg, registry, token.option, token.stage));
    client.LiveClient = env.Adopt(live::NewClient(cfg, registry, token.option, token.stage));
    client.ReportClient = env.Adopt(report::NewClient(cfg, registry, token.option, token.stage));
    client.SpmClient = env.Adopt(spm::NewClient(cfg, registry, token.option, token.stage));
    client.SyncClient = env.Adopt(sync::NewClient(cfg, registry, token.option, token.stage));
    client.WarningClient = env.Adopt(warning::NewClient(cfg, registry, token.option, token.stage));
    // The holder can reach the user service only once the project-management client exists. So it
    // is wired up last, after every client has been given the token option.
    holder->SetClient(client.SpmClient, nullptr);
  }
};

// Fixture over the shared singleton. reply scripts a path's api::Response, calls returns every
// recorded call, and last returns the newest one.
class FlowServicesCalls : public ::testing::Test {
 protected:
  void reply(const std::string& path, const api::Response& res) { env_.Answer(path, res); }
  std::vector<testing::RecordedCall> calls() { return env_.Calls(); }
  testing::RecordedCall last() { return env_.Last(); }

  // These are references into the singleton, so nothing is reset between tests.
  testing::FacadeServices& env_ = Services::get().env;
  testing::GrpcRecorder& srv_ = env_.Recorder();
  Client& client_ = Services::get().client;
};

// The caller's own entries; a project call never sends them.
Context callerContext() {
  // Carries both a project entry and a private entry. Project-scoped calls drop both and send
  // their own project. Project-management calls and the script run pass both through.
  return WithOutgoingMetadata(Background(), {{"x-request-project", "mine"}, {"x-mine", "1"}});
}

// Table of one call from each call shape: count query, get, create, batch create, delete, update
// and replace. Each is checked for path, metadata, request fields and decoding into the target,
// followed by one refused call.
TEST_F(FlowServicesCalls, FamilyMembersSendWhatTheirRowSays) {
  const std::string result = R"({"id":"r1","n":2})";
  Rec rec{"a<b", 3};
  struct Case {
    const char* name;
    std::string path;
    std::function<Error(Rec*)> call;
    std::string id, data;  // as sent: the request's id and JSON field
    std::string project;
  } cases[] = {
      {"count query, absent filter", "/flow.FlowTaskService/Query",
       [&](Rec* t) {
         // An empty project becomes "default" and a null filter is sent as "null", as this row's
         // project and data columns say. The count of 7 comes from okReply(result, 7) in the loop.
         CountResult r = client_.QueryFlowTask(callerContext(), "", nullptr, t);
         EXPECT_EQ(r.count, 7);
         return r.err;
       },
       "", "null", "default"},
      {"get", "/flow.FlowService/Get",
       [&](Rec* t) {
         BytesResult r = client_.GetFlow(callerContext(), "p1", "f1", t);
         EXPECT_EQ(r.result, result);
         return r.err;
       },
       "f1", "", "p1"},
      {"create", "/flow.FlowTriggerRecordService/Create",
       [&](Rec* t) { return client_.CreateFlowTriggerRecord(callerContext(), "p1", rec, t); }, "",
       R"({"id":"a\u003cb","n":3})", "p1"},
      {"create-many", "/report.ReportCopyService/BatchCreate",
       [&](Rec* t) {
         // A vector holding one record is encoded as a one-element JSON array in the CreateRequest
         // data.
         return client_.BatchCreateReportCopy(callerContext(), "", std::vector<Rec>{rec}, t);
       },
       "", R"([{"id":"a\u003cb","n":3}])", "default"},
      {"delete", "/warning.RuleService/Delete",
       [&](Rec* t) { return client_.DeleteRule(callerContext(), "p 2", "r9", t); }, "r9", "",
       "p 2"},
      {"update, present null", "/sync.SyncService/Update",
       [&](Rec* t) {
         // A typed null pointer counts as present data and is encoded as "null". A bare nullptr
         // counts as absent and is refused with "更新数据为空" (see UpdateFlowTaskFilter below).
         const Rec* none = nullptr;
         return client_.UpdateSync(callerContext(), "p1", "s1", none, t);
       },
       "s1", "null", "p1"},
      {"replace", "/report.ReportService/Replace",
       [&](Rec* t) { return client_.ReplaceReport(callerContext(), "p1", "r1", rec, t); }, "r1",
       R"({"id":"a\u003cb","n":3})", "p1"},
  };
  for (const auto& c : cases) {
    // Each case scripts its own path before calling. No two cases share a path, so last() is this
    // case's call and not a leftover.
    reply(c.path, okReply(result, 7));
    Rec target;
    Error err = c.call(&target);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // The decoded "r1" shows that the reply's result reached the target for every shape, including
    // the create, delete and update shapes, which return only an Error.
    EXPECT_EQ(target.Id, "r1") << c.name;
    testing::RecordedCall got = last();
    EXPECT_EQ(got.method, c.path) << c.name;
    // Only the project entry and the service token: the caller's entries stay home.
    EXPECT_EQ(SentMetadata(got),
              (Md{{"authorization", kServiceToken}, {"x-request-project", c.project}}))
        << c.name;
    // The path suffix picks the request type. ends_with("Create") matches both Create and
    // BatchCreate, since both send a CreateRequest. Get and Delete send only an id. Everything
    // left, here Update and Replace, sends an UpdateRequest with id and data.
    if (c.path.ends_with("/Query")) {
      EXPECT_EQ(Parsed<api::QueryRequest>(got).query(), c.data) << c.name;
    } else if (c.path.ends_with("Create")) {
      EXPECT_EQ(Parsed<api::CreateRequest>(got).data(), c.data) << c.name;
    } else if (c.path.ends_with("/Get") || c.path.ends_with("/Delete")) {
      EXPECT_EQ(Parsed<api::GetOrDeleteRequest>(got).id(), c.id) << c.name;
    } else {
      auto req = Parsed<api::UpdateRequest>(got);
      EXPECT_EQ(req.id(), c.id) << c.name;
      EXPECT_EQ(req.data(), c.data) << c.name;
    }
  }

  // A refused call is the platform's response error, nothing decoded.
  api::Response refused;
  // Status is never set, so the reply is a refusal even though it carries a valid result.
  refused.set_code(1001);
  refused.set_info("无权限");
  refused.set_detail("denied");
  refused.set_result(result);
  reply("/warning.RuleService/Query", refused);
  Rec target{"untouched", 0};
  // The refusal yields a ResponseError and a count of 0. The target keeps "untouched" although the
  // result holds decodable JSON, so a refused result is never decoded.
  CountResult r = client_.QueryRule(Background(), "", nullptr, &target);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.count, 0);
  const auto* re = r.err.As<errors::ResponseError>();
  ASSERT_NE(re, nullptr) << r.err.Text();
  EXPECT_EQ(re->Code, 1001);
  // The reply carries code 1001 and no HTTP-like status, yet the error reports StatusCode 400.
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(target.Id, "untouched");
}

// Project-management calls take no project argument. They forward the caller's metadata unchanged
// and add only the service token.
TEST_F(FlowServicesCalls, ProjectCallsKeepTheCallersMetadata) {
  const std::string result = R"({"id":"p1","n":1})";
  Rec rec{"x", 1};
  struct Case {
    const char* name;
    std::string path;
    std::function<Error(Rec*)> call;
  } cases[] = {
      {"QueryProject", "/spm.ProjectService/Query",
       [&](Rec* t) { return client_.QueryProject(callerContext(), nullptr, t); }},
      {"QueryProjectAvailable", "/spm.ProjectService/QueryAvailable",
       [&](Rec* t) { return client_.QueryProjectAvailable(callerContext(), t); }},
      {"GetProject", "/spm.ProjectService/Get",
       [&](Rec* t) {
         BytesResult r = client_.GetProject(callerContext(), "p1", t);
         EXPECT_EQ(r.result, result);
         return r.err;
       }},
      {"DeleteProject", "/spm.ProjectService/Delete",
       [&](Rec* t) { return client_.DeleteProject(callerContext(), "p1", t); }},
      {"UpdateProject", "/spm.ProjectService/Update",
       [&](Rec* t) { return client_.UpdateProject(callerContext(), "p1", rec, t); }},
      {"ReplaceProject", "/spm.ProjectService/Replace",
       [&](Rec* t) { return client_.ReplaceProject(callerContext(), "p1", rec, t); }},
      {"CreateProject", "/spm.ProjectService/Create",
       [&](Rec* t) { return client_.CreateProject(callerContext(), rec, t); }},
      {"QueryPmSetting", "/spm.SettingService/Query",
       [&](Rec* t) { return client_.QueryPmSetting(callerContext(), nullptr, t); }},
  };
  // Calls made by earlier tests stay recorded, so positions are counted from this mark. mark,
  // mark+2 and mark+4 are QueryProject, GetProject and UpdateProject, in case order.
  size_t mark = calls().size();
  for (const auto& c : cases) {
    reply(c.path, okReply(result));
    Rec target;
    Error err = c.call(&target);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(target.Id, "p1") << c.name;
    testing::RecordedCall got = last();
    EXPECT_EQ(got.method, c.path) << c.name;
    EXPECT_EQ(
        SentMetadata(got),
        (Md{{"authorization", kServiceToken}, {"x-mine", "1"}, {"x-request-project", "mine"}}))
        << c.name;
  }
  auto all = calls();
  ASSERT_EQ(all.size(), mark + std::size(cases));
  // A null filter goes out as the text "null", the same as for project-scoped queries.
  EXPECT_EQ(Parsed<api::QueryRequest>(all[mark]).query(), "null");
  EXPECT_EQ(Parsed<api::GetOrDeleteRequest>(all[mark + 2]).id(), "p1");
  EXPECT_EQ(Parsed<api::UpdateRequest>(all[mark + 4]).data(), R"({"id":"x","n":1})");

  // Without entries of its own the caller's context sends only the token.
  reply("/spm.ProjectService/Delete", okReply(""));
  ASSERT_FALSE(client_.DeleteProject(Background(), "p1", nullptr));
  // Background carries no metadata, so the token is the only entry.
  EXPECT_EQ(SentMetadata(last()), (Md{{"authorization", kServiceToken}}));
}

// The two get calls handle a deadline differently. GetProject reports any call error with the
// "请求错误: " prefix and the gRPC text, while GetFlow maps a deadline, local or remote, to the single
// fixed text "执行超时".
TEST_F(FlowServicesCalls, TimeOutsOfGetProjectAreCallErrors) {
  // The project get reads its reply itself: no "执行超时", unlike GetFlow.
  auto [expired, cancel] = WithTimeout(Background(), 1ms);
  ASSERT_TRUE(expired.Wait(10s));
  struct Case {
    const char* name;
    std::function<Context()> ctx;
    bool peer;  // the peer answers code 4 instead of the deadline passing here
  } cases[] = {
      {"deadline passed", [&] { return expired; }, false},
      {"peer's DeadlineExceeded", [] { return Background(); }, true},
  };
  for (const auto& c : cases) {
    // In the peer case both paths answer DEADLINE_EXCEEDED "slow". The status code matches the
    // local expiry, but the description differs, as the expected cause shows.
    if (c.peer) {
      srv_.SetFailure("/spm.ProjectService/Get",
                      grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
      srv_.SetFailure("/flow.FlowService/Get",
                      grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
    }
    BytesResult project = client_.GetProject(c.ctx(), "p1", nullptr);
    BytesResult flow = client_.GetFlow(c.ctx(), "p1", "f1", nullptr);
    // The local expiry's description is gRPC's "context deadline exceeded", while the peer's is
    // its own "slow".
    std::string cause = c.peer
                            ? "rpc error: code = DeadlineExceeded desc = slow"
                            : "rpc error: code = DeadlineExceeded desc = context deadline exceeded";
    EXPECT_EQ(project.err.Text(), "请求错误: " + cause) << c.name;
    EXPECT_EQ(flow.err.Text(), "执行超时") << c.name;
  }
}

// Covers the filter update: key order of the encoded filter, the default project, a null filter, a
// refusal, and which checks run before anything is sent.
TEST_F(FlowServicesCalls, UpdateFlowTaskFilter) {
  reply("/flow.FlowTaskService/UpdateFilter", okReply(R"({"n":3})"));
  Rec rec{"x", 1};
  // std::map holds its keys sorted, so {"b",1},{"a",2} encodes as {"a":2,"b":1}. The empty project
  // goes out as "default".
  ASSERT_FALSE(client_.UpdateFlowTaskFilter(callerContext(), "",
                                            std::map<std::string, int>{{"b", 1}, {"a", 2}}, rec));
  testing::RecordedCall got = last();
  EXPECT_EQ(got.method, "/flow.FlowTaskService/UpdateFilter");
  auto req = Parsed<api::UpdateFilter>(got);
  EXPECT_EQ(req.query(), R"({"a":2,"b":1})");
  EXPECT_EQ(req.data(), R"({"id":"x","n":1})");
  EXPECT_EQ(SentMetadata(got),
            (Md{{"authorization", kServiceToken}, {"x-request-project", "default"}}));

  // An absent filter is null; a false status is the response error.
  api::Response refused;
  refused.set_info("失败");
  refused.set_detail("no");
  reply("/flow.FlowTaskService/UpdateFilter", refused);
  // A nullptr filter is still sent, as "null". The refusal (status false) comes back as a
  // ResponseError.
  Error err = client_.UpdateFlowTaskFilter(Background(), "p1", nullptr, rec);
  EXPECT_EQ(Parsed<api::UpdateFilter>(last()).query(), "null");
  ASSERT_NE(err.As<errors::ResponseError>(), nullptr) << err.Text();

  // The filter is encoded before the update data are looked at.
  size_t before = calls().size();
  // The filter fails to encode while the data is also absent, yet the query error wins. So the
  // filter is encoded before the data is checked.
  EXPECT_EQ(client_.UpdateFlowTaskFilter(Background(), "p1", kUnencodable, nullptr).Text(),
            std::string("序列化查询参数错误: ") + kNaNText);
  EXPECT_EQ(client_.UpdateFlowTaskFilter(Background(), "p1", nullptr, nullptr).Text(),
            "更新数据为空");
  // With an encodable null filter, the NaN data fails in its own step, under the update-data
  // prefix.
  EXPECT_EQ(client_.UpdateFlowTaskFilter(Background(), "p1", nullptr, kUnencodable).Text(),
            std::string("序列化更新数据错误: ") + kNaNText);
  EXPECT_EQ(calls().size(), before);
}

// The script service has its own request and reply messages. Params are encoded to JSON, the
// result comes back as raw text, and a refusal is a plain error built from info and detail.
TEST_F(FlowServicesCalls, RunJsScript) {
  jsserver::Response ok;
  ok.set_status(true);
  ok.set_result("not json {");
  // The reply is a jsserver::Response, not an api::Response, so it is scripted as raw bytes with
  // SetReply instead of reply().
  srv_.SetReply("/jsserver.Script/Run", ok.SerializeAsString());
  BytesResult r =
      client_.RunJsScript(callerContext(), std::map<std::string, int>{{"a", 1}}, "return a+1");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.result, "not json {");  // not decoded
  testing::RecordedCall got = last();
  EXPECT_EQ(got.method, "/jsserver.Script/Run");
  auto req = Parsed<jsserver::Request>(got);
  EXPECT_EQ(req.content(), "return a+1");
  // The params map is sent as JSON text in params, and the script text goes unchanged in content.
  EXPECT_EQ(req.params(), R"({"a":1})");
  // No project entry; the caller's entries go out unchanged.
  EXPECT_EQ(SentMetadata(got),
            (Md{{"authorization", kServiceToken}, {"x-mine", "1"}, {"x-request-project", "mine"}}));
  // A nullptr params value goes out as "null". Background adds no entries, so only the token is
  // sent.
  r = client_.RunJsScript(Background(), nullptr, "1");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Parsed<jsserver::Request>(last()).params(), "null");
  EXPECT_EQ(SentMetadata(last()), (Md{{"authorization", kServiceToken}}));

  // A refused run: "<info>: <detail>", no response error.
  struct Case {
    // Rows map an info and detail pair to the expected error text. The text is always info, then
    // ": ", then detail, so two empty fields still give ": ".
    std::string info, detail, want;
  } refusals[] = {{"执行失败", "boom", "执行失败: boom"}, {"", "boom", ": boom"}, {"", "", ": "}};
  for (const auto& c : refusals) {
    jsserver::Response no;
    no.set_info(c.info);
    no.set_detail(c.detail);
    no.set_result("ignored");
    srv_.SetReply("/jsserver.Script/Run", no.SerializeAsString());
    r = client_.RunJsScript(Background(), nullptr, "x");
    EXPECT_EQ(r.err.Text(), c.want);
    EXPECT_EQ(r.err.As<errors::ResponseError>(), nullptr);
    // A refusal clears the result, even though the reply carried "ignored".
    EXPECT_EQ(r.result, "");
  }

  // Call errors are wrapped with "请求错误", an expired deadline too.
  srv_.SetFailure("/jsserver.Script/Run",
                  grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
  // A peer's deadline is wrapped with "请求错误: " like any other call error, unlike GetFlow's fixed
  // text.
  EXPECT_EQ(client_.RunJsScript(Background(), nullptr, "x").err.Text(),
            "请求错误: rpc error: code = DeadlineExceeded desc = slow");
}

// The live pull sends its payload as a create and returns the reply's result as text. An empty
// result is an error, as are a refusal, absent data and unencodable data.
TEST_F(FlowServicesCalls, RtspPull) {
  Rec rec{"cam", 1};
  reply("/live.LiveService/Create", okReply("live/cam1"));
  // The text is the reply's result, taken as is and not JSON-decoded.
  TextResult r = client_.RtspPull(callerContext(), "p1", rec);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.text, "live/cam1");
  testing::RecordedCall got = last();
  EXPECT_EQ(got.method, "/live.LiveService/Create");
  EXPECT_EQ(Parsed<api::CreateRequest>(got).data(), R"({"id":"cam","n":1})");
  EXPECT_EQ(SentMetadata(got), (Md{{"authorization", kServiceToken}, {"x-request-project", "p1"}}));

  reply("/live.LiveService/Create", okReply(""));
  // A successful reply with an empty result is still an error, and the text is left empty.
  r = client_.RtspPull(Background(), "p1", rec);
  EXPECT_EQ(r.err.Text(), "result中path为空");
  EXPECT_EQ(r.text, "");

  api::Response refused;
  refused.set_result("live/cam1");
  // A refused reply yields a ResponseError even though it carries a non-empty result, and that
  // result is dropped.
  reply("/live.LiveService/Create", refused);
  r = client_.RtspPull(Background(), "p1", rec);
  ASSERT_NE(r.err.As<errors::ResponseError>(), nullptr) << r.err.Text();
  EXPECT_EQ(r.text, "");

  // Absent data and unencodable data are both refused before anything is sent.
  size_t before = calls().size();
  EXPECT_EQ(client_.RtspPull(Background(), "p1", nullptr).err.Text(), "插入数据为空");
  EXPECT_EQ(client_.RtspPull(Background(), "p1", kUnencodable).err.Text(),
            std::string("序列化插入数据错误: ") + kNaNText);
  EXPECT_EQ(calls().size(), before);
}

// Warning calls carry an archive field. A query must bring its own token, while a get falls back
// to the service token and the default project.
TEST_F(FlowServicesCalls, WarningsNameTheirArchive) {
  reply("/warning.WarnService/Query", okReply(R"([{"id":"w1"}])", 4));
  // The caller's token goes alone: no service token beside it.
  std::vector<Rec> target;
  // Arguments are project, token, archive, filter and target. The given token replaces the service
  // token, the caller's entries are dropped, and an empty archive goes out as an empty field.
  CountResult r = client_.QueryWarn(callerContext(), "p1", "user-token", "", nullptr, &target);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 4);
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0].Id, "w1");
  testing::RecordedCall got = last();
  EXPECT_EQ(got.method, "/warning.WarnService/Query");
  auto query = Parsed<warning::QueryWarningRequest>(got);
  EXPECT_EQ(query.query(), "null");
  EXPECT_EQ(query.archive(), "");
  EXPECT_EQ(SentMetadata(got), (Md{{"authorization", "user-token"}, {"x-request-project", "p1"}}));

  // Without one the query is refused unsent, so it never runs with the
  // service's token (which the credential adds to a call without a token).
  size_t sent = calls().size();
  target.clear();
  // An empty token is refused before any filter encoding or sending. The target stays empty and
  // the count is 0.
  r = client_.QueryWarn(callerContext(), "p1", "", "", nullptr, &target);
  EXPECT_EQ(r.err.Text(), "无Token认证信息");
  // Full() differing from Text() shows that the error carries more than its message. The streamed
  // note is printed only if they match.
  EXPECT_NE(r.err.Full(), r.err.Text()) << "made without a stack";
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(calls().size(), sent);

  reply("/warning.WarnService/Get", okReply(R"({"id":"w2"})"));
  Rec one;
  // Arguments are project, archive, id and target. With no token parameter the service token is
  // used, and the empty project becomes "default".
  BytesResult g = client_.GetWarn(callerContext(), "", "", "w2", &one);
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.result, R"({"id":"w2"})");
  EXPECT_EQ(one.Id, "w2");
  got = last();
  EXPECT_EQ(got.method, "/warning.WarnService/Get");
  auto req = Parsed<warning::GetOrDeleteWarningRequest>(got);
  EXPECT_EQ(req.id(), "w2");
  EXPECT_EQ(req.archive(), "");
  EXPECT_EQ(SentMetadata(got),
            (Md{{"authorization", kServiceToken}, {"x-request-project", "default"}}));
  // A non-empty archive is sent through unchanged.
  g = client_.GetWarn(Background(), "p1", "2024", "w2", nullptr);
  EXPECT_EQ(Parsed<warning::GetOrDeleteWarningRequest>(last()).archive(), "2024");

  size_t before = calls().size();
  // An empty id is refused before sending.
  EXPECT_EQ(client_.GetWarn(Background(), "p1", "a", "", nullptr).err.Text(), "id为空");
  EXPECT_EQ(calls().size(), before);
}

// Works without a fixture. Every accessor fails, so the error text tells whether a call first
// connected, checked its arguments, or encoded its payload.
TEST(FlowServicesUnreachable, StepOrderAgainstAServiceThatCannotBeHad) {
  // A registry that cannot be read: every accessor fails. What a call
  // reports shows which of its steps came first.
  conn::RegistryPtr none = conn::NewRegistry(nullptr);
  Client lost;
  // Clients get an empty config and no token option or stage. Only the error paths are exercised,
  // so no call here ever sends.
  lost.FlowClient = flow::NewClient({}, none, nullptr, nullptr).client;
  lost.JsServerClient = jsserver::NewClient({}, none, nullptr, nullptr).client;
  lost.LiveClient = live::NewClient({}, none, nullptr, nullptr).client;
  lost.SpmClient = spm::NewClient({}, none, nullptr, nullptr).client;
  lost.WarningClient = warning::NewClient({}, none, nullptr, nullptr).client;
  // The accessor's own error text is the reference. A call that connects before anything else
  // reports exactly this text.
  auto [stub, accessErr] = lost.SpmClient->GetProjectServiceClient();
  ASSERT_TRUE(accessErr);
  const std::string unreachable = accessErr.Text();
  const std::string badQuery = std::string("序列化查询参数错误: ") + kNaNText;
  Rec rec;

  struct Case {
    const char* name;
    Error got;
    std::string want;
  } cases[] = {
      // Connected before the filter is encoded.
      {"QueryProject", lost.QueryProject(Background(), kUnencodable, nullptr), unreachable},
      {"QueryPmSetting", lost.QueryPmSetting(Background(), kUnencodable, nullptr), unreachable},
      {"RunJsScript", lost.RunJsScript(Background(), kUnencodable, "x").err, unreachable},
      // Encoded before connecting.
      {"QueryFlowTask", lost.QueryFlowTask(Background(), "", kUnencodable, nullptr).err, badQuery},
      {"QueryWarn", lost.QueryWarn(Background(), "", "t", "", kUnencodable, nullptr).err, badQuery},
      {"UpdateFlowTaskFilter", lost.UpdateFlowTaskFilter(Background(), "", kUnencodable, rec),
       badQuery},
      // Checked before connecting.
      {"DeleteFlow", lost.DeleteFlow(Background(), "", "", nullptr), "id为空"},
      {"QueryWarn without token",
       lost.QueryWarn(Background(), "", "", "", kUnencodable, nullptr).err, "无Token认证信息"},
      {"GetProject", lost.GetProject(Background(), "", nullptr).err, "id为空"},
      {"UpdateProject", lost.UpdateProject(Background(), "p1", nullptr, nullptr), "更新数据为空"},
      {"RtspPull", lost.RtspPull(Background(), "", nullptr).err, "插入数据为空"},
      {"UpdateFlowTaskFilter absent", lost.UpdateFlowTaskFilter(Background(), "", nullptr, nullptr),
       "更新数据为空"},
      // Connected before the payload is encoded.
      {"CreateProject", lost.CreateProject(Background(), kUnencodable, nullptr), unreachable},
      {"UpdateFlowTaskFilter data",
       lost.UpdateFlowTaskFilter(Background(), "", nullptr, kUnencodable), unreachable},
      {"QueryProjectAvailable", lost.QueryProjectAvailable(Background(), nullptr), unreachable},
  };
  // Every call ran while the array was being built, and the loop only compares texts. QueryWarn
  // with no token and a NaN filter gives the token error, so the token check comes before
  // encoding.
  for (const auto& c : cases) EXPECT_EQ(c.got.Text(), c.want) << c.name;
}

// One row per method of the flow service.
TEST_F(FlowServicesCalls, EveryFlowMethodHasItsRow) {
  // The context has only a private entry. Rows expecting md("p1") show project-scoped calls
  // dropping it, while mdCaller rows show it kept.
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // A row holds the name, the call, the path, the expected request bytes, the result form, a flag,
  // the expected metadata and the encode-error text. The flag is false exactly on rows whose
  // lambda ignores its Target. Get and Delete rows take no payload, so their error text is empty.
  std::vector<testing::WireRow> rows = {
      // FlowTaskService
      {"CreateFlowTask",
       [&](Payload p, Target t) -> WireOutcome { return client_.CreateFlowTask(ctx, "p1", p, t); },
       "/flow.FlowTaskService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"GetFlowTask",
       [&](Payload p, Target t) -> WireOutcome { return client_.GetFlowTask(ctx, "p1", "i1", t); },
       "/flow.FlowTaskService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"QueryFlowTask",
       [&](Payload p, Target t) -> WireOutcome { return client_.QueryFlowTask(ctx, "p1", p, t); },
       "/flow.FlowTaskService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"BatchCreateFlowTask",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.BatchCreateFlowTask(ctx, "p1", p, t);
       },
       "/flow.FlowTaskService/BatchCreate", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"DeleteFlowTask",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.DeleteFlowTask(ctx, "p1", "i1", t);
       },
       "/flow.FlowTaskService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"UpdateFlowTask",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateFlowTask(ctx, "p1", "i1", p, t);
       },
       "/flow.FlowTaskService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"UpdateFlowTaskFilter",
       [&](Payload p, Target) -> WireOutcome {
         // The filter is fixed and encodable, and the row's payload becomes the update data. So
         // the row's encode error carries the update-data prefix, not the query prefix.
         return client_.UpdateFlowTaskFilter(ctx, "p1", std::map<std::string, int>{{"a", 1}}, p);
       },
       "/flow.FlowTaskService/UpdateFilter", Wire<api::UpdateFilter>([](auto& m) {
         m.set_query(R"({"a":1})");
         m.set_data(kWireData);
       }),
       WireForm::Error, false, md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceFlowTask",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceFlowTask(ctx, "p1", "i1", p, t);
       },
       "/flow.FlowTaskService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      // FlowService
      {"QueryFlow",
       [&](Payload p, Target t) -> WireOutcome { return client_.QueryFlow(ctx, "p1", p, t); },
       "/flow.FlowService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetFlow",
       [&](Payload p, Target t) -> WireOutcome { return client_.GetFlow(ctx, "p1", "i1", t); },
       "/flow.FlowService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"UpdateFlow",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateFlow(ctx, "p1", "i1", p, t);
       },
       "/flow.FlowService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化更新数据错误: ") + kWireNaN},
      {"BatchCreateFlow",
       [&](Payload p, Target t) -> WireOutcome { return client_.BatchCreateFlow(ctx, "p1", p, t); },
       "/flow.FlowService/BatchCreate", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"DeleteFlow",
       [&](Payload p, Target t) -> WireOutcome { return client_.DeleteFlow(ctx, "p1", "i1", t); },
       "/flow.FlowService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"ReplaceFlow",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceFlow(ctx, "p1", "i1", p, t);
       },
       "/flow.FlowService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化更新数据错误: ") + kWireNaN},
      // FlowTriggerRecordService
      {"CreateFlowTriggerRecord",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.CreateFlowTriggerRecord(ctx, "p1", p, t);
       },
       "/flow.FlowTriggerRecordService/Create", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
  };
  // Runs each row against the shared recorder.
  testing::ExpectWireRows(env_, rows);
}

// The script service's method.
TEST_F(FlowServicesCalls, TheScriptMethodHasItsRow) {
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  jsserver::Response script;
  script.set_status(true);
  script.set_result(testing::kWireResult);
  // The script reply is a jsserver::Response, so its serialized bytes go in the row's last field
  // instead of a scripted api::Response. The payload lands in params, not in a data field.
  std::vector<testing::WireRow> rows = {
      // Script
      {"RunJsScript",
       [&](Payload p, Target) -> WireOutcome { return client_.RunJsScript(ctx, p, "return 1"); },
       "/jsserver.Script/Run", Wire<jsserver::Request>([](auto& m) {
         m.set_content("return 1");
         m.set_params(kWireData);
       }),
       WireForm::Bytes, false, mdCaller(), std::string("序列化请求数据错误: ") + kWireNaN,
       script.SerializeAsString()},
  };
  testing::ExpectWireRows(env_, rows);
}

// The live service's method.
TEST_F(FlowServicesCalls, TheLiveMethodHasItsRow) {
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // The live pull returns text only, so its form is Text and its lambda ignores the Target.
  std::vector<testing::WireRow> rows = {
      // LiveService
      {"RtspPull", [&](Payload p, Target) -> WireOutcome { return client_.RtspPull(ctx, "p1", p); },
       "/live.LiveService/Create", CreateBytes(kWireData), WireForm::Text, false, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
  };
  testing::ExpectWireRows(env_, rows);
}

// One row per method of the report service.
TEST_F(FlowServicesCalls, EveryReportMethodHasItsRow) {
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  std::vector<testing::WireRow> rows = {
      // ReportService
      {"QueryReport",
       [&](Payload p, Target t) -> WireOutcome { return client_.QueryReport(ctx, "p1", p, t); },
       "/report.ReportService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetReport",
       [&](Payload p, Target t) -> WireOutcome { return client_.GetReport(ctx, "p1", "i1", t); },
       "/report.ReportService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"BatchCreateReport",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.BatchCreateReport(ctx, "p1", p, t);
       },
       "/report.ReportService/BatchCreate", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"DeleteReport",
       [&](Payload p, Target t) -> WireOutcome { return client_.DeleteReport(ctx, "p1", "i1", t); },
       "/report.ReportService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"UpdateReport",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateReport(ctx, "p1", "i1", p, t);
       },
       "/report.ReportService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceReport",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceReport(ctx, "p1", "i1", p, t);
       },
       "/report.ReportService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"CreateReport",
       [&](Payload p, Target t) -> WireOutcome { return client_.CreateReport(ctx, "p1", p, t); },
       "/report.ReportService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      // ReportCopyService
      {"QueryReportCopy",
       [&](Payload p, Target t) -> WireOutcome { return client_.QueryReportCopy(ctx, "p1", p, t); },
       "/report.ReportCopyService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"BatchCreateReportCopy",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.BatchCreateReportCopy(ctx, "p1", p, t);
       },
       "/report.ReportCopyService/BatchCreate", CreateBytes(kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化插入数据错误: ") + kWireNaN},
      {"DeleteReportCopy",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.DeleteReportCopy(ctx, "p1", "i1", t);
       },
       "/report.ReportCopyService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"UpdateReportCopy",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateReportCopy(ctx, "p1", "i1", p, t);
       },
       "/report.ReportCopyService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceReportCopy",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceReportCopy(ctx, "p1", "i1", p, t);
       },
       "/report.ReportCopyService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
  };
  testing::ExpectWireRows(env_, rows);
}

// One row per method of the project-management service.
TEST_F(FlowServicesCalls, EveryProjectMethodHasItsRow) {
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // Project queries use the Error form while project-scoped queries use Count, since these return
  // no count. QueryProjectAvailable takes no payload and expects empty request bytes.
  std::vector<testing::WireRow> rows = {
      // ProjectService
      {"QueryProject",
       [&](Payload p, Target t) -> WireOutcome { return client_.QueryProject(ctx, p, t); },
       "/spm.ProjectService/Query", QueryBytes(kWireData), WireForm::Error, true, mdCaller(),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"QueryProjectAvailable",
       [&](Payload, Target t) -> WireOutcome { return client_.QueryProjectAvailable(ctx, t); },
       "/spm.ProjectService/QueryAvailable",
       "",
       WireForm::Error,
       true,
       mdCaller(),
       {}},
      {"GetProject",
       [&](Payload p, Target t) -> WireOutcome { return client_.GetProject(ctx, "i1", t); },
       "/spm.ProjectService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       mdCaller(),
       {}},
      {"DeleteProject",
       [&](Payload p, Target t) -> WireOutcome { return client_.DeleteProject(ctx, "i1", t); },
       "/spm.ProjectService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       mdCaller(),
       {}},
      {"UpdateProject",
       [&](Payload p, Target t) -> WireOutcome { return client_.UpdateProject(ctx, "i1", p, t); },
       "/spm.ProjectService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true,
       mdCaller(), std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceProject",
       [&](Payload p, Target t) -> WireOutcome { return client_.ReplaceProject(ctx, "i1", p, t); },
       "/spm.ProjectService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true,
       mdCaller(), std::string("序列化更新数据错误: ") + kWireNaN},
      {"CreateProject",
       [&](Payload p, Target t) -> WireOutcome { return client_.CreateProject(ctx, p, t); },
       "/spm.ProjectService/Create", CreateBytes(kWireData), WireForm::Error, true, mdCaller(),
       std::string("序列化插入数据错误: ") + kWireNaN},
      // SettingService
      {"QueryPmSetting",
       [&](Payload p, Target t) -> WireOutcome { return client_.QueryPmSetting(ctx, p, t); },
       "/spm.SettingService/Query", QueryBytes(kWireData), WireForm::Error, true, mdCaller(),
       std::string("序列化查询参数错误: ") + kWireNaN},
  };
  testing::ExpectWireRows(env_, rows);
}

// One row per method of the sync service.
TEST_F(FlowServicesCalls, EverySyncMethodHasItsRow) {
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  // Sync rows follow the project-scoped pattern: md("p1") metadata, Count for the query, Bytes for
  // the get, and Error for the rest.
  std::vector<testing::WireRow> rows = {
      // SyncService
      {"CreateSync",
       [&](Payload p, Target t) -> WireOutcome { return client_.CreateSync(ctx, "p1", p, t); },
       "/sync.SyncService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"QuerySync",
       [&](Payload p, Target t) -> WireOutcome { return client_.QuerySync(ctx, "p1", p, t); },
       "/sync.SyncService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetSync",
       [&](Payload p, Target t) -> WireOutcome { return client_.GetSync(ctx, "p1", "i1", t); },
       "/sync.SyncService/Get",
       KeyBytes("i1"),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"UpdateSync",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateSync(ctx, "p1", "i1", p, t);
       },
       "/sync.SyncService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化更新数据错误: ") + kWireNaN},
      {"DeleteSync",
       [&](Payload p, Target t) -> WireOutcome { return client_.DeleteSync(ctx, "p1", "i1", t); },
       "/sync.SyncService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"ReplaceSync",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceSync(ctx, "p1", "i1", p, t);
       },
       "/sync.SyncService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化更新数据错误: ") + kWireNaN},
  };
  testing::ExpectWireRows(env_, rows);
}

// One row per method of the warning service.
TEST_F(FlowServicesCalls, EveryWarningMethodHasItsRow) {
  Context ctx = WithOutgoingMetadata(Background(), {{"x-mine", "1"}});
  std::vector<testing::WireRow> rows = {
      // WarnService
      {"QueryWarn",
       [&](Payload p, Target t) -> WireOutcome {
         // This query's metadata holds the caller's token in place of the service token. Its
         // request adds the archive beside the encoded query.
         return client_.QueryWarn(ctx, "p1", "user-token", "a1", p, t);
       },
       "/warning.WarnService/Query", Wire<warning::QueryWarningRequest>([](auto& m) {
         m.set_query(kWireData);
         m.set_archive("a1");
       }),
       WireForm::Count, true, Md{{"authorization", "user-token"}, {"x-request-project", "p1"}},
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"GetWarn",
       [&](Payload, Target t) -> WireOutcome { return client_.GetWarn(ctx, "p1", "a1", "i1", t); },
       "/warning.WarnService/Get",
       Wire<warning::GetOrDeleteWarningRequest>([](auto& m) {
         // The get sends archive "a1" beside the id. With no token argument it falls back to the
         // service token, as md("p1") in the row shows.
         m.set_id("i1");
         m.set_archive("a1");
       }),
       WireForm::Bytes,
       true,
       md("p1"),
       {}},
      {"BatchCreateWarn",
       [&](Payload p, Target t) -> WireOutcome { return client_.BatchCreateWarn(ctx, "p1", p, t); },
       "/warning.WarnService/BatchCreate", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"CreateWarn",
       [&](Payload p, Target t) -> WireOutcome { return client_.CreateWarn(ctx, "p1", p, t); },
       "/warning.WarnService/Create", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      // RuleService
      {"BatchCreateRule",
       [&](Payload p, Target t) -> WireOutcome { return client_.BatchCreateRule(ctx, "p1", p, t); },
       "/warning.RuleService/BatchCreate", CreateBytes(kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化插入数据错误: ") + kWireNaN},
      {"QueryRule",
       [&](Payload p, Target t) -> WireOutcome { return client_.QueryRule(ctx, "p1", p, t); },
       "/warning.RuleService/Query", QueryBytes(kWireData), WireForm::Count, true, md("p1"),
       std::string("序列化查询参数错误: ") + kWireNaN},
      {"DeleteRule",
       [&](Payload p, Target t) -> WireOutcome { return client_.DeleteRule(ctx, "p1", "i1", t); },
       "/warning.RuleService/Delete",
       KeyBytes("i1"),
       WireForm::Error,
       true,
       md("p1"),
       {}},
      {"UpdateRule",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.UpdateRule(ctx, "p1", "i1", p, t);
       },
       "/warning.RuleService/Update", UpdateBytes("i1", kWireData), WireForm::Error, true, md("p1"),
       std::string("序列化更新数据错误: ") + kWireNaN},
      {"ReplaceRule",
       [&](Payload p, Target t) -> WireOutcome {
         return client_.ReplaceRule(ctx, "p1", "i1", p, t);
       },
       "/warning.RuleService/Replace", UpdateBytes("i1", kWireData), WireForm::Error, true,
       md("p1"), std::string("序列化更新数据错误: ") + kWireNaN},
  };
  // Runs each row against the shared recorder.
  testing::ExpectWireRows(env_, rows);
}

}  // namespace
}  // namespace kestrune::apiclient
