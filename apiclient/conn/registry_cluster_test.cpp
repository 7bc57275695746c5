// The registry as platform clients use it, over a store client of every
// member of a real three-member etcd cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/conn/registry.h"
#include "sdk/etcd/client.h"
#include "testing/etcd_cluster.h"
#include "testing/wait.h"

namespace kestrune::conn {
namespace {

using namespace std::chrono_literals;

std::string record(const std::string& id) {
  ServiceInstance si;
  si.ID = id;
  si.Name = "core";
  si.Version = "v1";
  si.Endpoints = {"grpc://127.0.0.1:9000"};
  auto [data, err] = json::Marshal(si);
  EXPECT_FALSE(err);
  return data;
}

// A member that hangs (its sockets open, nothing answering) must not hold
// the watch: the store client's connection notices the silence and the
// watch goes on at a live member, so a new instance is followed soon after.
// The watch is quiet for a while first, as a registry is for hours: the
// pings must go on all that time, and at the product's pace etcd's default
// policy must not send the client away for them.
TEST(RegistryClusterTest, WatchLeavesAHungMemberAndFollowsTheNextInstance) {
  testing::EtcdCluster cluster(3);
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.Put(0, "/microservices/core/i1", record("i1")));

  etcd::Config cfg;
  cfg.Endpoints = cluster.Endpoints();
  cfg.DialTimeout = 10;
  auto [client, err] = etcd::NewConn(cfg);
  ASSERT_FALSE(err) << err.Text();
  auto registry = NewRegistry(std::shared_ptr<etcd::Client>(std::move(client)));

  std::mutex mu;
  std::vector<std::string> ids;
  auto seen = [&](std::vector<std::string> want) {
    std::lock_guard<std::mutex> l(mu);
    return ids == want;
  };
  auto [watcher, werr] = registry->Watch("core", [&](const std::vector<ServiceInstance>& list) {
    std::lock_guard<std::mutex> l(mu);
    ids.clear();
    for (const auto& si : list) ids.push_back(si.ID);
  });
  ASSERT_FALSE(werr) << werr.Text();
  ASSERT_TRUE(testing::WaitFor([&] { return seen({"i1"}); }));

  int holder = -1;
  ASSERT_TRUE(testing::WaitFor([&] {
    holder = cluster.MemberWith("etcd_debugging_mvcc_watcher_total");
    return holder >= 0;
  })) << "no single member holds the watch";

  // What is tested is a quiet watch: three keepalive intervals of nothing.
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(cluster.MemberWith("etcd_debugging_mvcc_watcher_total"), holder)
      << "the quiet watch left member " << holder << "\n"
      << cluster.LogTail(holder);

  cluster.Pause(holder);
  const auto hung = std::chrono::steady_clock::now();
  const int live = (holder + 1) % cluster.size();
  // A write forwarded to a hung leader times out; the next one finds the
  // leader the live members have elected meanwhile.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return bool(cluster.Put(live, "/microservices/core/i2", record("i2"))); }, 20s));

  // The keepalive notices a silent member within 13 s; the rest is slack for
  // a busy machine. Without it the watch stays with the hung member.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      hung + 20s - std::chrono::steady_clock::now());
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return seen({"i1", "i2"});
      },
      bound))
      << "the new instance was not followed within 20 s of member " << holder << " hanging";
  // The watch now lives at one of the members that answer.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return cluster.MemberWith("etcd_debugging_mvcc_watcher_total") >= 0; }));
  watcher->Stop();
}

}  // namespace
}  // namespace kestrune::conn
