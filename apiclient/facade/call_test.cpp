// The family templates against a real gRPC server of our own: the
// data-relay record service, whose RPCs take the common request messages.
#include "apiclient/facade/call.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/datarelay/datarelay.h"
#include "errors/errors.h"
#include "errors/response_error.h"
#include "logger/logger.h"
#include "testing/wait.h"

namespace kestrune::apiclient {
namespace {

using Relay = datarelay::DataRelayService::StubInterface;

struct Rec {
  std::string Id;
  int N = 0;
};
KESTRUNE_JSON(Rec, (Id, "id"), (N, "n"))

// What one call brought to the server.
struct Seen {
  std::string method;
  std::string request;  // id, query or data as sent
  std::string id;
  std::multimap<std::string, std::string> metadata;
};

// The record service: records every call and answers with the scripted
// reply, status or pause.
class RecordService final : public datarelay::DataRelayService::Service {
 public:
  api::Response reply;
  grpc::Status status = grpc::Status::OK;
  Duration pause{0};

  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  grpc::Status Query(grpc::ServerContext* c, const api::QueryRequest* r,
                     api::Response* out) override {
    return answer(c, "Query", r->query(), "", out);
  }
  grpc::Status Get(grpc::ServerContext* c, const api::GetOrDeleteRequest* r,
                   api::Response* out) override {
    return answer(c, "Get", "", r->id(), out);
  }
  grpc::Status Delete(grpc::ServerContext* c, const api::GetOrDeleteRequest* r,
                      api::Response* out) override {
    return answer(c, "Delete", "", r->id(), out);
  }
  grpc::Status Update(grpc::ServerContext* c, const api::UpdateRequest* r,
                      api::Response* out) override {
    return answer(c, "Update", r->data(), r->id(), out);
  }
  grpc::Status Replace(grpc::ServerContext* c, const api::UpdateRequest* r,
                       api::Response* out) override {
    return answer(c, "Replace", r->data(), r->id(), out);
  }
  grpc::Status Create(grpc::ServerContext* c, const api::CreateRequest* r,
                      api::Response* out) override {
    return answer(c, "Create", r->data(), "", out);
  }

 private:
  grpc::Status answer(grpc::ServerContext* c, std::string method, std::string request,
                      std::string id, api::Response* out) {
    Seen s{std::move(method), std::move(request), std::move(id), {}};
    for (const auto& [k, v] : c->client_metadata()) {
      std::string key(k.data(), k.size());
      // gRPC's own entries are not what the caller sent.
      if (key.rfind("grpc-", 0) == 0 || key == "user-agent" || key == ":authority") continue;
      s.metadata.emplace(key, std::string(v.data(), v.size()));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(std::move(s));
    }
    if (pause.count() > 0) {
      // Ends early when the client gives up, so the test does not wait.
      auto until = Clock::now() + pause;
      while (Clock::now() < until && !c->IsCancelled()) SleepFor(std::chrono::milliseconds(5));
    }
    *out = reply;
    return status;
  }

  std::mutex mu_;
  std::vector<Seen> calls_;
};

class FamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_) << "server did not start";
    auto ch = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                  grpc::InsecureChannelCredentials());
    stub_ = datarelay::DataRelayService::NewStub(ch);
    service_.reply.set_status(true);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // The accessor as the per-service client gives it: {stub, error}.
  auto access() {
    return [this] {
      ++accessCalls_;
      return std::pair<Relay*, Error>(accessErr_ ? nullptr : stub_.get(), accessErr_);
    };
  }
  Seen last() {
    auto calls = service_.Calls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? Seen{} : calls.back();
  }

  RecordService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::unique_ptr<Relay> stub_;
  int accessCalls_ = 0;
  Error accessErr_;
};

TEST_F(FamilyTest, ProjectMetadataIsTheCallsOnlyMetadata) {
  // The caller's own entries (its token included) never travel.
  Context ctx = WithOutgoingMetadata(Background(), {{"authorization", "mine"}, {"x-foo", "1"}});
  struct Case {
    std::string projectId, sent;
  } cases[] = {{"", "default"}, {"p1", "p1"}, {" p 2 ", " p 2 "}};
  for (const auto& c : cases) {
    Error err = facade::Query(ctx, c.projectId, nullptr, nullptr, "m", access(), &Relay::Query);
    ASSERT_FALSE(err) << err.Text();
    std::multimap<std::string, std::string> want{{"x-request-project", c.sent}};
    EXPECT_EQ(last().metadata, want) << "projectId=" << c.projectId;
  }
  // The context's values stay: its tracing span still travels.
  logger::SpanContext span;
  span.TraceID[15] = 1;
  span.SpanID[7] = 2;
  ASSERT_FALSE(
      facade::Get(logger::ContextWithSpan(ctx, span), "p", "r1", nullptr, access(), &Relay::Get)
          .err);
  Seen traced = last();
  ASSERT_EQ(traced.metadata.count("traceparent"), 1u);
  EXPECT_EQ(traced.metadata.find("traceparent")
                ->second.rfind("00-00000000000000000000000000000001-0000000000000002-", 0),
            0u);
  EXPECT_EQ(traced.metadata.size(), 2u);

  // A token-carrying call sends the caller's token as given, beside the project.
  Context tc = facade::TokenContext(ctx, "", "tok en");
  api::QueryRequest req;
  api::Response res;
  ASSERT_FALSE(facade::Invoke(tc, *stub_, &Relay::Query, req, &res));
  std::multimap<std::string, std::string> want{{"authorization", "tok en"},
                                               {"x-request-project", "default"}};
  EXPECT_EQ(last().metadata, want);
}

TEST_F(FamilyTest, AbsentAndNullPayloads) {
  Context ctx = Background();
  // Absent: the update and create checks end the call before connecting.
  EXPECT_EQ(facade::Update(ctx, "", "r1", nullptr, nullptr, "m", access(), &Relay::Update).Text(),
            "更新数据为空");
  EXPECT_EQ(facade::Replace(ctx, "", "r1", nullptr, nullptr, "m", access(), &Relay::Replace).Text(),
            "更新数据为空");
  EXPECT_EQ(facade::Create(ctx, "", nullptr, nullptr, "m", access(), &Relay::Create).Text(),
            "插入数据为空");
  EXPECT_EQ(facade::CreateMany(ctx, "", nullptr, nullptr, "m", access(), &Relay::Create).Text(),
            "插入数据为空");
  EXPECT_EQ(accessCalls_, 0);
  EXPECT_TRUE(service_.Calls().empty());

  // Present values that are null references are sent as null.
  const Rec* none = nullptr;
  std::shared_ptr<Rec> empty;
  ASSERT_FALSE(facade::Update(ctx, "", "r1", none, nullptr, "m", access(), &Relay::Update));
  EXPECT_EQ(last().request, "null");
  EXPECT_EQ(last().id, "r1");
  ASSERT_FALSE(facade::Create(ctx, "", empty, nullptr, "m", access(), &Relay::Create));
  EXPECT_EQ(last().request, "null");
  ASSERT_FALSE(facade::Create(ctx, "", json::Value(), nullptr, "m", access(), &Relay::Create));
  EXPECT_EQ(last().request, "null");
  // An absent query is sent as null; values by their JSON keys.
  ASSERT_FALSE(facade::Query(ctx, "", nullptr, nullptr, "m", access(), &Relay::Query));
  EXPECT_EQ(last().request, "null");
  Rec r{"a<b", 3};
  ASSERT_FALSE(facade::Replace(ctx, "", "r2", &r, nullptr, "m", access(), &Relay::Replace));
  EXPECT_EQ(last().method, "Replace");
  EXPECT_EQ(last().request, R"({"id":"a\u003cb","n":3})");
  ASSERT_FALSE(facade::Query(ctx, "", std::map<std::string, int>{{"b", 1}, {"a", 2}}, nullptr, "m",
                             access(), &Relay::Query));
  EXPECT_EQ(last().request, R"({"a":2,"b":1})");
  const char* text = "t&";
  ASSERT_FALSE(facade::Create(ctx, "", text, nullptr, "m", access(), &Relay::Create));
  EXPECT_EQ(last().request, R"("t\u0026")");
  ASSERT_FALSE(facade::Create(ctx, "", "lit", nullptr, "m", access(), &Relay::Create));
  EXPECT_EQ(last().request, R"("lit")");
}

TEST_F(FamilyTest, EmptyIdIsCheckedFirst) {
  Context ctx = Background();
  Rec r;
  std::vector<Error> errs = {
      facade::Get(ctx, "", "", nullptr, access(), &Relay::Get).err,
      facade::Delete(ctx, "", "", nullptr, access(), &Relay::Delete),
      facade::Update(ctx, "", "", &r, nullptr, "m", access(), &Relay::Update),
      facade::Replace(ctx, "", "", &r, nullptr, "m", access(), &Relay::Replace),
      // The id is checked before the payload.
      facade::Update(ctx, "", "", nullptr, nullptr, "m", access(), &Relay::Update),
  };
  for (const Error& e : errs) {
    EXPECT_EQ(e.Text(), "id为空");
    EXPECT_NE(e.Full(), e.Text()) << "the check error records the stack";
  }
  Error plain =
      facade::Get(ctx, "", "", nullptr, access(), &Relay::Get, {.plainKeyError = true}).err;
  EXPECT_EQ(plain.Text(), "id为空");
  EXPECT_EQ(plain.Full(), "id为空");
  EXPECT_EQ(accessCalls_, 0);
  EXPECT_TRUE(service_.Calls().empty());
}

TEST_F(FamilyTest, EncodingAndServiceClientOrder) {
  Context ctx = Background();
  accessErr_ = errors::New("grpc.Dial err");
  std::map<std::string, double> bad{{"x", std::nan("")}};
  // Query and delete-many encode before connecting ...
  EXPECT_EQ(
      facade::Query(ctx, "", bad, nullptr, "序列化查询参数为空", access(), &Relay::Query).Text(),
      "序列化查询参数为空: json: unsupported value: NaN");
  CountResult dm =
      facade::DeleteMany(ctx, "", bad, nullptr, "序列化查询参数错误", access(), &Relay::Query);
  EXPECT_EQ(dm.err.Text(), "序列化查询参数错误: json: unsupported value: NaN");
  EXPECT_EQ(accessCalls_, 0);
  // ... update and create connect first, returning the accessor's error unchanged.
  Error up =
      facade::Update(ctx, "", "r1", bad, nullptr, "序列化更新数据错误", access(), &Relay::Update);
  EXPECT_TRUE(up == accessErr_);
  EXPECT_TRUE(facade::Create(ctx, "", bad, nullptr, "m", access(), &Relay::Create) == accessErr_);
  EXPECT_TRUE(facade::Get(ctx, "", "r1", nullptr, access(), &Relay::Get).err == accessErr_);
  EXPECT_EQ(accessCalls_, 3);

  accessErr_ = Error();
  EXPECT_EQ(
      facade::Update(ctx, "", "r1", bad, nullptr, "序列化更新数据错误", access(), &Relay::Update)
          .Text(),
      "序列化更新数据错误: json: unsupported value: NaN");
  EXPECT_EQ(facade::Create(ctx, "", bad, nullptr, facade::kEncoderErrorUnchanged, access(),
                           &Relay::Create)
                .Text(),
            "json: unsupported value: NaN");
  EXPECT_TRUE(service_.Calls().empty());

  // An accessor that has no stub and no error.
  auto noStub = [] { return std::pair<Relay*, Error>(nullptr, Error()); };
  EXPECT_EQ(facade::Get(ctx, "", "r1", nullptr, noStub, &Relay::Get).err.Text(), "客户端是空");
}

TEST_F(FamilyTest, ReplyReading) {
  Context ctx = Background();
  Rec target{"untouched", 7};
  Rec r{"x", 1};

  // status true, empty result: success, nothing decoded, no bytes.
  BytesResult g = facade::Get(ctx, "", "r1", &target, access(), &Relay::Get);
  ASSERT_FALSE(g.err) << g.err.Text();
  EXPECT_EQ(g.result, "");
  EXPECT_EQ(target.Id, "untouched");

  // status false with a result: a response error, nothing decoded.
  service_.reply.set_status(false);
  service_.reply.set_code(100030002);
  service_.reply.set_info("资源不存在");
  service_.reply.set_detail("no %d row");
  service_.reply.set_result(R"({"id":"r1","n":2})");
  service_.reply.set_count(9);
  Error e = facade::Update(ctx, "", "r1", &r, &target, "m", access(), &Relay::Update);
  auto* re = e.As<errors::ResponseError>();
  ASSERT_NE(re, nullptr) << e.Text();
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(re->Code, 100030002);
  EXPECT_EQ(e.Text(), "资源不存在: no %d row");
  EXPECT_EQ(target.Id, "untouched");
  CountResult cq = facade::CountQuery(ctx, "", nullptr, nullptr, "m", access(), &Relay::Query);
  EXPECT_TRUE(cq.err);
  EXPECT_EQ(cq.count, 0);
  g = facade::Get(ctx, "", "r1", nullptr, access(), &Relay::Get);
  EXPECT_TRUE(g.err);
  EXPECT_EQ(g.result, "");

  // status true with a result: decoded, and the bytes returned also without a target.
  service_.reply.set_status(true);
  g = facade::Get(ctx, "p", "r1", nullptr, access(), &Relay::Get);
  ASSERT_FALSE(g.err);
  EXPECT_EQ(g.result, R"({"id":"r1","n":2})");
  ASSERT_FALSE(facade::Create(ctx, "", &r, &target, "m", access(), &Relay::Create));
  EXPECT_EQ(target.Id, "r1");
  EXPECT_EQ(target.N, 2);
  cq = facade::CountQuery(ctx, "", nullptr, nullptr, "m", access(), &Relay::Query);
  ASSERT_FALSE(cq.err);
  EXPECT_EQ(cq.count, 9);
  json::Value any;
  ASSERT_FALSE(facade::Query(ctx, "", nullptr, &any, "m", access(), &Relay::Query));
  EXPECT_EQ(any["n"], 2.0);

  // A result that does not fit the target.
  service_.reply.set_result("[1]");
  e = facade::Delete(ctx, "", "r1", &target, access(), &Relay::Delete);
  EXPECT_EQ(e.Text().rfind("解析请求结果错误: ", 0), 0u) << e.Text();
}

TEST_F(FamilyTest, CallErrors) {
  Rec r{"x", 1};
  // A deadline that passes during the call.
  service_.pause = std::chrono::seconds(20);
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
    Error e = facade::Update(ctx, "", "r1", &r, nullptr, "m", access(), &Relay::Update);
    EXPECT_TRUE(e == errors::deadLine()) << e.Text();
    // The reading without the time-out mapping keeps the cause.
    auto [ctx2, cancel2] = WithTimeout(Background(), std::chrono::milliseconds(100));
    e = facade::Update(ctx2, "", "r1", &r, nullptr, "m", access(), &Relay::Update,
                       {.reading = facade::Reading::NoTimeoutMapping});
    EXPECT_EQ(e.Text(),
              "请求错误: rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    cancel();
    cancel2();
  }
  {
    // gRPC's timer for the same deadline may end the call before the
    // context's timer has marked the context done; the text is the
    // context's all the same. A context whose deadline comes first and whose
    // callback holds the deadline timer makes that order certain.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto [hold, holdCancel] = WithTimeout(Background(), std::chrono::milliseconds(10));
    auto holding = hold.OnDone([returned] {
      testing::WaitFor([&] { return returned->load(); }, std::chrono::seconds(5));
    });
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
    Error e = facade::Update(ctx, "", "r1", &r, nullptr, "m", access(), &Relay::Update,
                             {.reading = facade::Reading::NoTimeoutMapping});
    *returned = true;
    EXPECT_EQ(e.Text(),
              "请求错误: rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    cancel();
    holdCancel();
  }
  service_.pause = Duration(0);
  size_t served = service_.Calls().size();
  {
    // Expired before the call: nothing is sent.
    auto [ctx, cancel] = WithTimeout(Background(), Duration(0));
    EXPECT_TRUE(facade::Get(ctx, "", "r1", nullptr, access(), &Relay::Get).err ==
                errors::deadLine());
    cancel();
    auto [cctx, ccancel] = WithCancel(Background());
    ccancel();
    EXPECT_EQ(facade::Get(cctx, "", "r1", nullptr, access(), &Relay::Get).err.Text(),
              "请求错误: rpc error: code = Canceled desc = context canceled");
    EXPECT_EQ(service_.Calls().size(), served);
  }
  // The peer reports the deadline as status 4.
  service_.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow");
  EXPECT_TRUE(facade::Get(Background(), "", "r1", nullptr, access(), &Relay::Get).err ==
              errors::deadLine());
  EXPECT_EQ(facade::Get(Background(), "", "r1", nullptr, access(), &Relay::Get,
                        {.reading = facade::Reading::NoTimeoutMapping})
                .err.Text(),
            "请求错误: rpc error: code = DeadlineExceeded desc = slow");
  service_.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  EXPECT_EQ(facade::Get(Background(), "", "r1", nullptr, access(), &Relay::Get).err.Text(),
            "请求错误: rpc error: code = Unavailable desc = down");
}

TEST_F(FamilyTest, DeleteAll) {
  service_.reply.set_count(4);
  // The delete-all entry and the project, which replaces a header of its name.
  CountResult r =
      facade::DeleteAll(Background(), "p1", {{"X-Delete-All", "pw"}}, access(), &Relay::Query);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.count, 4);
  std::multimap<std::string, std::string> want{{"x-delete-all", "pw"}, {"x-request-project", "p1"}};
  EXPECT_EQ(last().metadata, want);
  EXPECT_EQ(last().request, "");
  ASSERT_FALSE(
      facade::DeleteAll(Background(), "", {{"x-request-project", "h"}}, access(), &Relay::Query)
          .err);
  want = {{"x-request-project", "default"}};
  EXPECT_EQ(last().metadata, want);

  // No delete-all values in the context: an entry with an empty name, which
  // the gRPC layer refuses before sending.
  size_t served = service_.Calls().size();
  r = facade::DeleteAll(Background(), "", {{"", ""}}, access(), &Relay::Query);
  EXPECT_EQ(r.err.Text().rfind("请求错误: ", 0), 0u) << r.err.Text();
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(service_.Calls().size(), served);

  // Its reading has no time-out mapping.
  service_.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow");
  r = facade::DeleteAll(Background(), "", {{"h", "pw"}}, access(), &Relay::Query);
  EXPECT_EQ(r.err.Text(), "请求错误: rpc error: code = DeadlineExceeded desc = slow");
  service_.status = grpc::Status::OK;
  service_.reply.set_status(false);
  r = facade::DeleteAll(Background(), "", {{"h", "pw"}}, access(), &Relay::Query);
  EXPECT_NE(r.err.As<errors::ResponseError>(), nullptr);
  EXPECT_EQ(r.count, 0);
}

}  // namespace
}  // namespace kestrune::apiclient
