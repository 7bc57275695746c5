/*
 * Runs the gRPC recorder and a catch-all HTTP server side by side for one test, and builds the
 * registry record and scripted replies that lead clients to them. Start brings up gRPC first, with
 * gRPC's default health service switched on or off just for that server, then binds the HTTP
 * server to a free port and serves it on its own thread, which the destructor stops and joins. The
 * Set methods wrap replies in the api::Response envelope before handing them to the recorder;
 * recorded HTTP requests sit behind mu_ because the handler runs on the server's threads.
 */
#include "testing/platform_standin.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <httplib.h>

#include <chrono>

#include "api/api.pb.h"

namespace kestrune::testing {

namespace {

// Escapes only quote and backslash, so ab"c becomes "ab\"c".
std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

PlatformStandin::PlatformStandin(bool healthService)
    : healthService_(healthService), http_(std::make_unique<httplib::Server>()) {}

PlatformStandin::~PlatformStandin() {
  if (httpThread_.joinable()) {
    http_->stop();
    httpThread_.join();
  }
}

bool PlatformStandin::Start() {
  // gRPC's own health service answers the transport's health watches
  // (SERVING); without it they reach the recorder, which answers
  // UNIMPLEMENTED: gRPC clients then take the instance as healthy.
  if (!healthService_) {
    grpc_.SetFailure("/grpc.health.v1.Health/Watch",
                     grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no health service"));
  }
  // The setting is process-wide and read when a server is built, so it applies just around
  // grpc_.Start and is then turned back on for servers built later.
  grpc::EnableDefaultHealthCheckService(healthService_);
  bool started = grpc_.Start();
  grpc::EnableDefaultHealthCheckService(true);
  if (!started) return false;
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedHttpRequest r;
    r.method = req.method;
    r.path = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    {
      std::lock_guard<std::mutex> l(mu_);
      httpRequests_.push_back(std::move(r));
    }
    res.set_content("{}", "application/json");
  };
  http_->Get(".*", record);
  http_->Post(".*", record);
  httpPort_ = http_->bind_to_any_port("127.0.0.1");
  if (httpPort_ <= 0) return false;
  httpThread_ = std::thread([this] { http_->listen_after_bind(); });
  // Waits up to 2000 × 5 ms, about 10 s, for the listening thread to report that it runs.
  for (int i = 0; i < 2000 && !http_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return http_->is_running();
}

std::string PlatformStandin::GrpcEndpoint() const { return "grpc://" + grpc_.Address(); }

std::string PlatformStandin::HttpEndpoint() const {
  return "http://127.0.0.1:" + std::to_string(httpPort_);
}

::testing::AssertionResult PlatformStandin::Register(
    EtcdServer& etcd, const std::string& ns, const std::string& name, const std::string& id,
    const std::map<std::string, std::string>& metadata) {
  std::string md;
  for (const auto& [k, v] : metadata)
    md += (md.empty() ? "" : ",") + jsonText(k) + ":" + jsonText(v);
  std::string record = "{\"id\":" + jsonText(id) + ",\"name\":" + jsonText(name) +
                       ",\"version\":\"v1\",\"metadata\":{" + md + "},\"endpoints\":[" +
                       jsonText(GrpcEndpoint()) + "," + jsonText(HttpEndpoint()) + "]}";
  // The key is ns/name/id, for example /microservices/spm/1.
  return etcd.Put(ns + "/" + name + "/" + id, record);
}

void PlatformStandin::SetToken(const std::string& method, const std::string& accessToken,
                               int64_t expiresAt) {
  SetResult(method, "{\"tokenType\":\"Bearer\",\"expiresAt\":" + std::to_string(expiresAt) +
                        ",\"accessToken\":" + jsonText(accessToken) + "}");
}

void PlatformStandin::SetRefusal(const std::string& method, int32_t code, const std::string& info,
                                 const std::string& detail) {
  ::api::Response res;
  res.set_status(false);
  res.set_code(code);
  res.set_info(info);
  res.set_detail(detail);
  grpc_.SetReply(method, res.SerializeAsString());
}

void PlatformStandin::SetResult(const std::string& method, const std::string& result) {
  ::api::Response res;
  res.set_status(true);
  res.set_result(result);
  grpc_.SetReply(method, res.SerializeAsString());
}

std::vector<RecordedCall> PlatformStandin::Calls(const std::string& method) const {
  std::vector<RecordedCall> out;
  for (auto& c : grpc_.Calls()) {
    // Filters the recorder's full list by exact method name, keeping arrival order.
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}

std::vector<RecordedHttpRequest> PlatformStandin::HttpRequests() const {
  std::lock_guard<std::mutex> l(mu_);
  // A copy taken under the lock, so the caller can read it while requests keep arriving.
  return httpRequests_;
}

}  // namespace kestrune::testing
