// What every per-service client of the platform client shares: one lazily
// made gRPC connection and one lazily made HTTP client to its service, both
// found by the service's discovery name in the registry, and the clean-up
// that closes them.
//
// A service package derives its `Client` from ServiceClient, makes its stubs
// in makeStubs and hands them out through one-line accessors:
//
//   StubResult<ReportService::StubInterface> GetReportServiceClient() {
//     return stub(reportClient);
//   }
//
// The first accessor call connects and makes every stub of the package at
// once, before the connection is published, so an accessor that sees the
// connection sees all of its stubs. A failed connection stores nothing and
// the next call tries again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/config/config.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/conn/registry.h"
#include "apiclient/conn/rest_conn.h"
#include "base/error.h"

namespace kestrune::apiclient {

// An accessor's result: the service's stub (a generated StubInterface) or
// the error of making the connection. `auto [stub, err] = c->GetX();`
template <class T>
struct [[nodiscard]] StubResult {
  std::shared_ptr<T> client;
  Error err;
};

// The clean-up action of a per-service client (and of the whole platform
// client): run once by its owner at shut-down.
using CleanupFunc = std::function<void()>;

// What a service package's NewClient gives: the client and its clean-up, or
// (only the algorithm package, which connects at once) an error alone.
template <class C>
struct [[nodiscard]] NewServiceClientResult {
  std::shared_ptr<C> client;
  CleanupFunc cleanup;
  Error err;
};

}  // namespace kestrune::apiclient

namespace kestrune::apiclient::internal {

// The error of an accessor that finds the connection but not its stub.
Error emptyClient();

class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // The HTTP client of the service, made on first use.
  conn::RestClientResult GetRestClient();

  // Closes the HTTP client, then the connection, when they were made; close
  // failures are logged ("rest close error: %s", "grpc close error: %s").
  // Fields keep their values: stubs handed out stay usable objects whose
  // calls fail once the connection is closed; nothing reconnects.
  void Cleanup();

  // The discovery name ("report", "data-service", ...).
  const std::string& ServiceName() const { return name_; }
  // The settings the client was made with.
  const config::Config& Settings() const { return config_; }

 protected:
  // option: the per-call credential as a dial option; middleware: the HTTP
  // token stage. Nothing is connected here.
  ServiceClient(std::string name, config::Config config, conn::RegistryPtr registry,
                conn::DialOption option, conn::Middleware middleware);

  // Makes every stub of the package over cc; called once, under the lock,
  // before the connection is published.
  virtual void makeStubs(const conn::ClientConnPtr& cc) = 0;

  // The accessor's steps: connect when not yet connected (its error is
  // returned), then the stub, or "客户端是空" when it is not set.
  template <class T>
  StubResult<T> stub(const std::shared_ptr<T>& field) {
    if (!connected_.load(std::memory_order_acquire)) {
      if (Error e = createConn()) return {nullptr, e};
    }
    if (!field) return {nullptr, emptyClient()};
    return {field, Error()};
  }

  // Make the connection or the HTTP client when there is none.
  [[nodiscard]] Error createConn();
  [[nodiscard]] Error createRestConn();

 private:
  const std::string name_;
  std::mutex lock_;
  const config::Config config_;
  const conn::RegistryPtr registry_;
  conn::ClientConnPtr conn_;
  conn::RestClientPtr restClient_;
  const std::vector<conn::DialOption> opts_;
  const std::vector<conn::Middleware> middlewares_;
  // Set (release) once conn_ and the stubs, or restClient_, are in place;
  // read (acquire) by the accessors without the lock.
  std::atomic<bool> connected_{false};
  std::atomic<bool> restConnected_{false};
};

// The result of a package's NewClient for a client made without error.
template <class C>
NewServiceClientResult<C> withCleanup(std::shared_ptr<C> c) {
  return {c, [c] { c->Cleanup(); }, Error()};
}

}  // namespace kestrune::apiclient::internal
