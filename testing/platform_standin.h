// A stand-in for one instance of a platform service (core, spm, warning,
// ...), as the platform client finds it through the service registry: a
// gRPC server that accepts every method, records what arrives and answers
// as scripted (GrpcRecorder), and an HTTP server that records every request
// and answers 200 with "{}". gRPC's own health service answers the
// transport's health watches with SERVING; a stand-in made without it
// records them too and answers UNIMPLEMENTED, which gRPC clients take as
// "healthy, no health service". (Starting one turns gRPC's default health
// service on for the servers the process builds afterwards.)
//
//   PlatformStandin spm;
//   ASSERT_TRUE(spm.Start());
//   spm.SetToken("/spm.UserService/GetToken", "tok", NowSeconds() + 3600);
//   ASSERT_TRUE(spm.Register(etcd, "/microservices", "spm"));
//   ... spm.Calls("/spm.UserService/GetToken").size() ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/etcd_server.h"
#include "testing/grpc_recorder.h"

namespace httplib {
class Server;
}

namespace kestrune::testing {

struct RecordedHttpRequest {
  std::string method;
  std::string path;                                 // with the query string
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
};

class PlatformStandin {
 public:
  explicit PlatformStandin(bool healthService = true);
  ~PlatformStandin();
  PlatformStandin(const PlatformStandin&) = delete;
  PlatformStandin& operator=(const PlatformStandin&) = delete;

  // Starts both servers on free 127.0.0.1 ports.
  bool Start();

  GrpcRecorder& Grpc() { return grpc_; }
  std::string GrpcEndpoint() const;  // "grpc://127.0.0.1:port"
  std::string HttpEndpoint() const;  // "http://127.0.0.1:port"

  // Registers this instance as `id` of service `name` under the registry
  // prefix ns ("/microservices"): the JSON record with both endpoints.
  ::testing::AssertionResult Register(EtcdServer& etcd, const std::string& ns,
                                      const std::string& name, const std::string& id = "1",
                                      const std::map<std::string, std::string>& metadata = {});

  // Answers method with a token reply: status true and the token's JSON
  // ({"tokenType":"Bearer","expiresAt":...,"accessToken":...}) as result.
  void SetToken(const std::string& method, const std::string& accessToken, int64_t expiresAt);
  // Answers method with a reply envelope of status false.
  void SetRefusal(const std::string& method, int32_t code, const std::string& info,
                  const std::string& detail);
  // Answers method with status true and `result` as the result bytes.
  void SetResult(const std::string& method, const std::string& result);

  // The gRPC calls of one method, in arrival order.
  std::vector<RecordedCall> Calls(const std::string& method) const;
  std::vector<RecordedHttpRequest> HttpRequests() const;

 private:
  bool healthService_;
  GrpcRecorder grpc_;
  std::unique_ptr<httplib::Server> http_;
  std::thread httpThread_;
  int httpPort_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedHttpRequest> httpRequests_;
};

// Seconds since 1970-01-01 UTC now.
int64_t NowSeconds();

}  // namespace kestrune::testing
