// The token holder, the request credentials and the per-service clients,
// against a real etcd registry and in-process stand-ins of the platform's
// services found through it.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.pb.h"
#include "apiclient/algorithm/client.h"
#include "apiclient/apitransport/apitransport.h"
#include "apiclient/auth/client.h"
#include "apiclient/auth/credential.h"
#include "apiclient/core/client.h"
#include "apiclient/driver/client.h"
#include "apiclient/report/client.h"
#include "apiclient/spm/client.h"
#include "apiclient/warning/client.h"
#include "base/grpc.h"
#include "errors/errors.h"
#include "errors/response_error.h"
#include "logger/logger.h"
#include "sdk/etcd/client.h"
#include "testing/etcd_env.h"
#include "testing/platform_standin.h"

namespace kestrune::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::NowSeconds;
using testing::PlatformStandin;
using ::testing::StartsWith;

// Full gRPC method names under which the test servers record calls. The first two are the token
// requests, which the credential exempts from carrying a token.
constexpr const char* kSpmToken = "/spm.UserService/GetToken";
constexpr const char* kCoreToken = "/core.AppService/GetToken";
constexpr const char* kCoreQuery = "/core.UserService/Query";

// One etcd and one etcd client for the binary; the log goes to a file that
// LogMark reads.
using Env = testing::EtcdLogEnv;
using LogMark = testing::EnvLogMark;

// A registry namespace of its own per test.
std::string uniqueNamespace() {
  // The counter is shared by every call, and fetch_add hands each call its own number even when
  // tests race. So the first call gives "/auth0/microservices", the next "/auth1/microservices",
  // and no two tests see each other's registrations.
  static std::atomic<int> n{0};
  return Sprintf("/auth%d/microservices", n.fetch_add(1));
}

// The registry sits on the binary's single etcd client but only follows ns, so it sees just the
// servers this test registered. Lookups are first retried after 50ms.
conn::RegistryPtr registryAt(const std::string& ns) {
  conn::RegistryOptions o;
  o.Namespace = ns;
  o.Retry.initial = 50ms;
  return conn::NewRegistry(Env::get().client, o);
}

// Every value under key in the call's recorded metadata, in the map's order. An absent key gives
// an empty vector, which is how tests check that a header was not sent.
std::vector<std::string> values(const testing::RecordedCall& c, const std::string& key) {
  std::vector<std::string> out;
  auto [b, e] = c.metadata.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// A parse failure is a non-fatal test failure; the partly filled message is still returned so the
// caller's checks go on and report their own mismatch.
api::TokenRequest tokenRequestOf(const testing::RecordedCall& c) {
  api::TokenRequest r;
  EXPECT_TRUE(r.ParseFromString(c.request));
  return r;
}

// The spm and core stand-ins registered under a namespace of their own, a
// token holder of the given settings with its credential, and the two
// per-service clients it uses.
struct Platform {
  // Both servers start and register under ns before any client is made, so the first lookup can
  // find them. The credential keeps only a weak pointer to the holder: a strong one would form a
  // cycle of holder, per-service clients, credential and holder again. Once the holder is gone,
  // lock() gives null and token requests fail.
  explicit Platform(config::Config c) : ns(uniqueNamespace()), registry(registryAt(ns)) {
    EXPECT_TRUE(spmSrv.Start());
    EXPECT_TRUE(coreSrv.Start());
    EXPECT_TRUE(spmSrv.Register(Env::get().etcd, ns, "spm"));
    EXPECT_TRUE(coreSrv.Register(Env::get().etcd, ns, "core"));
    holder = std::make_shared<Client>(c);
    std::weak_ptr<Client> weak = holder;
    cred = NewCustomCredential([weak] { return weak.lock(); });
    auto s = spm::NewClient(c, registry, conn::WithPerRPCCredentials(cred), cred->HttpToken());
    auto k = core::NewClient(c, registry, conn::WithPerRPCCredentials(cred), cred->HttpToken());
    spmClient = s.client;
    coreClient = k.client;
    cleanups = {s.cleanup, k.cleanup};
    // This runs last because the per-service clients need the credential, and the credential needs
    // the holder to exist first.
    holder->SetClient(spmClient, coreClient);
  }
  // Each cleanup closes what its per-service client opened. The remaining members are then
  // destroyed in reverse order of declaration.
  ~Platform() {
    for (auto& c : cleanups) c();
  }

  // One core user query under ctx.
  grpc::Status query(const Context& ctx) {
    // The stub belongs to the core client, so the query goes through the credential. It carries
    // the holder's token unless ctx already has an authorization entry. Failures to get the stub
    // or to prepare the context come back as INTERNAL, so callers check a single status.
    auto [stub, err] = coreClient->GetUserServiceClient();
    if (err) return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
    grpc::ClientContext cc;
    PreparedCall p = PrepareClientContext(ctx, cc);
    if (!p.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, p.error.Text());
    api::QueryRequest req;
    api::Response res;
    return stub->Query(&cc, req, &res);
  }

  std::string ns;
  conn::RegistryPtr registry;
  PlatformStandin spmSrv, coreSrv;
  std::shared_ptr<Client> holder;
  CustomCredentialPtr cred;
  std::shared_ptr<spm::Client> spmClient;
  std::shared_ptr<core::Client> coreClient;
  std::vector<apiclient::CleanupFunc> cleanups;
};

// Every holder gets the key pair ak-1/sk-1, which the token tests look for in recorded requests.
// ProjectId stays empty unless it is given.
config::Config settings(const std::string& type, const std::string& projectId = "") {
  config::Config c;
  c.Type = type;
  c.ProjectId = projectId;
  c.AK = "ak-1";
  c.SK = "sk-1";
  c.Timeout = 20;
  return c;
}

// ---------------------------------------------------------------------------
// The token holder

TEST(TokenHolderTest, TokenIsKeptUntilItsExpirySecond) {
  // Type tenant, so every fetch goes to the spm server.
  Platform p(settings("tenant"));
  // Expiring at the current second: already expired when it is next asked.
  p.spmSrv.SetToken(kSpmToken, "t1", NowSeconds());
  // ExpiresAt equals the current second, so on the next call nowSeconds() < ExpiresAt is false and
  // the holder fetches again.
  auto first = p.holder->Token();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.token, "t1");

  // The second call fetches t2, valid for an hour. The third call reuses it without a request,
  // which is why exactly two token requests are recorded.
  p.spmSrv.SetToken(kSpmToken, "t2", NowSeconds() + 3600);
  auto second = p.holder->Token();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.token, "t2");
  auto third = p.holder->Token();
  EXPECT_EQ(third.token, "t2");

  auto calls = p.spmSrv.Calls(kSpmToken);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(tokenRequestOf(calls[0]).ak(), "ak-1");
  EXPECT_EQ(tokenRequestOf(calls[0]).sk(), "sk-1");
  // Token requests carry neither a token nor a project.
  EXPECT_TRUE(values(calls[0], "authorization").empty());
  EXPECT_TRUE(values(calls[0], "x-request-project").empty());
}

// Tenant always asks spm, even when a project is set. Project always asks core and sends its
// ProjectId as x-request-project, even when the id is empty.
TEST(TokenHolderTest, RequestByType) {
  struct Case {
    std::string type, projectId;
    bool core;  // else spm
  };
  for (const Case& tc :
       {Case{"tenant", "p1", false}, Case{"project", "p1", true}, Case{"project", "", true}}) {
    SCOPED_TRACE(tc.type + "/" + tc.projectId);
    Platform p(settings(tc.type, tc.projectId));
    p.spmSrv.SetToken(kSpmToken, "spm-token", NowSeconds() + 3600);
    p.coreSrv.SetToken(kCoreToken, "core-token", NowSeconds() + 3600);
    auto t = p.holder->Token();
    ASSERT_FALSE(t.err) << t.err.Text();
    EXPECT_EQ(t.token, tc.core ? "core-token" : "spm-token");
    EXPECT_EQ(p.spmSrv.Calls(kSpmToken).size(), tc.core ? 0u : 1u);
    EXPECT_EQ(p.coreSrv.Calls(kCoreToken).size(), tc.core ? 1u : 0u);
    if (tc.core) {
      auto call = p.coreSrv.Calls(kCoreToken).at(0);
      // For the case with an empty ProjectId the header is still sent, with an empty value, so
      // ElementsAre("") holds.
      EXPECT_THAT(values(call, "x-request-project"), ElementsAre(tc.projectId));
      EXPECT_EQ(tokenRequestOf(call).ak(), "ak-1");
    }
  }
}

// Types are compared exactly and case-sensitively, so "Tenant" and "PROJECT" fail like "" and
// "app". The error comes before any stub is fetched, so neither server records a call.
TEST(TokenHolderTest, UnknownTypeFailsWithoutRequest) {
  for (const char* type : {"Tenant", "PROJECT", "", "app"}) {
    SCOPED_TRACE(type);
    Platform p(settings(type));
    p.spmSrv.SetToken(kSpmToken, "t", NowSeconds() + 3600);
    p.coreSrv.SetToken(kCoreToken, "t", NowSeconds() + 3600);
    auto t = p.holder->Token();
    EXPECT_EQ(t.err.Text(), "未知ak、sk类型");
    EXPECT_EQ(t.token, "");
    EXPECT_TRUE(p.spmSrv.Calls(kSpmToken).empty());
    EXPECT_TRUE(p.coreSrv.Calls(kCoreToken).empty());
  }
}

// Four kinds of failure come in turn: a refused reply, a transport failure, a deadline and an
// unparsable result. Each one leaves no stored token, so the next Token() asks again. The fifth
// request succeeds, giving five recorded token requests.
TEST(TokenHolderTest, FailedFetchesChangeNothingAndAreRetried) {
  Platform p(settings("tenant"));
  // Code 1001, info "拒绝 50%", detail "bad %d". The percent signs check that neither the info nor
  // the detail is ever used as a format.
  p.spmSrv.SetRefusal(kSpmToken, 1001, "拒绝 50%", "bad %d");
  auto refused = p.holder->Token();
  ASSERT_TRUE(refused.err);
  auto* re = refused.err.As<errors::ResponseError>();
  ASSERT_NE(re, nullptr);
  // A reply with a false status becomes a ResponseError with HTTP status 400 and the server's
  // code. Message is the prefix plus the info, ERR is the detail, and Text() joins the two with ":
  // ".
  EXPECT_EQ(re->StatusCode, 400);
  EXPECT_EQ(re->Code, 1001);
  EXPECT_EQ(re->Message, "请求token响应错误: 拒绝 50%");
  EXPECT_EQ(re->ERR.Text(), "bad %d");
  EXPECT_EQ(refused.err.Text(), "请求token响应错误: 拒绝 50%: bad %d");

  p.spmSrv.Grpc().SetFailure(kSpmToken, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(p.holder->Token().err.Text(),
            "请求token错误: rpc error: code = Unavailable desc = down");

  p.spmSrv.Grpc().SetFailure(kSpmToken, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"));
  // A deadline is recognised through errors::Is against errors::deadLine(), not through the error
  // text.
  EXPECT_TRUE(errors::Is(p.holder->Token().err, errors::deadLine()));

  p.spmSrv.SetResult(kSpmToken, "not json");
  // The call succeeds but its result is not a JSON token, so json::Unmarshal fails and the message
  // keeps its prefix.
  EXPECT_THAT(p.holder->Token().err.Text(), StartsWith("解析 token 请求结果错误: "));

  p.spmSrv.SetToken(kSpmToken, "good", NowSeconds() + 3600);
  auto good = p.holder->Token();
  EXPECT_FALSE(good.err);
  EXPECT_EQ(good.token, "good");
  EXPECT_EQ(p.spmSrv.Calls(kSpmToken).size(), 5u);
}

// Six queries race on a holder that has no token yet. Token() holds its lock across the fetch, so
// five callers wait and then reuse the one token: one core token request, and each of the six
// queries carries "shared".
TEST(TokenHolderTest, ConcurrentFirstCallsMakeOneRequest) {
  Platform p(settings("project", "p1"));
  p.coreSrv.SetToken(kCoreToken, "shared", NowSeconds() + 3600);
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return p.query(Background()); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get().ok());
  EXPECT_EQ(p.coreSrv.Calls(kCoreToken).size(), 1u);
  auto queries = p.coreSrv.Calls(kCoreQuery);
  ASSERT_EQ(queries.size(), 6u);
  for (const auto& q : queries) EXPECT_THAT(values(q, "authorization"), ElementsAre("shared"));
}

// ---------------------------------------------------------------------------
// The gRPC credential

TEST(CredentialTest, TokenArrivesAsAuthorization) {
  // Tenant type: the spm fetch supplies the token, and the core query records what the credential
  // added.
  Platform p(settings("tenant"));
  p.spmSrv.SetToken(kSpmToken, "tok-1", NowSeconds() + 3600);
  Context ctx = WithOutgoingMetadata(Background(), {{"x-request-project", "p9"}});
  ASSERT_TRUE(p.query(ctx).ok());
  auto q = p.coreSrv.Calls(kCoreQuery).at(0);
  // The bare token, no scheme word; the caller's metadata travels too.
  EXPECT_THAT(values(q, "authorization"), ElementsAre("tok-1"));
  EXPECT_THAT(values(q, "x-request-project"), ElementsAre("p9"));
  // The credential's own token request to spm is exempt, so it went out with no authorization.
  EXPECT_TRUE(values(p.spmSrv.Calls(kSpmToken).at(0), "authorization").empty());
}

// A non-empty caller authorization makes the credential skip the holder entirely. The refusal set
// on spm is never reached and no token request is recorded.
TEST(CredentialTest, CallerAuthorizationIsKept) {
  Platform p(settings("tenant"));
  p.spmSrv.SetRefusal(kSpmToken, 1, "no", "no");  // any fetch would fail the call
  ASSERT_TRUE(p.query(WithOutgoingMetadata(Background(), {{"authorization", "mine"}})).ok());
  EXPECT_THAT(values(p.coreSrv.Calls(kCoreQuery).at(0), "authorization"), ElementsAre("mine"));
  EXPECT_TRUE(p.spmSrv.Calls(kSpmToken).empty());

  // An empty one does not count: the holder's token is added.
  p.spmSrv.SetToken(kSpmToken, "tok-2", NowSeconds() + 3600);
  // callerAuthorized looks only at the first authorization entry and treats an empty value as
  // absent. The holder's token is then added, and Contains is used because the empty value may be
  // recorded alongside tok-2.
  ASSERT_TRUE(p.query(WithOutgoingMetadata(Background(), {{"authorization", ""}})).ok());
  EXPECT_THAT(values(p.coreSrv.Calls(kCoreQuery).at(1), "authorization"),
              ::testing::Contains("tok-2"));
  EXPECT_EQ(p.spmSrv.Calls(kSpmToken).size(), 1u);
}

// One call of method over cc through the generic stub; its status.
grpc::Status genericCall(const std::shared_ptr<grpc::ChannelInterface>& cc,
                         const std::string& method) {
  // An empty unary request through the generic stub, so any method name can be sent. The 20s
  // deadline bounds the wait. Tag 1 marks the single Finish, and Next returns once it completes.
  // The queue is then shut down and drained, as it must be before it is destroyed.
  grpc::GenericStub stub(cc);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  grpc::CompletionQueue cq;
  grpc::ByteBuffer req, res;
  auto call = stub.PrepareUnaryCall(&ctx, method, req, &cq);
  call->StartCall();
  grpc::Status st;
  call->Finish(&res, &st, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return st;
}

// Type bogus, so every token request fails with the unknown-type error.
TEST(CredentialTest, ExemptCallsCarryNoToken) {
  // A holder that can give no token: exempt calls still go out, others
  // fail unsent with the token error. The instance has no health service,
  // so its health watches reach the recorder as well.
  Platform p(settings("bogus"));
  PlatformStandin plain(false);
  ASSERT_TRUE(plain.Start());
  ASSERT_TRUE(plain.Register(Env::get().etcd, p.ns, "plain"));
  // A connection made straight from the holder's settings and credential, without any per-service
  // client wrapped around it.
  auto [cc, err] = conn::CreateConn("plain", p.holder->Settings(), p.registry,
                                    {conn::WithPerRPCCredentials(p.cred)});
  ASSERT_FALSE(err) << err.Text();
  // The status of each call is not checked; only the recorded call and its missing authorization
  // matter.
  for (const char* method : {kSpmToken, kCoreToken, "/grpc.health.v1.Health/Watch"}) {
    SCOPED_TRACE(method);
    genericCall(cc, method);
    auto calls = plain.Calls(method);
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(values(calls.back(), "authorization").empty());
  }
  // A non-exempt method fails in the credential. gRPC turns that into UNAUTHENTICATED carrying the
  // holder's error text, and nothing reaches the server.
  grpc::Status st = genericCall(cc, kCoreQuery);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_THAT(st.error_message(), HasSubstr("未知ak、sk类型"));
  EXPECT_TRUE(plain.Calls(kCoreQuery).empty());
  (void)cc->Close();
}

// Background() carries no RequestInfo and no client request, so both paths fail with the context
// error before the getter is called. The HTTP stage also never calls next.
TEST(CredentialTest, OutsideACallOrRequest) {
  auto cred = NewCustomCredential([] { return ClientPtr(); });
  EXPECT_EQ(cred->GetRequestMetadata(Background(), {}).err.Text(), "客户端上下文错误");
  bool reached = false;
  conn::Request req;
  conn::Handler next = [&](const Context&, conn::Request&) {
    reached = true;
    return conn::ResponseResult{};
  };
  EXPECT_EQ(cred->HttpToken()(Background(), req, next).err.Text(), "客户端上下文错误");
  EXPECT_FALSE(reached);
}

// The HTTP stage copies the Transport's headers, always sets Request-Type: service, and adds
// "Bearer" plus the token only when no Authorization header is set.
TEST(CredentialTest, HttpTokenStage) {
  Platform p(settings("tenant"));
  p.spmSrv.SetToken(kSpmToken, "tok-h", NowSeconds() + 3600);
  auto [rest, err] = p.coreClient->GetRestClient();
  ASSERT_FALSE(err) << err.Text();

  auto tr = std::make_shared<apitransport::Transport>();
  tr->ReqHeader["x-request-project"] = "p1";
  conn::Request req;
  req.Path = "/core/t/schema";
  auto r = rest->Do(apitransport::NewClientContext(Background(), tr), req);
  ASSERT_FALSE(r.err) << r.err.Text();

  conn::Request own;
  own.Path = "/core/t/schema";
  own.SetHeader("Authorization", "Bearer mine");
  ASSERT_FALSE(rest->Do(Background(), own).err);

  auto seen = p.coreSrv.HttpRequests();
  ASSERT_EQ(seen.size(), 2u);
  // Names match when neither sorts before the other under the header map's own comparator, so the
  // lookup follows the map's case rules.
  auto header = [](const testing::RecordedHttpRequest& r, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      if (conn::Header::key_compare()(k, name) == false &&
          conn::Header::key_compare()(name, k) == false)
        out.push_back(v);
    }
    return out;
  };
  EXPECT_THAT(header(seen[0], "x-request-project"), ElementsAre("p1"));
  EXPECT_THAT(header(seen[0], "Request-Type"), ElementsAre("service"));
  EXPECT_THAT(header(seen[0], "Authorization"), ElementsAre("Bearer tok-h"));
  // No Transport: no project header; the caller's own authorization stays.
  EXPECT_TRUE(header(seen[1], "x-request-project").empty());
  EXPECT_THAT(header(seen[1], "Request-Type"), ElementsAre("service"));
  EXPECT_THAT(header(seen[1], "Authorization"), ElementsAre("Bearer mine"));
  // Only the first request needed a token; the second had its own authorization, so one fetch was
  // made in all.
  EXPECT_EQ(p.spmSrv.Calls(kSpmToken).size(), 1u);
}

TEST(CredentialTest, HttpRequestIsNotSentWhenTheTokenCannotBeHad) {
  Platform p(settings("tenant"));
  auto [rest, err] = p.coreClient->GetRestClient();
  ASSERT_FALSE(err) << err.Text();
  auto send = [&] {
    conn::Request req;
    req.Path = "/core/t/schema";
    return rest->Do(Background(), req);
  };

  // Each send tries a fresh fetch. A failed fetch fails the request before it is sent, so the core
  // server sees no HTTP request and spm records two token requests.
  p.spmSrv.SetRefusal(kSpmToken, 1001, "拒绝", "no");
  EXPECT_EQ(send().err.Text(), "请求token响应错误: 拒绝: no");
  p.spmSrv.Grpc().SetFailure(kSpmToken, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(send().err.Text(), "请求token错误: rpc error: code = Unavailable desc = down");
  EXPECT_TRUE(p.coreSrv.HttpRequests().empty());
  EXPECT_EQ(p.spmSrv.Calls(kSpmToken).size(), 2u);

  // Once a token can be had, the next request fetches it and goes out.
  p.spmSrv.SetToken(kSpmToken, "tok-late", NowSeconds() + 3600);
  ASSERT_FALSE(send().err);
  auto seen = p.coreSrv.HttpRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(p.spmSrv.Calls(kSpmToken).size(), 3u);
}

// The Transport value contains CR LF. The request fails with an invalid-header error and is never
// sent.
TEST(CredentialTest, TransportHeaderThatWouldBreakTheRequestIsRefused) {
  Platform p(settings("tenant"));
  p.spmSrv.SetToken(kSpmToken, "tok", NowSeconds() + 3600);
  auto [rest, err] = p.coreClient->GetRestClient();
  ASSERT_FALSE(err) << err.Text();
  auto tr = std::make_shared<apitransport::Transport>();
  tr->ReqHeader["x-request-project"] = "p1\r\nX-Injected: yes";
  conn::Request req;
  req.Path = "/core/t/schema";
  auto r = rest->Do(apitransport::NewClientContext(Background(), tr), req);
  EXPECT_THAT(r.err.Text(), HasSubstr("invalid header field value for \"x-request-project\""));
  EXPECT_TRUE(p.coreSrv.HttpRequests().empty());
}

// ---------------------------------------------------------------------------
// Per-service clients

// Settings, registry and credentials for clients made outside a Platform.
struct Parts {
  // By default a registry on a fresh namespace. The AK is changed so the log can be searched for
  // it. The credential's getter always returns null, so no token can ever be had.
  explicit Parts(conn::RegistryPtr r = registryAt(uniqueNamespace())) : registry(std::move(r)) {
    cfg = settings("tenant");
    cfg.AK = "ak-secret";
    cred = NewCustomCredential([] { return ClientPtr(); });
  }
  conn::DialOption option() const { return conn::WithPerRPCCredentials(cred); }
  config::Config cfg;
  conn::RegistryPtr registry;
  CustomCredentialPtr cred;
};

// NewClient makes no connection; the counts stay at zero until first use. Four threads race on the
// first GetWarnServiceClient and all receive the same stub. The rule stub shares that connection,
// so one connection line is logged, and two REST client calls log one creation. The AK never
// appears in the log.
TEST(ServiceClientTest, ConnectsOnFirstUseOnce) {
  Parts parts;
  LogMark mark;
  auto w = warning::NewClient(parts.cfg, parts.registry, parts.option(), parts.cred->HttpToken());
  ASSERT_FALSE(w.err);
  EXPECT_EQ(mark.Count("grpc client cc"), 0u);
  EXPECT_EQ(mark.Count("http client createConn"), 0u);

  std::vector<std::future<std::shared_ptr<warning::WarnService::StubInterface>>> firsts;
  for (int i = 0; i < 4; ++i) {
    firsts.push_back(std::async(std::launch::async, [&] {
      auto [stub, err] = w.client->GetWarnServiceClient();
      EXPECT_FALSE(err);
      return stub;
    }));
  }
  std::set<void*> stubs;
  for (auto& f : firsts) stubs.insert(f.get().get());
  EXPECT_EQ(stubs.size(), 1u);
  EXPECT_NE(*stubs.begin(), nullptr);
  auto [rule, ruleErr] = w.client->GetRuleServiceClient();
  EXPECT_FALSE(ruleErr);
  EXPECT_NE(rule, nullptr);
  EXPECT_EQ(mark.Count("warning grpc client cc, {Gateway:"), 1u);

  ASSERT_FALSE(w.client->GetRestClient().err);
  ASSERT_FALSE(w.client->GetRestClient().err);
  EXPECT_EQ(mark.Count("warning http client createConn, {Gateway:"), 1u);
  EXPECT_EQ(mark.Count("ak-secret"), 0u);
  w.cleanup();
}

// NewRegistry(nullptr) cannot be watched, so dialling fails. A failed connection is not kept, so
// the second getter dials again and logs a second line.
TEST(ServiceClientTest, FailedConnectionIsRetried) {
  // A registry that cannot be watched.
  Parts parts(conn::NewRegistry(nullptr));
  LogMark mark;
  auto r = report::NewClient(parts.cfg, parts.registry, parts.option(), parts.cred->HttpToken());
  EXPECT_THAT(r.client->GetReportServiceClient().err.Text(), StartsWith("grpc.Dial err: "));
  EXPECT_THAT(r.client->GetReportCopyServiceClient().err.Text(), StartsWith("grpc.Dial err: "));
  EXPECT_EQ(mark.Count("report grpc client cc"), 2u);
  EXPECT_THAT(r.client->GetRestClient().err.Text(), StartsWith("create http client err: "));
  r.cleanup();
}

// Unlike the others, the algorithm client connects at construction. With a broken registry,
// construction itself fails, returning a null client and an empty cleanup.
TEST(ServiceClientTest, AlgorithmConnectsAtConstruction) {
  Parts parts;
  LogMark mark;
  auto a = algorithm::NewClient(parts.cfg, parts.registry, parts.option(), parts.cred->HttpToken());
  ASSERT_FALSE(a.err) << a.err.Text();
  EXPECT_EQ(mark.Count("algorithm http client createConn"), 1u);
  EXPECT_EQ(mark.Count("algorithm grpc client cc"), 1u);
  EXPECT_NE(a.client->AlgorithmClient, nullptr);
  EXPECT_NE(a.client->LocalAlgorithmClient, nullptr);
  EXPECT_EQ(a.client->GetLocalAlgorithmClient().client, a.client->LocalAlgorithmClient);
  a.cleanup();

  Parts broken(conn::NewRegistry(nullptr));
  auto b =
      algorithm::NewClient(broken.cfg, broken.registry, broken.option(), broken.cred->HttpToken());
  EXPECT_THAT(b.err.Text(), StartsWith("create http client err: "));
  EXPECT_EQ(b.client, nullptr);
  EXPECT_FALSE(b.cleanup);
}

// Each connection or HTTP client, when closed, stops following the registry
// and says so in the layer's debug log; the clean-up's closes are read there.
constexpr const char* kStopped = "[resolver] stopped following the ";

// Cleanup closes only what was made, the HTTP client before the gRPC connection, and logs no close
// errors.
TEST(ServiceClientTest, CleanupClosesWhatWasMadeHttpFirst) {
  Platform p(settings("tenant"));
  p.spmSrv.SetToken(kSpmToken, "tok", NowSeconds() + 3600);
  PlatformStandin warn;
  ASSERT_TRUE(warn.Start());
  ASSERT_TRUE(warn.Register(Env::get().etcd, p.ns, "warning"));
  auto make = [&] {
    return warning::NewClient(p.holder->Settings(), p.registry, conn::WithPerRPCCredentials(p.cred),
                              p.cred->HttpToken());
  };
  auto call = [](const std::shared_ptr<warning::Client>& w) {
    auto [stub, err] = w->GetWarnServiceClient();
    EXPECT_FALSE(err);
    grpc::ClientContext cc;
    warning::QueryWarningRequest req;
    api::Response res;
    return stub->Query(&cc, req, &res);
  };

  // Never used: nothing to close, nothing logged.
  {
    LogMark mark;
    auto unused = make();
    unused.cleanup();
    EXPECT_TRUE(mark.Matching(kStopped).empty());
    EXPECT_EQ(mark.Count("close error"), 0u);
  }
  // The connection only.
  {
    auto w = make();
    ASSERT_TRUE(call(w.client).ok());
    LogMark mark;
    w.cleanup();
    EXPECT_THAT(mark.Matching(kStopped),
                ElementsAre(std::string(kStopped) + "grpc instances of service warning"));
    EXPECT_EQ(mark.Count("close error"), 0u);
  }
  // Both: the HTTP client first, then the connection; afterwards the stub
  // stays and its calls fail with the closed connection's error.
  auto w = make();
  ASSERT_TRUE(call(w.client).ok());
  ASSERT_FALSE(w.client->GetRestClient().err);
  LogMark mark;
  w.cleanup();
  EXPECT_THAT(mark.Matching(kStopped),
              ElementsAre(std::string(kStopped) + "http instances of service warning",
                          std::string(kStopped) + "grpc instances of service warning"));
  EXPECT_EQ(mark.Count("close error"), 0u);
  grpc::Status after = call(w.client);
  EXPECT_EQ(after.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(after.error_message(), "grpc: the client connection is closing");
  EXPECT_EQ(warn.Calls("/warning.WarnService/Query").size(), 2u);
}

// Both cron stubs come from one driver client and each reaches its own service. The instruct stub
// is also driven through its callback and completion-queue forms.
TEST(ServiceClientTest, InstructCronGoesThroughTheEventCronInterface) {
  Platform p(settings("tenant"));
  p.spmSrv.SetToken(kSpmToken, "tok", NowSeconds() + 3600);
  PlatformStandin drv;
  ASSERT_TRUE(drv.Start());
  ASSERT_TRUE(drv.Register(Env::get().etcd, p.ns, "driver"));
  auto d = driver::NewClient(p.holder->Settings(), p.registry, conn::WithPerRPCCredentials(p.cred),
                             p.cred->HttpToken());
  auto [eventCron, e1] = d.client->GetDriverEventCronServiceClient();
  auto [instructCron, e2] = d.client->GetDriverInstructCronServiceClient();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  api::Response res;
  {
    grpc::ClientContext cc;
    ASSERT_TRUE(eventCron->Query(&cc, api::QueryRequest(), &res).ok());
  }
  {
    grpc::ClientContext cc;
    ASSERT_TRUE(instructCron->Query(&cc, api::QueryRequest(), &res).ok());
  }
  {
    // The callback form.
    grpc::ClientContext cc;
    api::GetOrDeleteRequest req;
    std::promise<grpc::Status> done;
    // The callback sets the promise, and get() blocks until the call completes.
    instructCron->async()->Get(&cc, &req, &res, [&](grpc::Status st) { done.set_value(st); });
    ASSERT_TRUE(done.get_future().get().ok());
  }
  {
    // The completion-queue form.
    grpc::ClientContext cc;
    grpc::CompletionQueue cq;
    // Tag 1 marks Finish. The first Next must deliver it, and the queue is then shut down and
    // drained before it goes out of scope.
    auto reader = instructCron->AsyncCreate(&cc, api::CreateRequest(), &cq);
    grpc::Status st;
    reader->Finish(&res, &st, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_TRUE(st.ok());
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  EXPECT_EQ(drv.Calls("/driver.DriverEventCronService/Query").size(), 1u);
  EXPECT_EQ(drv.Calls("/driver.DriverInstructCronService/Query").size(), 1u);
  EXPECT_EQ(drv.Calls("/driver.DriverInstructCronService/Get").size(), 1u);
  EXPECT_EQ(drv.Calls("/driver.DriverInstructCronService/Create").size(), 1u);
  // The Get call made through the callback form still carried the holder's token.
  for (const auto& c : drv.Calls("/driver.DriverInstructCronService/Get"))
    EXPECT_THAT(values(c, "authorization"), ElementsAre("tok"));
  d.cleanup();
}

}  // namespace
}  // namespace kestrune::auth
