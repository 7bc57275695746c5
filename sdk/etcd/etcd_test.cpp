/*
 * Exercises the store client against real etcd servers started by the test helpers: connecting
 * under different dial timeouts, reading by key and by prefix, failing over between endpoints,
 * watching and how a watch ends, and logging in with a user and password. Most tests share one
 * server that is seeded once per suite. Tests that stop, restart or enable auth on a server start
 * their own. WatchRecorder runs a blocking Watch on a separate thread and passes the delivered
 * events to the test thread under a mutex and condition variable, so a test can wait for a count
 * of events and then for the error Watch returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "errors/errors.h"
#include "sdk/etcd/client.h"
#include "sdk/etcd/config.h"
#include "testing/etcd_server.h"
#include "testing/net.h"

namespace kestrune::etcd {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::EtcdServer;

// Keeps only the keys, in the order given, so a test can compare the key order of a result with an
// expected list.
std::vector<std::string> keysOf(const std::vector<KeyValue>& kvs) {
  std::vector<std::string> keys;
  for (const auto& kv : kvs) keys.push_back(kv.Key);
  return keys;
}

// Collects watch events from a Watch running on its own thread.
class WatchRecorder {
 public:
  // Watch starts at once on an async thread, and its callback runs on that thread, so every access
  // to the recorded vectors goes through mu_.
  WatchRecorder(Client& client, const std::string& prefix, int64_t from) {
    // The recorder keeps the cancel function of this context; Stop and the destructor call it to
    // end the Watch.
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    // The task captures the client by reference and the recorder through this, so both must
    // outlive the Watch; prefix and from are copied because the constructor's parameters are gone
    // before the thread may read them.
    result_ = std::async(std::launch::async, [this, &client, prefix, from, ctx = ctx] {
      return client.Watch(ctx, prefix, from, [this](const WatchResponse& w) {
        std::lock_guard<std::mutex> lock(mu_);
        responses_.push_back(w);
        for (const auto& e : w.Events) events_.push_back(e);
        cv_.notify_all();
      });
    });
  }
  // A recorder that leaves scope cancels its watch, also when a failed assertion returns early
  // from the test.
  ~WatchRecorder() { Stop(); }

  // Waits until at least n events arrived; returns all of them.
  std::vector<Event> WaitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives up after 30 s and returns whatever arrived, so the caller checks the size itself
    // instead of hanging when fewer events come.
    cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<WatchResponse> Responses() {
    std::lock_guard<std::mutex> lock(mu_);
    return responses_;
  }
  // The error Watch returned, once it has returned (within 30 s).
  Error Result() {
    // Call this once per recorder, because get empties the future.
    if (result_.wait_for(30s) != std::future_status::ready)
      return errors::New("watch still running");
    return result_.get();
  }
  void Stop() {
    if (cancel_) cancel_();
  }

 private:
  CancelFunc cancel_;
  std::future<Error> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchResponse> responses_;
  std::vector<Event> events_;
};

// Tests that need only endpoints and credentials dial through NewConn with a 10-second dial
// timeout; the failover test that sets more fields builds ClientOptions for Client::New instead.
ClientResult connect(std::vector<std::string> endpoints, std::string user = "",
                     std::string password = "") {
  Config cfg;
  cfg.Endpoints = std::move(endpoints);
  cfg.DialTimeout = 10;
  cfg.Username = std::move(user);
  cfg.Password = std::move(password);
  return NewConn(cfg);
}

// Checks both print forms. With "%+v" each field is named, a non-empty password is masked, an
// empty one prints as nothing, 90s prints as 1m30s and a zero interval as 0s. With "%v" only the
// values appear, so the empty password leaves two spaces between root and 0s.
TEST(ConfigTest, PrintsWithMaskedPassword) {
  Config c{{"etcd:2379", "etcd2:2379"}, 60, "root", "s3cret", 90s};
  EXPECT_EQ(Sprintf("%+v", c),
            "{Endpoints:[etcd:2379 etcd2:2379] DialTimeout:60 Username:root Password:****** "
            "AutoSyncInterval:1m30s}");
  Config empty{{"etcd:2379"}, 60, "root", "", {}};
  EXPECT_EQ(Sprintf("%+v", empty),
            "{Endpoints:[etcd:2379] DialTimeout:60 Username:root Password: AutoSyncInterval:0s}");
  EXPECT_EQ(Sprintf("%v", empty), "{[etcd:2379] 60 root  0s}");
}

// An empty endpoint list fails before any dial. An endpoint with nothing listening fails only
// after the one-second DialTimeout, with an error that errors::Is matches to DeadlineExceeded.
TEST(NewConnTest, FailsWithoutEndpointsAndWhenNothingAnswers) {
  auto none = NewConn(Config{{}, 1, "", "", {}});
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Text(), "创建etcd客户端错误: etcdclient: no available endpoints");
  EXPECT_EQ(none.client, nullptr);

  // Nothing listens there: the dial gives up after DialTimeout.
  auto start = std::chrono::steady_clock::now();
  auto dead = NewConn(Config{{testing::LoopbackAddress(testing::FreePort())}, 1, "", "", {}});
  ASSERT_TRUE(dead.err);
  EXPECT_EQ(dead.err.Text(), "创建etcd客户端错误: context deadline exceeded");
  EXPECT_TRUE(errors::Is(dead.err, DeadlineExceeded()));
  // Lets the measured wait come in a little under one second while still showing that the dial
  // waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

// With DialTimeout 0, NewConn keeps waiting until a server appears at the port and then succeeds;
// the 300 ms check shows it had not returned before the server started.
TEST(NewConnTest, ZeroDialTimeoutWaitsForTheServer) {
  int port = testing::FreePort();
  auto pending = std::async(std::launch::async, [port] {
    return NewConn(Config{{"http://" + testing::LoopbackAddress(port)}, 0, "", "", {}});
  });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  testing::EtcdOptions options;
  // Starts the server on the very port the pending NewConn is already dialling.
  options.clientPort = port;
  EtcdServer etcd(options);
  ASSERT_TRUE(etcd.Start());
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.client->Range(Background(), "/x").err);
  // A second client with a one-second DialTimeout, to compare with the unbounded one once the
  // server stops.
  auto bounded = NewConn(Config{{etcd.Endpoint()}, 1, "", "", {}});
  ASSERT_FALSE(bounded.err) << bounded.err.Text();

  // While the server is away a call waits as long as a dial would: until its
  // context ends (DialTimeout 0), or DialTimeout.
  etcd.Stop();
  // With DialTimeout 0, this call ends only because its own 300 ms context expires.
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  EXPECT_TRUE(errors::Is(r.client->Range(ctx, "/x").err, DeadlineExceeded()));
  cancel();
  Error away = bounded.client->Range(Background(), "/x").err;
  // The bounded client's context (Background) never ends, yet the call fails with gRPC
  // UNAVAILABLE.
  EXPECT_EQ(StatusCodeOf(away), grpc::StatusCode::UNAVAILABLE) << away.Text();
  ASSERT_TRUE(etcd.Start());
  // After the restart, the same unbounded client reads again without being recreated.
  auto back = r.client->Range(Background(), "/x");
  EXPECT_FALSE(back.err) << back.err.Text();
}

// A fixture whose one server is started and seeded once for all of its tests.
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new EtcdServer();
    auto started = etcd_->Start();
    ASSERT_TRUE(started);
    // The keys are put out of order, so Range results show key order rather than insertion order.
    // "/pz" starts with "/p" but not with "/p/", and "/r" comes just after the key whose "/q" is
    // followed by byte 0xff.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"/p/b", "2"},
                                                                               {"/p/a/x", "3"},
                                                                               {"/p/a", "1"},
                                                                               {"/pz", "out"},
                                                                               {"/q\xff\x01", "ff"},
                                                                               {"/r", "next"}}) {
      ASSERT_TRUE(etcd_->Put(k, v));
    }
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so one server
  // serves every test of the fixture.
  static EtcdServer* etcd_;
};
EtcdServer* EtcdClientTest::etcd_ = nullptr;

// Each case gives a key, whether it is a prefix, and the keys expected in ascending byte order.
// The empty-prefix case lists only the seeded keys, so it holds only while this test runs before
// the fixture's tests that write more keys.
TEST_F(EtcdClientTest, RangeReadsKeysAndPrefixesInKeyOrder) {
  auto [client, err] = connect({etcd_->Endpoint()});
  ASSERT_FALSE(err) << err.Text();
  struct Case {
    std::string key;
    bool prefix;
    std::vector<std::string> keys;
  } cases[] = {
      {"/p/", true, {"/p/a", "/p/a/x", "/p/b"}},
      {"/p/a", false, {"/p/a"}},
      {"/p/a", true, {"/p/a", "/p/a/x"}},
      {"/missing", false, {}},
      {"/q\xff", true, {"/q\xff\x01"}},  // last byte 0xff: the range ends at "/r"
      {"", true, {"/p/a", "/p/a/x", "/p/b", "/pz", "/q\xff\x01", "/r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = client->Range(Background(), c.key, c.prefix);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(keysOf(r.Kvs), c.keys);
    // Every read carries the store revision it was served at, and that revision is positive even
    // when no key matched.
    EXPECT_GT(r.Revision, 0);
  }
  auto one = client->Range(Background(), "/p/a");
  ASSERT_EQ(one.Kvs.size(), 1u);
  EXPECT_EQ(one.Kvs[0].Value, "1");
  EXPECT_GT(one.Kvs[0].ModRevision, 0);
  // Version 1 because the fixture wrote "/p/a" exactly once.
  EXPECT_EQ(one.Kvs[0].Version, 1);

  // A done context fails the call with its own error.
  auto [ctx, cancel] = WithCancel(Background());
  // The context is cancelled before the call, so it is already done when Range starts, and the
  // error is Canceled rather than a server error.
  cancel();
  EXPECT_TRUE(errors::Is(client->Range(ctx, "/p/", true).err, Canceled()));
  // Close reports no error, and a call made after it fails.
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(client->Range(Background(), "/p/a").err);
}

// The dead endpoint comes first and the sync interval is 50 ms. The read must succeed through the
// live endpoint, and soon after, the endpoint list must shrink to the cluster's member list.
TEST_F(EtcdClientTest, FailsOverFromADeadEndpointAndSyncsTheList) {
  std::string dead = testing::LoopbackAddress(testing::FreePort());
  ClientOptions o;
  o.Endpoints = {dead, etcd_->ClientURL()};
  o.DialTimeout = 10s;
  o.AutoSyncInterval = 50ms;
  auto [client, err] = Client::New(o);
  ASSERT_FALSE(err) << err.Text();
  auto r = client->Range(Background(), "/p/b");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.Kvs.size(), 1u);

  // The cluster's member list names only the live member.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls for up to 30 s because the sync runs in the background on its own interval; the check
  // after the loop prints the list if it never shrank.
  while (client->Endpoints().size() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(client->Endpoints(), std::vector<std::string>{etcd_->Endpoint()});
}

// The first server holds a different value under "/p/b", so the value read shows which server
// answered: "other cluster" before the first server goes away, and the suite server's "2" after.
TEST_F(EtcdClientTest, FailsOverWhenTheFirstEndpointDiesLater) {
  // Dial while the first endpoint still answers, then lose it.
  auto first = std::make_unique<EtcdServer>();
  ASSERT_TRUE(first->Start());
  ASSERT_TRUE(first->Put("/p/b", "other cluster"));
  auto [client, err] = connect({first->Endpoint(), etcd_->Endpoint()});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(client->Range(Background(), "/p/b").Kvs.at(0).Value, "other cluster");
  // The first server is lost after the dial, so the next read must move to the second endpoint
  // with the same client.
  first.reset();
  auto r = client->Range(Background(), "/p/b");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.Kvs.at(0).Value, "2");
}

// Watches from one revision past the empty read of "/w/", so only later changes arrive. The put to
// "/elsewhere" is outside the prefix and must not show up among the two events.
TEST_F(EtcdClientTest, WatchDeliversChangesUnderThePrefix) {
  auto [client, err] = connect({etcd_->Endpoint()});
  ASSERT_FALSE(err) << err.Text();
  auto start = client->Range(Background(), "/w/", true);
  ASSERT_FALSE(start.err);
  WatchRecorder watch(*client, "/w/", start.Revision + 1);
  ASSERT_TRUE(etcd_->Put("/w/a", "1"));
  ASSERT_TRUE(etcd_->Put("/elsewhere", "x"));
  ASSERT_TRUE(etcd_->Delete("/w/a"));
  auto events = watch.WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, EventType::Put);
  EXPECT_EQ(events[0].Kv.Key, "/w/a");
  EXPECT_EQ(events[0].Kv.Value, "1");
  EXPECT_EQ(events[1].Type, EventType::Delete);
  EXPECT_EQ(events[1].Kv.Key, "/w/a");
  // The delete happened after the put, so its event carries a higher ModRevision.
  EXPECT_GT(events[1].Kv.ModRevision, events[0].Kv.ModRevision);

  watch.Stop();
  // Cancelling the recorder's own context makes Watch return an error that matches Canceled.
  EXPECT_TRUE(errors::Is(watch.Result(), Canceled()));

  // Closing the client ends a running watch.
  WatchRecorder open(*client, "/w/", 0);
  ASSERT_TRUE(etcd_->Put("/w/open", "1"));  // once delivered, the stream is surely open
  ASSERT_EQ(open.WaitEvents(1).size(), 1u);
  EXPECT_FALSE(client->Close());
  Error closed = open.Result();
  // Closing the client ends the watch with gRPC's closing-connection error rather than Canceled.
  EXPECT_EQ(closed.Text(), "grpc: the client connection is closing");
}

// Compacting at the current revision discards the history before it, so a watch asked to start at
// revision 1 cannot be served.
TEST_F(EtcdClientTest, WatchFromACompactedRevisionEndsWithTheCompactRevision) {
  auto [client, err] = connect({etcd_->Endpoint()});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(etcd_->Put("/c/k", "1"));
  ASSERT_TRUE(etcd_->Put("/c/k", "2"));
  auto now = client->Range(Background(), "/c/k");
  ASSERT_FALSE(now.err);
  auto compacted = etcd_->Etcdctl({"compact", std::to_string(now.Revision)});
  ASSERT_TRUE(compacted.Exited(0)) << compacted.Describe();

  // No Stop is called here: Watch returns on its own with a CompactedError.
  WatchRecorder watch(*client, "/c/", 1);
  Error e = watch.Result();
  auto* ce = e.As<CompactedError>();
  ASSERT_NE(ce, nullptr) << e.Text();
  EXPECT_EQ(ce->CompactRevision(), now.Revision);
  auto responses = watch.Responses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].CompactRevision, now.Revision);
  // The compaction arrives as the single response, marked Canceled, and carries the same compact
  // revision as the error.
  EXPECT_TRUE(responses[0].Canceled);
}

// A client given only a user or only a password connects but does not log in, so its reads fail. A
// wrong pair fails already inside NewConn.
TEST(EtcdAuthTest, LogsInOnlyWithUserAndPasswordAndRecoversAfterRestart) {
  EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  ASSERT_TRUE(etcd.EnableAuth("app", "secret"));
  ASSERT_TRUE(etcd.Put("/auth/a", "1"));

  // Only one of the two: no login, so the server refuses the read.
  for (auto [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"root", ""}, {"", "secret"}}) {
    // Connecting succeeds even without a login; the refusal comes only on the first read.
    auto [anonymous, err] = connect({etcd.Endpoint()}, user, password);
    ASSERT_FALSE(err) << err.Text();
    auto r = anonymous->Range(Background(), "/auth/a");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), "etcdserver: user name is empty");
  }
  auto wrong = connect({etcd.Endpoint()}, "app", "wrong");
  ASSERT_TRUE(wrong.err);
  EXPECT_EQ(wrong.err.Text(),
            "创建etcd客户端错误: etcdserver: authentication failed, invalid user ID or password");

  auto [client, err] = connect({etcd.Endpoint()}, "app", "secret");
  ASSERT_FALSE(err) << err.Text();
  auto first = client->Range(Background(), "/auth/", true);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(keysOf(first.Kvs), std::vector<std::string>{"/auth/a"});

  // Starts one revision past the first read, so "/auth/b" is the first event.
  WatchRecorder watch(*client, "/auth/", first.Revision + 1);
  ASSERT_TRUE(etcd.Put("/auth/b", "2"));
  ASSERT_EQ(watch.WaitEvents(1).size(), 1u);

  // A restart forgets every token: the client logs in again by itself, and
  // the watch continues after the last event it delivered.
  etcd.Stop();
  ASSERT_TRUE(etcd.Start());
  auto again = client->Range(Background(), "/auth/", true);
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(keysOf(again.Kvs), (std::vector<std::string>{"/auth/a", "/auth/b"}));
  ASSERT_TRUE(etcd.Put("/auth/c", "3"));
  // A repeated "/auth/b" would come before "/auth/c".
  auto events = watch.WaitEvents(2);
  ASSERT_GE(events.size(), 2u);
  // Passes the first two events' key-values to keysOf so their order is compared as one list.
  EXPECT_EQ(keysOf({events[0].Kv, events[1].Kv}), (std::vector<std::string>{"/auth/b", "/auth/c"}));
}

}  // namespace
}  // namespace kestrune::etcd
