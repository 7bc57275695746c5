// A real single-member etcd for tests, on free 127.0.0.1 ports with its data
// in a temporary directory; stopped (and the directory removed) by the
// destructor.
//
//   EtcdServer etcd;
//   ASSERT_TRUE(etcd.Start());
//   ASSERT_TRUE(etcd.Put("/vantrel/config/dev.json", R"({"service":{"id":"s"}})"));
//   cfg.Endpoints = {etcd.Endpoint()};
//
// Stop() and Start() again keep the ports and the data (for reconnection
// tests). EnableAuth turns authentication on; later helper calls then log
// in as root.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrune::testing {

struct EtcdOptions {
  // --auth-token-ttl in seconds (life of simple auth tokens); 0 keeps etcd's
  // default of 300.
  int authTokenTtlSeconds = 0;
  // Client port to listen on; 0 picks a free one. Lets a test aim a client
  // at the address before the server exists.
  int clientPort = 0;
  // Further etcd flags.
  std::vector<std::string> extraArgs;
};

// The sum of every series of the metric `name` on the /metrics of etcd's
// metrics port at 127.0.0.1:port whose labels contain `labels` (empty: every
// series); -1 when the metrics cannot be read within two seconds (a paused
// member accepts, then stays silent) or hold no such series.
double EtcdMetric(int port, const std::string& name, const std::string& labels = "");

class EtcdServer {
 public:
  explicit EtcdServer(EtcdOptions options = {});
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // Starts etcd and waits until it reports healthy (up to 30 s).
  ::testing::AssertionResult Start();
  // Stops etcd (SIGTERM, SIGKILL after 10 s) and reaps it. Idempotent.
  void Stop();
  bool Running();

  int port() const { return clientPort_; }
  // Port of /metrics.
  int metricsPort() const { return metricsPort_; }
  // EtcdMetric on this server's metrics port; for instance
  // Metric("grpc_server_started_total", "grpc_method=\"Authenticate\"")
  // counts logins.
  double Metric(const std::string& name, const std::string& labels = "") const;
  // "127.0.0.1:port", the form the service's settings use.
  std::string Endpoint() const;
  // "http://127.0.0.1:port".
  std::string ClientURL() const;

  // Creates root (password `password` when user is "root"), the root role,
  // and, for another user, that user with read-write access to every key;
  // then turns authentication on.
  ::testing::AssertionResult EnableAuth(const std::string& user, const std::string& password);

  // Gives an existing user a new password; etcd ends that user's tokens.
  ::testing::AssertionResult ChangePassword(const std::string& user, const std::string& password);

  ::testing::AssertionResult Put(const std::string& key, const std::string& value);
  ::testing::AssertionResult Delete(const std::string& key, bool prefix = false);
  // Runs etcdctl against this server (endpoint and, once auth is on, root's
  // credentials added).
  ChildResult Etcdctl(const std::vector<std::string>& args);

  // The last lines of etcd's log.
  std::string LogTail(int lines = 40) const;
  // How many lines of etcd's log hold every one of parts.
  size_t LogLines(const std::vector<std::string>& parts) const;

 private:
  EtcdOptions options_;
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  int clientPort_ = 0, peerPort_ = 0, metricsPort_ = 0;
  std::string rootPassword_;
  bool auth_ = false;
};

}  // namespace kestrune::testing
