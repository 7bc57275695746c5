// The platform as the platform client's tests meet it: one GrpcRecorder
// registered under the service names a test asks for, in a registry
// namespace of its own on an etcd shared by the whole test binary, so the
// per-service clients find and call it as they would the platform. On
// request the real token holder and request credential are wired to it too,
// their token fetched from the same recorder.
//
//   testing::FacadeServices env({"driver", "flow-engine"});
//   ASSERT_TRUE(env.Start());
//   client.DriverClient = env.Adopt(driver::NewClient({}, env.Registry(), nullptr, nullptr));
//   ... call ...
//   EXPECT_EQ(env.Last().method, "/driver.DriverService/BatchCommand");
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/api/messages.h"
#include "apiclient/auth/client.h"
#include "apiclient/config/config.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/conn/registry.h"
#include "apiclient/conn/rest_conn.h"
#include "apiclient/facade/call.h"
#include "apiclient/internal/service_client.h"
#include "sdk/etcd/client.h"
#include "testing/etcd_env.h"
#include "testing/grpc_recorder.h"

namespace kestrune::testing {

using Metadata = std::multimap<std::string, std::string>;

inline constexpr const char* kSpmTokenPath = "/spm.UserService/GetToken";
inline constexpr const char* kCoreTokenPath = "/core.AppService/GetToken";
inline constexpr const char* kHealthWatchPath = "/grpc.health.v1.Health/Watch";

// The real token holder and request credential of a client's settings.
struct ServiceTokenParts {
  std::shared_ptr<auth::Client> holder;
  conn::DialOption option;  // the per-call credential, for the gRPC connections
  conn::Middleware stage;   // the HTTP token stage
};

class FacadeServices {
 public:
  // names: the registry names the recorder is found under ("core", "driver" ...).
  explicit FacadeServices(std::vector<std::string> names = {});
  // Runs the adopted clean-ups, then stops the recorder.
  ~FacadeServices();
  FacadeServices(const FacadeServices&) = delete;
  FacadeServices& operator=(const FacadeServices&) = delete;

  // Starts the recorder and registers it. It serves no health service, so
  // the connections count it as serving without watching.
  ::testing::AssertionResult Start();

  const conn::RegistryPtr& Registry() const { return registry_; }
  GrpcRecorder& Recorder() { return srv_; }

  // A token holder for cfg (its Type chooses the token service, as the
  // holder does) whose token request the recorder answers with token, and
  // the credential over it. The caller hands the holder its spm or core
  // client with SetClient.
  ServiceTokenParts ServiceToken(const config::Config& cfg, const std::string& token);

  // Keeps the clean-up of a per-service client for the destructor; a client
  // made with an error fails the test.
  template <class C>
  std::shared_ptr<C> Adopt(apiclient::NewServiceClientResult<C> made) {
    EXPECT_FALSE(made.err) << made.err.Text();
    if (made.cleanup) cleanups_.push_back(std::move(made.cleanup));
    return std::move(made.client);
  }

  void Answer(const std::string& path, const api::Response& res);
  void Answer(const std::vector<std::string>& paths, const api::Response& res);
  void Fail(const std::string& path, grpc::Status status);

  // The calls of the client's users: token fetches and health watches left out.
  std::vector<RecordedCall> Calls() const;
  // The latest of them; a test failure when there is none.
  RecordedCall Last() const;
  int TokenFetches() const;

 private:
  std::vector<std::string> names_;
  GrpcRecorder srv_;
  conn::RegistryPtr registry_;
  std::vector<std::function<void()>> cleanups_;
};

// The entries a caller (or the credential) put on the wire: "x-..." and
// "authorization", without gRPC's own.
Metadata SentMetadata(const RecordedCall& call);

// The platform's reply envelope.
api::Response Reply(bool status, const std::string& result, int64_t count = 0);

// The request of a call read as M; a test failure when it is not one.
template <class M>
M Parsed(const RecordedCall& call) {
  M m;
  EXPECT_TRUE(m.ParseFromString(call.request)) << call.method;
  return m;
}

// The bytes of an M filled in by fill: what a table row expects on the wire.
template <class M>
std::string Wire(const std::function<void(M&)>& fill) {
  M m;
  fill(m);
  return m.SerializeAsString();
}

// Tables of facade methods: one row per method, each called once with the
// same payload and a fresh target against a reply scripted at the row's
// procedure, then checked for the procedure and request that arrived, the
// metadata sent, the form of its result and whether the reply's result
// landed in the target; a row that names the error of a payload without a
// JSON form is called once more with such a payload and must send nothing.

// The record every row sends (kWireData is its JSON) and decodes into.
struct WireRecord {
  std::string Id;
  int N = 0;
};
KESTRUNE_JSON(WireRecord, (Id, "id"), (N, "n"))
inline const WireRecord kWirePayload{"a<b", 1};
inline constexpr const char* kWireData = R"({"id":"a\u003cb","n":1})";
// The standard reply: this result and count, status true.
inline constexpr const char* kWireResult = R"({"id":"r9","n":7})";
inline constexpr int64_t kWireCount = 5;
// The encoder's text for the unencodable payload.
inline constexpr const char* kWireNaN = "json: unsupported value: NaN";

enum class WireForm { Error, Bytes, Count, Text };

// What a method gave back, whatever its form.
struct WireOutcome {
  WireOutcome(Error e) : err(std::move(e)) {}  // NOLINT: each form converts
  WireOutcome(apiclient::BytesResult r)
      : err(std::move(r.err)), bytes(std::move(r.result)) {}                        // NOLINT
  WireOutcome(apiclient::CountResult r) : err(std::move(r.err)), count(r.count) {}  // NOLINT
  WireOutcome(apiclient::TextResult r)
      : err(std::move(r.err)), bytes(std::move(r.text)) {}  // NOLINT
  Error err;
  std::string bytes;
  int64_t count = 0;
};

struct WireRow {
  WireRow(std::string name, std::function<WireOutcome(apiclient::Payload, apiclient::Target)> call,
          std::string path, std::string request, WireForm form, bool decodes, Metadata sent,
          std::string unencodable = {}, std::string reply = {}, std::string result = {})
      : name(std::move(name)),
        call(std::move(call)),
        path(std::move(path)),
        request(std::move(request)),
        form(form),
        decodes(decodes),
        sent(std::move(sent)),
        unencodable(std::move(unencodable)),
        reply(std::move(reply)),
        result(std::move(result)) {}

  std::string name;
  // Makes the call with the payload and the target given.
  std::function<WireOutcome(apiclient::Payload payload, apiclient::Target target)> call;
  std::string path;         // the procedure that must be called
  std::string request;      // the request's bytes
  WireForm form;            // what comes back besides the error
  bool decodes;             // the reply's result lands in the target
  Metadata sent;            // SentMetadata of the call
  std::string unencodable;  // the error for a payload without JSON form; empty: not tried
  std::string reply;        // the reply's bytes, when not the standard reply
  std::string result;       // Bytes and Text: what comes back, when not kWireResult
};

void ExpectWireRows(FacadeServices& env, const std::vector<WireRow>& rows);

// Request bytes of the generic messages, for rows.
std::string QueryBytes(const std::string& query);
std::string KeyBytes(const std::string& id);
std::string UpdateBytes(const std::string& id, const std::string& data);
std::string CreateBytes(const std::string& data);

}  // namespace kestrune::testing
