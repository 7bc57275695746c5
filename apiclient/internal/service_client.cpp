/*
 * Makes the per-service base's handles on first use. createConn and createRestConn each take the
 * one mutex and return at once when their handle exists. Otherwise they build the handle and set
 * the matching atomic flag last, so the unlocked flag checks in stub and GetRestClient see a
 * finished handle. Cleanup takes the same mutex, so it never runs while a handle is being made.
 */
#include "apiclient/internal/service_client.h"

#include "errors/errors.h"
#include "logger/logger.h"

namespace kestrune::apiclient::internal {

Error emptyClient() { return errors::New("客户端是空"); }

ServiceClient::ServiceClient(std::string name, config::Config config, conn::RegistryPtr registry,
                             conn::DialOption option, conn::Middleware middleware)
    : name_(std::move(name)),
      config_(std::move(config)),
      registry_(std::move(registry)),
      opts_{std::move(option)},
      middlewares_{std::move(middleware)} {}

Error ServiceClient::createConn() {
  std::lock_guard<std::mutex> l(lock_);
  // Concurrent first uses wait here; all but the first find the connection.
  if (conn_) return Error();
  logger::Infof("%s grpc client cc, %+v", name_, config_);
  conn::ConnResult r = conn::CreateConn(name_, config_, registry_, opts_);
  if (r.err) return r.err;
  // makeStubs runs while lock_ is held, and lock_ is not recursive, so an override that called an
  // accessor back would deadlock before the flag is set.
  makeStubs(r.conn);
  conn_ = std::move(r.conn);
  connected_.store(true, std::memory_order_release);
  return Error();
}

Error ServiceClient::createRestConn() {
  std::lock_guard<std::mutex> l(lock_);
  if (restClient_) return Error();
  logger::Infof("%s http client createConn, %+v", name_, config_);
  conn::RestClientResult r = conn::CreateRestConn(name_, config_, registry_, middlewares_);
  if (r.err) return r.err;
  restClient_ = std::move(r.client);
  restConnected_.store(true, std::memory_order_release);
  return Error();
}

conn::RestClientResult ServiceClient::GetRestClient() {
  if (!restConnected_.load(std::memory_order_acquire)) {
    if (Error e = createRestConn()) return {nullptr, e};
  }
  // Written once, before the flag; never changed afterwards.
  return {restClient_, Error()};
}

void ServiceClient::Cleanup() {
  std::lock_guard<std::mutex> l(lock_);
  if (restClient_) {
    // A failed HTTP close is only logged, so the gRPC connection below is still closed.
    if (Error e = restClient_->Close()) logger::Errorf("rest close error: %s", e.Text());
  }
  if (conn_) {
    if (Error e = conn_->Close()) logger::Errorf("grpc close error: %s", e.Text());
  }
}

}  // namespace kestrune::apiclient::internal
