// A real etcd cluster of several members for tests, each on free 127.0.0.1
// ports with its data in a temporary directory of its own; every member is
// resumed and stopped by the destructor.
//
//   EtcdCluster cluster(3);
//   ASSERT_TRUE(cluster.Start());
//   cfg.Endpoints = cluster.Endpoints();
//   int i = cluster.MemberWith("etcd_debugging_mvcc_watcher_total");  // holds the watch
//   cluster.Pause(i);                          // hung: sockets open, no answer
//   ASSERT_TRUE(cluster.Put((i + 1) % 3, "/k", "v"));
//
// A paused member (SIGSTOP) keeps its sockets open and silent, as a member
// whose host hangs or is cut off without a reset does; one that is killed
// closes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrune::testing {

class EtcdCluster {
 public:
  // extraArgs are added to every member's flags.
  explicit EtcdCluster(int members = 3, std::vector<std::string> extraArgs = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts every member and waits until each reports healthy (up to 60 s).
  ::testing::AssertionResult Start();

  int size() const { return static_cast<int>(members_.size()); }
  // "127.0.0.1:port" of member i, the form the service's settings use.
  std::string Endpoint(int i) const;
  // Every member's endpoint, in member order.
  std::vector<std::string> Endpoints() const;

  // Stops member i where it stands (SIGSTOP) / lets it go on (SIGCONT).
  void Pause(int i);
  void Resume(int i);

  // The sum of every series of the metric `name` on member i's /metrics
  // whose labels contain `labels` (empty: every series); -1 when the
  // metrics cannot be read (member paused or gone) or hold no such series.
  double Metric(int i, const std::string& name, const std::string& labels = "");
  // The running, unpaused member whose metric is positive, -1 when there is
  // none or more than one.
  int MemberWith(const std::string& name, const std::string& labels = "");

  // Runs etcdctl against member i alone.
  ChildResult Etcdctl(int i, const std::vector<std::string>& args);
  ::testing::AssertionResult Put(int i, const std::string& key, const std::string& value);

  // Member i's whole log, and its last lines.
  std::string Log(int i) const;
  std::string LogTail(int i, int lines = 40) const;

 private:
  struct Member {
    std::unique_ptr<TempDir> dir;
    ChildProcess process;
    int clientPort = 0, peerPort = 0, metricsPort = 0;
    bool paused = false;
  };

  std::vector<std::string> extraArgs_;
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace kestrune::testing
