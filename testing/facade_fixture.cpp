/*
 * Stands up one GrpcRecorder as every named platform service. Start writes an instance record for
 * each name, all pointing at the recorder's address, under a fresh namespace on the shared etcd.
 * It then builds the registry the clients resolve through. Tests script replies with Answer and
 * Fail, then read the recorded calls with token fetches and health probes filtered out.
 * ServiceToken wires a real token holder and credential whose token request the same recorder
 * answers. ExpectWireRows runs a table of facade methods and checks each call's path, request
 * bytes, metadata and result.
 */
#include "testing/facade_fixture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "apiclient/auth/credential.h"

namespace kestrune::testing {

FacadeServices::FacadeServices(std::vector<std::string> names) : names_(std::move(names)) {}

// The body runs before the members are destroyed, so adopted clients are cleaned up while the
// recorder still serves.
FacadeServices::~FacadeServices() {
  for (auto& c : cleanups_) c();
}

::testing::AssertionResult FacadeServices::Start() {
  if (!srv_.Start()) return ::testing::AssertionFailure() << "the recorder did not start";
  srv_.SetFailure(kHealthWatchPath,
                  grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no health service"));
  // The counter is shared by every instance in the process. Successive Starts get
  // "/facade-services-1", "/facade-services-2" and so on, so registrations from earlier tests are
  // never found.
  static std::atomic<int> n{0};
  conn::RegistryOptions ro;
  ro.Namespace = "/facade-services-" + std::to_string(++n);
  ro.Retry.initial = std::chrono::milliseconds(50);
  for (const auto& name : names_) {
    conn::ServiceInstance si{name + "-1", name, "v1", {}, {"grpc://" + srv_.Address()}};
    auto [data, err] = json::Marshal(si);
    if (err) return ::testing::AssertionFailure() << err.Text();
    auto put = SharedEtcd().Put(ro.Namespace + "/" + name + "/" + si.ID, data);
    // The first failing put returns at once, leaving registry_ unset.
    if (!put) return put;
  }
  registry_ = conn::NewRegistry(SharedEtcdClient(), ro);
  return ::testing::AssertionSuccess();
}

ServiceTokenParts FacadeServices::ServiceToken(const config::Config& cfg,
                                               const std::string& token) {
  // The token expires an hour after now.
  auth::Token t{"Bearer", static_cast<int64_t>(std::time(nullptr)) + 3600, token};
  // A tenant configuration fetches from the spm token path and every other type from the core one.
  // Only that path gets the reply.
  Answer(cfg.Type == config::KeyTypeTenant ? kSpmTokenPath : kCoreTokenPath,
         Reply(true, json::Marshal(t).data));
  ServiceTokenParts parts;
  parts.holder = std::make_shared<auth::Client>(cfg);
  // The credential asks for the holder on every call; a weak reference lets
  // the holder go with its test.
  std::weak_ptr<auth::Client> weak = parts.holder;
  // lock() yields null once the test has dropped the holder.
  auto cred = auth::NewCustomCredential([weak] { return weak.lock(); });
  parts.option = conn::WithPerRPCCredentials(cred);
  parts.stage = cred->HttpToken();
  return parts;
}

void FacadeServices::Answer(const std::string& path, const api::Response& res) {
  srv_.SetReply(path, res.SerializeAsString());
}

void FacadeServices::Answer(const std::vector<std::string>& paths, const api::Response& res) {
  for (const auto& p : paths) Answer(p, res);
}

void FacadeServices::Fail(const std::string& path, grpc::Status status) {
  srv_.SetFailure(path, std::move(status));
}

std::vector<RecordedCall> FacadeServices::Calls() const {
  std::vector<RecordedCall> out;
  for (auto& c : srv_.Calls()) {
    // Token fetches and any "/grpc.health." method are dropped, so tests see only their own calls.
    if (c.method == kSpmTokenPath || c.method == kCoreTokenPath ||
        c.method.rfind("/grpc.health.", 0) == 0)
      continue;
    out.push_back(std::move(c));
  }
  return out;
}

RecordedCall FacadeServices::Last() const {
  auto all = Calls();
  EXPECT_FALSE(all.empty()) << "no call arrived";
  // When nothing arrived, this returns an empty RecordedCall after the expectation fails.
  return all.empty() ? RecordedCall{} : all.back();
}

int FacadeServices::TokenFetches() const {
  int n = 0;
  // Each match adds a bool, counted as 1.
  for (const auto& c : srv_.Calls()) n += c.method == kSpmTokenPath || c.method == kCoreTokenPath;
  return n;
}

Metadata SentMetadata(const RecordedCall& call) {
  Metadata out;
  for (const auto& [k, v] : call.metadata) {
    // Only entries starting with "x-" plus "authorization" are kept, so metadata gRPC adds itself
    // does not affect comparisons.
    if (k.rfind("x-", 0) == 0 || k == "authorization") out.emplace(k, v);
  }
  return out;
}

api::Response Reply(bool status, const std::string& result, int64_t count) {
  api::Response res;
  res.set_status(status);
  res.set_result(result);
  res.set_count(count);
  return res;
}

std::string QueryBytes(const std::string& query) {
  api::QueryRequest m;
  m.set_query(query);
  return m.SerializeAsString();
}
std::string KeyBytes(const std::string& id) {
  api::GetOrDeleteRequest m;
  m.set_id(id);
  return m.SerializeAsString();
}
std::string UpdateBytes(const std::string& id, const std::string& data) {
  api::UpdateRequest m;
  m.set_id(id);
  m.set_data(data);
  return m.SerializeAsString();
}
std::string CreateBytes(const std::string& data) {
  api::CreateRequest m;
  m.set_data(data);
  return m.SerializeAsString();
}

void ExpectWireRows(FacadeServices& env, const std::vector<WireRow>& rows) {
  // NaN has no JSON form, so encoding this payload fails before anything can be sent.
  const std::map<std::string, double> unencodable{{"x", std::nan("")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env.Recorder().SetReply(row.path, row.reply.empty()
                                          ? Reply(true, kWireResult, kWireCount).SerializeAsString()
                                          : row.reply);
    // Setting Id to "untouched" makes a decode visible. Only decoding kWireResult sets Id to "r9".
    WireRecord target{"untouched", 0};
    size_t before = env.Calls().size();
    WireOutcome got = row.call(kWirePayload, &target);
    EXPECT_FALSE(got.err) << got.err.Text();
    auto calls = env.Calls();
    // With anything other than exactly one new call, calls.back() would not be this row's call, so
    // the row's remaining checks are skipped.
    if (calls.size() != before + 1) {
      ADD_FAILURE() << calls.size() - before << " calls arrived, not one";
      continue;
    }
    const RecordedCall& call = calls.back();
    EXPECT_EQ(call.method, row.path);
    EXPECT_EQ(call.request, row.request);
    EXPECT_EQ(SentMetadata(call), row.sent);
    const std::string result = row.result.empty() ? std::string(kWireResult) : row.result;
    switch (row.form) {
      case WireForm::Error:
        break;
      case WireForm::Bytes:
      case WireForm::Text:
        EXPECT_EQ(got.bytes, result);
        break;
      case WireForm::Count:
        EXPECT_EQ(got.count, kWireCount);
        break;
    }
    EXPECT_EQ(target.Id, row.decodes ? "r9" : "untouched");

    // A row naming an error is run a second time with the NaN payload. It must return that error
    // text, no result, an untouched target and no new call.
    if (row.unencodable.empty()) continue;
    target = WireRecord{"untouched", 0};
    before = env.Calls().size();
    got = row.call(unencodable, &target);
    EXPECT_EQ(got.err.Text(), row.unencodable);
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.count, 0);
    EXPECT_EQ(target.Id, "untouched");
    EXPECT_EQ(env.Calls().size(), before) << "an unencodable payload was sent";
  }
}

}  // namespace kestrune::testing
