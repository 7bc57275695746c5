// The store client against members that hang (their sockets open, nothing
// answering) and against etcd's limits on client pings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "sdk/etcd/client.h"
#include "testing/etcd_cluster.h"
#include "testing/etcd_server.h"
#include "testing/net.h"
#include "testing/tcp_gate.h"

namespace kestrune::etcd {
namespace {

using namespace std::chrono_literals;

// A unary call that a hung member holds ends at its deadline; one with time
// left is moved to a live member once the keepalive gives the hung member
// up, at most the keepalive time and its time-out after it was sent.
TEST(KeepaliveTest, AUnaryCallLeavesAHungMember) {
  testing::EtcdCluster cluster(3);
  ASSERT_TRUE(cluster.Start());
  auto [client, err] = NewConn(Config{cluster.Endpoints(), 10, "", "", {}});
  ASSERT_FALSE(err) << err.Text();

  // The member that serves the client's reads: the one whose count of
  // ranges grows with the client's read.
  auto ranges = [&](int i) {
    return cluster.Metric(i, "grpc_server_started_total", "grpc_method=\"Range\"");
  };
  std::vector<double> before;
  for (int i = 0; i < cluster.size(); ++i) before.push_back(ranges(i));
  ASSERT_FALSE(client->Range(Background(), "/k").err);
  int used = -1;
  for (int i = 0; i < cluster.size(); ++i) {
    if (ranges(i) > before[i]) {
      ASSERT_EQ(used, -1) << "two members served one read";
      used = i;
    }
  }
  ASSERT_GE(used, 0);
  cluster.Pause(used);

  auto [shortCtx, cancelShort] = WithTimeout(Background(), 1s);
  auto held = client->Range(shortCtx, "/k");
  cancelShort();
  // gRPC's own deadline may fire before the context's timer does.
  EXPECT_TRUE(errors::Is(held.err, DeadlineExceeded()) ||
              StatusCodeOf(held.err) == grpc::StatusCode::DEADLINE_EXCEEDED)
      << held.err.Text();

  // 13 s at most; the rest is slack for a busy machine. Without the
  // keepalive the hung member holds the call to its deadline.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto moved = client->Range(ctx, "/k");
  cancel();
  EXPECT_FALSE(moved.err) << moved.err.Text();
}

// No pings while no call is open: etcd sends a client that keeps pinging a
// connection without calls away with "too_many_pings" (at the fourth), and
// an idle connection's answers are read late (nothing polls it but gRPC's
// backup poller), so a ping there would also run out of its time-out. Pings
// ten times as frequent as the product's keep the test short; etcd's policy
// is its default.
TEST(KeepaliveTest, AnIdleClientKeepsItsConnection) {
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  testing::TcpGate gate(etcd.port());
  gate.Open();
  ClientOptions o;
  o.Endpoints = {testing::LoopbackAddress(gate.Port())};
  o.DialTimeout = 10s;
  o.KeepaliveTime = 1s;
  o.KeepaliveTimeout = 1s;
  auto [client, err] = Client::New(o);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(client->Range(Background(), "/idle").err);

  // Idleness is what is tested here: six ping intervals without a call.
  std::this_thread::sleep_for(6s);
  auto r = client->Range(Background(), "/idle");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(gate.Connections(), 1u) << "the idle connection was dropped\n" << etcd.LogTail();
}

}  // namespace
}  // namespace kestrune::etcd
