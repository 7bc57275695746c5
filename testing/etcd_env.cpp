/*
 * Starts the test binary's one etcd server and makes one client of it, both on the first call to
 * either accessor. The process aborts if the server will not start or the client cannot be made.
 * EtcdLogEnv bundles that pair with the JSON log file's path.
 */
#include "testing/etcd_env.h"

#include <chrono>
#include <cstdlib>

#include "testing/json_log.h"

namespace kestrune::testing {

namespace {

struct Etcd {
  EtcdServer server;
  std::shared_ptr<etcd::Client> client;
};

Etcd& sharedEtcd() {
  // Never destroyed: clients of it may outlive any test.
  static Etcd* e = [] {
    auto* made = new Etcd();
    if (!made->server.Start()) std::abort();
    etcd::ClientOptions o;
    o.Endpoints = {made->server.Endpoint()};
    o.DialTimeout = std::chrono::seconds(10);
    auto [c, err] = etcd::Client::New(o);
    if (err) std::abort();
    made->client = std::move(c);
    return made;
  }();
  return *e;
}

}  // namespace

EtcdServer& SharedEtcd() { return sharedEtcd().server; }
std::shared_ptr<etcd::Client> SharedEtcdClient() { return sharedEtcd().client; }

EtcdLogEnv& EtcdLogEnv::get() {
  static EtcdLogEnv* env = new EtcdLogEnv();
  return *env;
}

EtcdLogEnv::EtcdLogEnv() : etcd(SharedEtcd()), client(SharedEtcdClient()), logFile(JsonLogFile()) {}

}  // namespace kestrune::testing
