#include "sdk/conn/mq/mq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/rabbit.h"
#include "testing/json_log.h"
#include "testing/log_mark.h"
#include "testing/mosquitto_server.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/rabbitmq_server.h"
#include "testing/tcp_gate.h"
#include "testing/tcp_squatter.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrune::mq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = 30s;  // generous bound for anything asynchronous

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Collects what a handler receives.
class Inbox {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  std::string_view payload) {
      std::lock_guard<std::mutex> g(mu_);
      got_.push_back({topic, parts, std::string(payload)});
      cv_.notify_all();
    };
  }
  // Waits until a message with this payload has arrived.
  std::optional<Message> waitFor(const std::string& payload) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<Message> found;
    cv_.wait_for(l, kWait, [&] {
      for (auto& m : got_) {
        if (m.payload == payload) found = m;
      }
      return found.has_value();
    });
    return found;
  }
  bool has(const std::string& payload) { return count(payload) > 0; }
  size_t count(const std::string& payload) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (auto& m : got_) n += m.payload == payload;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

// Records connection events of callbacks, in order.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard<std::mutex> g(mu_);
    list_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until at least n events are recorded; returns them.
  std::vector<std::string> waitCount(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kWait, [&] { return list_.size() >= n; });
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

class recordingCallback : public Callback {
 public:
  recordingCallback(std::string name, Events& ev, std::function<void(MQ&)> onConnect = nullptr)
      : name_(std::move(name)), ev_(ev), onConnect_(std::move(onConnect)) {}
  Error Connect(MQ& mq) override {
    if (onConnect_) onConnect_(mq);
    ev_.add(name_ + ".connect");
    return {};
  }
  Error Lost(MQ&) override {
    ev_.add(name_ + ".lost");
    return {};
  }

 private:
  std::string name_;
  Events& ev_;
  std::function<void(MQ&)> onConnect_;
};

class failingCallback : public Callback {
 public:
  explicit failingCallback(bool onConnect) : onConnect_(onConnect) {}
  Error Connect(MQ&) override { return onConnect_ ? PlainError("boom-connect") : Error(); }
  Error Lost(MQ&) override { return onConnect_ ? Error() : PlainError("boom-lost"); }

 private:
  bool onConnect_;
};

MQTTConfig mqttConfig(const testing::MosquittoServer& broker) {
  MQTTConfig c;
  c.Host = broker.Host();
  c.Port = broker.port();
  return c;
}

RabbitMQConfig rabbitConfig(const testing::RabbitMQServer& broker) {
  RabbitMQConfig c;
  c.Host = broker.Host();
  c.Port = broker.port();
  c.Username = broker.Username();
  c.Password = broker.Password();
  return c;
}

Context names(std::optional<std::string> exchange, std::optional<std::string> queue) {
  Context ctx = Background();
  if (exchange) ctx = WithValue(ctx, ContextKey("exchange"), *exchange);
  if (queue) ctx = WithValue(ctx, ContextKey("queue"), *queue);
  return ctx;
}

// Runs op in another thread; fails the test instead of hanging.
Error noHang(std::function<Error()> op) {
  auto f = std::async(std::launch::async, std::move(op));
  if (f.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "operation hangs";
    std::abort();  // the operation still holds references into this test
  }
  return f.get();
}

// Many threads publishing on one connector at once: every message arrives
// (one connection shared safely; no client buffer limit is hit).
void concurrentPublishes(MQ& q, const Context& ctx, const TopicParts& parts, Inbox& inbox) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (q.Publish(ctx, parts, std::to_string(t) + "-" + std::to_string(i))) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string want = std::to_string(t) + "-" + std::to_string(i);
      ASSERT_TRUE(inbox.waitFor(want)) << want;
    }
  }
}

TEST(SplitTopic, FollowsTheSplitCountRule) {
  struct Case {
    std::string topic;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"a/b/c/d", 3, {"a", "b", "c/d"}},
      {"a/b/c/d", 1, {"a/b/c/d"}},
      {"a/b/c/d", 4, {"a", "b", "c", "d"}},
      {"a/b/c/d", 9, {"a", "b", "c", "d"}},
      {"a/b/c/d", 0, {}},
      {"a/b/c/d", -1, {"a", "b", "c", "d"}},
      {"a//b/", -1, {"a", "", "b", ""}},
      {"", -1, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitTopic(c.topic, "/", c.n), c.want) << c.topic << " n=" << c.n;
  }
  EXPECT_EQ(SplitTopic("dataRelay.topics.x", ".", 2),
            (std::vector<std::string>{"dataRelay", "topics.x"}));
  EXPECT_EQ(JoinTopic({"dataRelay", "topics"}, "/"), "dataRelay/topics");
  EXPECT_EQ(JoinTopic({}, "."), "");
}

TEST(Config, PrintsWithPasswordsMasked) {
  Config c;
  c.Type = "mqtt";
  c.Timeout = 60s;
  c.MQTT = {"mqtt", 1883, "admin", "mqtt-secret", 60, 20, 4};
  c.Rabbit = {"rabbit", 5672, "admin", "rabbit-secret", "", "", ""};
  std::string s = Sprintf("%+v", c);
  EXPECT_THAT(
      s,
      HasSubstr("{Type:mqtt Timeout:1m0s MQTT:{Host:mqtt Port:1883 Username:admin Password:****** "
                "KeepAlive:60 ConnectTimeout:20 ProtocolVersion:4} Rabbit:{Host:rabbit Port:5672 "
                "Username:admin Password:****** VHost: Exchange: Queue:} Kafka:"));
  EXPECT_THAT(s, Not(HasSubstr("secret")));
  EXPECT_EQ(c.MQTT.DNS(), "tcp://mqtt:1883");
  EXPECT_EQ(c.Rabbit.DNS(), "amqp://admin:rabbit-secret@rabbit:5672/");
  EXPECT_EQ(c.Rabbit.MaskedDNS(), "amqp://admin:******@rabbit:5672/");
}

TEST(NewMQ, ChoosesTheConnectorByTypeInAnyCase) {
  testing::MosquittoServer broker;
  ASSERT_TRUE(broker.Start());
  auto& rabbit = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(rabbit.Ready());
  struct Case {
    std::string type;
    bool ok;
  } cases[] = {{"mqtt", true},   {"MQTT", true},      {"mQtT", true}, {"rabbit", true},
               {"RABBIT", true}, {"rabbitmq", false}, {"", false},    {"amqp", false}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.Type = c.type;
    cfg.MQTT = mqttConfig(broker);
    cfg.Rabbit = rabbitConfig(rabbit);
    auto [q, cleanup, err] = NewMQ(cfg);
    if (c.ok) {
      EXPECT_FALSE(err) << c.type << ": " << err.Text();
      EXPECT_TRUE(q) << c.type;
    } else {
      ASSERT_TRUE(err) << c.type;
      EXPECT_EQ(err.Text(), "未知mq类型");
      EXPECT_FALSE(q);
    }
    cleanup();
  }
}

TEST(MQTT, UnreachableBrokerAtStartFails) {
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = testing::FreePort();
  auto [q, cleanup, err] = NewMQTTClient(cfg);
  EXPECT_TRUE(err);
  EXPECT_FALSE(q);
  cleanup();
}

TEST(MQTT, PublishConsumeRoundTripAndUnsubscribe) {
  testing::MosquittoServer broker({.username = "admin", .password = "pw"});
  ASSERT_TRUE(broker.Start());
  MQTTConfig cfg = mqttConfig(broker);
  cfg.Username = "admin";
  cfg.Password = "pw";
  // These settings have no effect: 60 s, 20 s and MQTT 3.1.1 always.
  cfg.KeepAlive = 5;
  cfg.ConnectTimeout = 3;
  cfg.ProtocolVersion = 3;
  auto [q, cleanup, err] = NewMQTTClient(cfg);
  ASSERT_FALSE(err) << err.Text();
  // mosquitto logs the protocol (p2 = 3.1.1), clean session and keep-alive.
  EXPECT_THAT(broker.LogTail(), HasSubstr("(p2, c1, k60, u'admin')"));

  Inbox whole, split;
  auto ctx = Background();
  ASSERT_FALSE(q->Consume(ctx, {"dataRelay", "topics"}, -1, whole.handler()));
  ASSERT_FALSE(q->Consume(ctx, {"a", "#"}, 3, split.handler()));

  ASSERT_FALSE(q->Publish(ctx, {"dataRelay", "topics"}, std::string("{\"x\":1}\0bin", 11)));
  auto m = whole.waitFor(std::string("{\"x\":1}\0bin", 11));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "dataRelay/topics");
  EXPECT_EQ(m->parts, (std::vector<std::string>{"dataRelay", "topics"}));

  ASSERT_FALSE(q->Publish(ctx, {"a", "b", "c", "d"}, "four"));
  m = split.waitFor("four");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "a/b/c/d");
  EXPECT_EQ(m->parts, (std::vector<std::string>{"a", "b", "c/d"}));

  ASSERT_FALSE(q->UnSubscription(ctx, {"dataRelay", "topics"}));
  ASSERT_FALSE(q->Publish(ctx, {"dataRelay", "topics"}, "after"));
  ASSERT_FALSE(q->Publish(ctx, {"a", "marker"}, "marker"));
  ASSERT_TRUE(split.waitFor("marker"));  // same connection, published after "after"
  EXPECT_FALSE(whole.has("after"));
  cleanup();
  EXPECT_TRUE(q->Publish(ctx, {"x"}, "closed")) << "publish after clean-up";
}

TEST(MQTT, ConcurrentPublishesAllArrive) {
  testing::MosquittoServer broker;
  ASSERT_TRUE(broker.Start());
  auto [q, cleanup, err] = NewMQTTClient(mqttConfig(broker));
  ASSERT_FALSE(err) << err.Text();
  Inbox inbox;
  ASSERT_FALSE(q->Consume(Background(), {"burst"}, -1, inbox.handler()));
  concurrentPublishes(*q, Background(), {"burst"}, inbox);
  cleanup();
}

// Broker stopped and started again: the client reconnects by itself, the
// callbacks run in registration order each time, publishing fails without
// hanging while the broker is down and works again afterwards.
TEST(MQTT, ReconnectsAfterBrokerRestart) {
  testing::MosquittoServer broker;
  ASSERT_TRUE(broker.Start());
  auto [q, cleanup, err] = NewMQTTClient(mqttConfig(broker));
  ASSERT_FALSE(err) << err.Text();

  Events ev;
  Inbox inbox;
  // The session is clean: subscribing again is the Connect callback's job.
  q->Callback(std::make_shared<recordingCallback>("first", ev, [&](MQ& mq) {
    EXPECT_FALSE(mq.Consume(Background(), {"re", "+"}, -1, inbox.handler()));
  }));
  q->Callback(std::make_shared<recordingCallback>("second", ev));
  ASSERT_FALSE(q->Consume(Background(), {"re", "+"}, -1, inbox.handler()));

  broker.Stop();
  EXPECT_EQ(ev.waitCount(2), (std::vector<std::string>{"first.lost", "second.lost"}));
  Error down = noHang([&] { return q->Publish(Background(), {"re", "down"}, "while down"); });
  EXPECT_TRUE(down);

  ASSERT_TRUE(broker.Start());
  EXPECT_EQ(ev.waitCount(4), (std::vector<std::string>{"first.lost", "second.lost", "first.connect",
                                                       "second.connect"}));
  EXPECT_FALSE(q->Publish(Background(), {"re", "up"}, "back"));
  EXPECT_TRUE(inbox.waitFor("back"));
  cleanup();
}

// A failing callback ends the process with status 1. The client runs in a
// fresh process (this binary again) so that no client state is forked.
constexpr const char* kChildEnv = "KESTRUNE_MQ_CHILD";

TEST(MQTTChild, FailingCallback) {
  const char* childArgs = std::getenv(kChildEnv);
  if (!childArgs) GTEST_SKIP() << "runs only as the child of MQTT.FailingCallbackEndsProcess";
  // "<connect|lost> <port> <ready file>"
  std::istringstream in(childArgs);
  std::string which, ready;
  int port = 0;
  in >> which >> port >> ready;
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  auto [q, cleanup, err] = NewMQTTClient(cfg);
  ASSERT_FALSE(err) << err.Text();
  q->Callback(std::make_shared<failingCallback>(which == "connect"));
  testing::WriteFile(ready, "ready");
  std::this_thread::sleep_for(kWait);  // the broker's restart ends us first
  cleanup();
}

TEST(MQTT, FailingCallbackEndsProcess) {
  struct Case {
    std::string which;
    std::string line;
  } cases[] = {{"connect", "connect callback err, boom-connect"},
               {"lost", "lost callback err, boom-lost"}};
  for (const auto& c : cases) {
    testing::MosquittoServer broker;
    ASSERT_TRUE(broker.Start());
    testing::TempDir dir("mqchild");
    std::string ready = dir.File("ready");
    auto child = std::async(std::launch::async, [&] {
      return testing::RunProgram(
          "/proc/self/exe", {"--gtest_filter=MQTTChild.FailingCallback"},
          {{kChildEnv, c.which + " " + std::to_string(broker.port()) + " " + ready}},
          std::chrono::seconds(90));
    });
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (testing::ReadFile(ready).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(testing::ReadFile(ready).empty()) << c.which;
    broker.Stop();
    ASSERT_TRUE(broker.Start());
    auto r = child.get();
    EXPECT_TRUE(r.Exited(1)) << c.which << ": " << r.Describe();
    EXPECT_THAT(r.out + r.err, HasSubstr(c.line));
  }
}

// A handler that throws, for each kind of failure, ends neither the process
// nor its subscription. Runs in a fresh process (this binary again), so that
// the fault, were it back, ends only that process and shows as its status.
constexpr const char* kThrowChildEnv = "KESTRUNE_MQ_THROW_CHILD";

TEST(MQChild, ThrowingHandler) {
  const char* childArgs = std::getenv(kThrowChildEnv);
  if (!childArgs)
    GTEST_SKIP() << "runs only as the child of MQ.ThrowingHandlerIsLoggedAndTheNextMessageArrives";
  // "<type> <port> <user> <password>"
  std::istringstream in(childArgs);
  Config cfg;
  int port = 0;
  std::string user, password;
  in >> cfg.Type >> port >> user >> password;
  cfg.MQTT = {"127.0.0.1", port, "", "", 0, 0, 0};
  cfg.Rabbit = {"127.0.0.1", port, user, password, "", "", ""};
  auto [q, cleanup, err] = NewMQ(cfg);
  ASSERT_FALSE(err) << err.Text();
  Inbox inbox;
  std::atomic<int> calls{0};
  Handler record = inbox.handler();
  Handler handler = [&](const std::string& topic, const std::vector<std::string>& parts,
                        std::string_view payload) {
    ++calls;
    if (payload == "throw") throw std::runtime_error("handler failed");
    if (payload == "throw-other") throw 42;
    record(topic, parts, payload);
  };
  Context ctx = names("ex.throw", "q.throw");  // the names only matter to RabbitMQ
  ASSERT_FALSE(q->Consume(ctx, {"throwing", "x"}, -1, handler));
  for (const char* payload : {"throw", "throw-other", "next"}) {
    ASSERT_FALSE(q->Publish(ctx, {"throwing", "x"}, payload)) << payload;
  }
  EXPECT_TRUE(inbox.waitFor("next"));
  EXPECT_TRUE(testing::WaitFor([&] { return calls.load() == 3; }));
  // Closing joins the handlers' threads: every line has been written then.
  cleanup();
  cleanup = nullptr;
  q.reset();
}

TEST(MQ, ThrowingHandlerIsLoggedAndTheNextMessageArrives) {
  testing::MosquittoServer mosquitto;
  ASSERT_TRUE(mosquitto.Start());
  auto& rabbit = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(rabbit.Ready());
  struct Case {
    std::string type;
    int port;
    std::string credentials;
    std::string topic;  // the full topic as the connector delivers it
  } cases[] = {
      {"mqtt", mosquitto.port(), "- -", "throwing/x"},
      {"rabbit", rabbit.port(), rabbit.Username() + " " + rabbit.Password(), "throwing.x"},
  };
  for (const auto& c : cases) {
    auto r = testing::RunProgram(
        "/proc/self/exe", {"--gtest_filter=MQChild.ThrowingHandler"},
        {{kThrowChildEnv, c.type + " " + std::to_string(c.port) + " " + c.credentials}},
        std::chrono::seconds(90));
    std::string out = r.out + r.err;
    EXPECT_TRUE(r.Exited(0)) << c.type << ": " << r.Describe() << "\n" << out;
    EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test.")) << c.type;
    EXPECT_THAT(out, HasSubstr("订阅数据,处理消息错误,topic:" + c.topic + ",错误:handler failed"))
        << c.type;
    EXPECT_THAT(out,
                HasSubstr("订阅数据,处理消息错误,topic:" + c.topic + ",错误:unknown exception"))
        << c.type;
  }
}

class Rabbit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker().Ready());
    auto r = NewRabbitClient(rabbitConfig(broker()));
    ASSERT_FALSE(r.err) << r.err.Text();
    q = r.mq;
    cleanup = r.cleanup;
  }
  void TearDown() override {
    if (cleanup) cleanup();
  }
  static testing::RabbitMQServer& broker() { return testing::RabbitMQServer::Shared(); }
  // Channels open on the broker (all connections).
  static int brokerChannels() {
    auto r = broker().Rabbitmqctl({"list_channels", "-q", "--no-table-headers", "number"});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    int n = 0;
    for (char ch : r.out) n += ch == '\n';
    return n;
  }

  MQPtr q;
  CleanUp cleanup;
};

TEST_F(Rabbit, PublishConsumeRoundTripAndUnsubscribe) {
  Inbox whole, split, marker;
  ASSERT_FALSE(
      q->Consume(names("ex.round", "q.whole"), {"dataRelay", "topics"}, -1, whole.handler()));
  ASSERT_FALSE(q->Consume(names("ex.round", "q.split"), {"a", "#"}, 3, split.handler()));
  ASSERT_FALSE(q->Consume(names("ex.round", "q.marker"), {"marker"}, -1, marker.handler()));

  auto ctx = names("ex.round", std::nullopt);
  ASSERT_FALSE(q->Publish(ctx, {"dataRelay", "topics"}, std::string("{\"x\":1}\0bin", 11)));
  auto m = whole.waitFor(std::string("{\"x\":1}\0bin", 11));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "dataRelay.topics");
  EXPECT_EQ(m->parts, (std::vector<std::string>{"dataRelay", "topics"}));

  // A delivery with no body, and one over several body frames (of 128 KiB
  // at most), put together again.
  const std::string large = std::string(300 * 1024, 'L') + "end";
  for (const std::string& payload : {std::string(), large}) {
    ASSERT_FALSE(q->Publish(ctx, {"dataRelay", "topics"}, payload));
    EXPECT_TRUE(whole.waitFor(payload)) << payload.size() << " bytes";
  }

  ASSERT_FALSE(q->Publish(ctx, {"a", "b", "c", "d"}, "four"));
  m = split.waitFor("four");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "a.b.c.d");
  EXPECT_EQ(m->parts, (std::vector<std::string>{"a", "b", "c.d"}));

  ASSERT_FALSE(q->UnSubscription(Background(), {"dataRelay", "topics"}));
  ASSERT_FALSE(q->Publish(ctx, {"dataRelay", "topics"}, "after"));
  ASSERT_FALSE(q->Publish(ctx, {"marker"}, "marker"));
  ASSERT_TRUE(marker.waitFor("marker"));
  EXPECT_FALSE(whole.has("after"));
  EXPECT_FALSE(q->UnSubscription(Background(), {"never", "subscribed"}));
}

TEST_F(Rabbit, ConcurrentPublishesAllArrive) {
  Inbox inbox;
  ASSERT_FALSE(q->Consume(names("ex.burst", "q.burst"), {"burst"}, -1, inbox.handler()));
  concurrentPublishes(*q, names("ex.burst", std::nullopt), {"burst"}, inbox);
}

// One subscription's deliveries reach its handler one at a time, each once;
// a handler may end its own subscription. (Their order is the broker's:
// every publish has a channel of its own, and channels are not ordered.)
TEST_F(Rabbit, DeliveriesReachTheHandlerOneAtATimeAndAHandlerMayUnsubscribeItself) {
  constexpr int kCount = 200;
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> running{0}, overlapped{0};
  std::promise<Error> unsubscribed;
  Handler handler = [&](const std::string&, const std::vector<std::string>&,
                        std::string_view payload) {
    if (running.fetch_add(1) > 0) ++overlapped;
    std::this_thread::sleep_for(1ms);  // later deliveries queue up meanwhile
    {
      std::lock_guard<std::mutex> g(mu);
      got.emplace_back(payload);
    }
    if (payload != "stop") {
      running.fetch_sub(1);
      return;
    }
    Error err = q->UnSubscription(Background(), {"order"});
    running.fetch_sub(1);
    // The last thing done here: the test, and what this handler refers to,
    // may end as soon as it is set (a worker that ended its own
    // subscription is not waited for).
    unsubscribed.set_value(err);
  };
  ASSERT_FALSE(q->Consume(names("ex.order", "q.order"), {"order"}, -1, handler));
  Context ctx = names("ex.order", std::nullopt);
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) {
    want.push_back(std::to_string(i));
    ASSERT_FALSE(q->Publish(ctx, {"order"}, want.back()));
  }
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return got.size() == want.size();
      },
      kWait));
  want.push_back("stop");
  ASSERT_FALSE(q->Publish(ctx, {"order"}, "stop"));
  auto done = unsubscribed.get_future();
  if (done.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "unsubscribing from the handler hangs";
    std::abort();  // the handler's thread is stuck inside the connector
  }
  EXPECT_FALSE(done.get());
  ASSERT_FALSE(q->Publish(ctx, {"order"}, "after"));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
  }
  EXPECT_EQ(overlapped.load(), 0);
}

TEST_F(Rabbit, MissingContextNamesFailAndLeaveNoChannel) {
  int before = brokerChannels();
  Inbox inbox;
  struct Case {
    std::string what;
    Context ctx;
    bool consume;
    std::string want;
  } cases[] = {
      {"publish without exchange", names(std::nullopt, "q"), false, "context exchange not found"},
      {"publish with non-text exchange", WithValue(Background(), ContextKey("exchange"), 42), false,
       "context exchange not found"},
      {"consume without queue", names("ex.ctx", std::nullopt), true, "context queue not found"},
      {"consume without exchange", names(std::nullopt, "q.ctx"), true,
       "context exchange not found"},
  };
  for (const auto& c : cases) {
    Error err =
        c.consume ? q->Consume(c.ctx, {"k"}, -1, inbox.handler()) : q->Publish(c.ctx, {"k"}, "x");
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Text(), c.want) << c.what;
  }
  EXPECT_EQ(brokerChannels(), before);
  // The connection is still fine after the refusals.
  EXPECT_FALSE(q->Publish(names("", std::nullopt), {"nobody"}, "x"));
}

// A publish goes to the exchange its call names, even an empty name (AMQP's
// default exchange, which routes by queue name). A call that names none, as
// callers of the broker-neutral interface do, goes to the configured
// exchange; with none configured it fails as before and leaves no channel.
TEST_F(Rabbit, PublishWithoutExchangeInTheCallGoesToTheConfiguredOne) {
  // Bound by the fixture's connector, which has no exchange configured.
  Inbox onConfigured, onCalled, onDefault;
  ASSERT_FALSE(q->Consume(names("ex.configured", "q.configured"), {"dataRelay", "topics"}, -1,
                          onConfigured.handler()));
  ASSERT_FALSE(
      q->Consume(names("ex.called", "q.called"), {"dataRelay", "topics"}, -1, onCalled.handler()));
  // The default exchange routes by the queue's name, so its key is that.
  ASSERT_FALSE(
      q->Consume(names("ex.unused", "q.default"), {"q", "default"}, -1, onDefault.handler()));
  const int before = brokerChannels();
  struct Case {
    std::string what;
    std::string configured;
    Context call;
    TopicParts parts;
    Inbox* deliveredTo;  // nullptr: the publish fails
  } cases[] = {
      {"no exchange in the call",
       "ex.configured",
       Background(),
       {"dataRelay", "topics"},
       &onConfigured},
      {"a non-text exchange in the call",
       "ex.configured",
       WithValue(Background(), ContextKey("exchange"), 42),
       {"dataRelay", "topics"},
       &onConfigured},
      // "ex.missing" does not exist: a publish there would be refused (404).
      {"the call's exchange over the configured one",
       "ex.missing",
       names("ex.called", std::nullopt),
       {"dataRelay", "topics"},
       &onCalled},
      {"an empty name in the call over the configured one",
       "ex.missing",
       names("", std::nullopt),
       {"q", "default"},
       &onDefault},
      {"no exchange in the call and none configured",
       "",
       Background(),
       {"dataRelay", "topics"},
       nullptr},
  };
  for (const auto& c : cases) {
    RabbitMQConfig cfg = rabbitConfig(broker());
    cfg.Exchange = c.configured;
    auto r = NewRabbitClient(cfg);
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.Text();
    const std::string payload = "published with " + c.what;
    Error err = r.mq->Publish(c.call, c.parts, payload);
    if (c.deliveredTo) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
      auto m = c.deliveredTo->waitFor(payload);
      EXPECT_TRUE(m) << c.what << ": not delivered";
      if (m) {
        EXPECT_EQ(m->topic, JoinTopic(c.parts, ".")) << c.what;
      }
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err.Text(), "context exchange not found") << c.what;
      EXPECT_EQ(brokerChannels(), before) << c.what << ": a channel is left open";
      EXPECT_FALSE(r.mq->Publish(names("", std::nullopt), {"nobody"}, "x"))
          << c.what << ": the connection is still fine";
    }
    r.cleanup();
  }
}

TEST_F(Rabbit, BrokerRefusalIsReportedAndConnectionSurvives) {
  // No such exchange: the broker closes the channel, the publish reports it.
  Error err = q->Publish(names("ex.missing", std::nullopt), {"k"}, "x");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("404"));
  // Declaring the built-in direct exchange as a topic exchange is refused.
  Inbox inbox;
  err = q->Consume(names("amq.direct", "q.kind"), {"k"}, -1, inbox.handler());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("Exception ("));
  EXPECT_FALSE(q->Publish(names("", std::nullopt), {"nobody"}, "x"));
}

// The broker closes every connection (as a restart does): the connector sees
// it and connects again, the very next publish goes out, and a subscription
// made again on the new connection gets deliveries. (The ones made on the
// lost connection end with it.)
TEST_F(Rabbit, PublishingGoesOnAfterTheBrokerClosesTheConnection) {
  Inbox before;
  ASSERT_FALSE(q->Consume(names("ex.lost", "q.lost"), {"k"}, -1, before.handler()));
  auto r = broker().Rabbitmqctl({"close_all_connections", "test"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();

  auto sub = NewRabbitClient(rabbitConfig(broker()));
  ASSERT_FALSE(sub.err) << sub.err.Text();
  Inbox after;
  ASSERT_FALSE(sub.mq->Consume(names("ex.lost", "q.after"), {"k"}, -1, after.handler()));
  Error err = noHang([&] { return q->Publish(names("ex.lost", std::nullopt), {"k"}, "first"); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(after.waitFor("first"));

  Inbox again;
  ASSERT_FALSE(q->Consume(names("ex.lost", "q.again"), {"k"}, -1, again.handler()));
  ASSERT_FALSE(q->Publish(names("ex.lost", std::nullopt), {"k"}, "second"));
  EXPECT_TRUE(again.waitFor("second"));
  EXPECT_FALSE(before.has("first") || before.has("second"));
  sub.cleanup();
}

// A connector that reaches the shared broker through a gate of the test's
// own, closed with the test.
struct GatedRabbit {
  GatedRabbit() : gate(testing::RabbitMQServer::Shared().port()) {
    gate.Open();
    RabbitMQConfig cfg = rabbitConfig(testing::RabbitMQServer::Shared());
    cfg.Port = gate.Port();
    r = NewRabbitClient(cfg);
  }
  ~GatedRabbit() { r.cleanup(); }
  testing::TcpGate gate;
  NewResult r;
};

// A publish that meets a lost connection before any frame of its message
// was written (its channel.open has gone out, and the loss comes in place of
// the answer) goes out on the new connection when the link dials again at
// once: after the first connection, or one that stayed up. After a
// reconnection that had not stayed up the link pauses first, and the
// publish fails with the loss (never sent: nothing of it reached the
// broker but the channel.open).
TEST(RabbitReconnect, APublishThatMeetsTheLossBeforeItsMessageGoesOutOnANewConnectionOrFails) {
  auto& broker = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(broker.Ready());
  auto sub = NewRabbitClient(rabbitConfig(broker));
  ASSERT_FALSE(sub.err) << sub.err.Text();
  Inbox inbox;
  ASSERT_FALSE(sub.mq->Consume(names("ex.again", "q.again"), {"k"}, -1, inbox.handler()));
  Context ctx = names("ex.again", std::nullopt);
  struct Case {
    std::string what;
    bool onAReconnection;
    bool goesOut;
  } cases[] = {
      {"met on the first connection", false, true},
      {"met on a young reconnection", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GatedRabbit gated;
    auto& [gate, r] = gated;
    ASSERT_FALSE(r.err) << r.err.Text();
    if (c.onAReconnection) {
      gate.Cut();  // the first connection's loss: dialled again at once
      ASSERT_TRUE(testing::WaitFor(
          [&] { return gate.Connections() == 2 && !r.mq->Publish(ctx, {"k"}, "probe"); }, kWait));
    }
    // The publish's channel.open (a 13-byte frame) reaches the broker, its
    // answer is kept at the gate, and the connection is cut in its place.
    const size_t sent = gate.BytesToServers();
    gate.HoldOnceCallersSent(sent);
    auto published =
        std::async(std::launch::async, [&] { return r.mq->Publish(ctx, {"k"}, c.what); });
    ASSERT_TRUE(testing::WaitFor([&] { return gate.BytesToServers() >= sent + 13; }, kWait));
    gate.Cut();
    gate.Release();
    ASSERT_EQ(published.wait_for(kWait), std::future_status::ready) << "publish hangs";
    Error err = published.get();
    if (c.goesOut) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(inbox.waitFor(c.what));
      continue;
    }
    EXPECT_TRUE(err) << "published, though the link paused";
    // Once the pause is over publishing resumes; what failed never went out.
    ASSERT_TRUE(testing::WaitFor([&] { return !r.mq->Publish(ctx, {"k"}, "marker"); }, kWait));
    ASSERT_TRUE(inbox.waitFor("marker"));
    EXPECT_FALSE(inbox.has(c.what));
  }
  sub.cleanup();
}

// The connection dies after the broker took a publish but before its answer
// came back: the caller is told the publish failed, and it is not sent again
// on the next connection (the broker has it: a second copy would reach every
// subscriber twice). The gate passes the publish's frames and its
// channel.close on, keeps the broker's close-ok, then closes both sides.
TEST(RabbitReconnect, APublishWhoseAnswerTheLossSwallowsFailsAndArrivesOnce) {
  auto& broker = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(broker.Ready());
  auto sub = NewRabbitClient(rabbitConfig(broker));
  ASSERT_FALSE(sub.err) << sub.err.Text();
  Inbox inbox;
  ASSERT_FALSE(sub.mq->Consume(names("ex.once", "q.once"), {"k"}, -1, inbox.handler()));
  GatedRabbit gated;
  auto& [gate, r] = gated;
  ASSERT_FALSE(r.err) << r.err.Text();
  Context ctx = names("ex.once", std::nullopt);

  // The channel.open (13 bytes) and its answer pass; from the message's
  // frames on, nothing the broker says gets back.
  gate.HoldOnceCallersSent(gate.BytesToServers() + 13);
  auto published =
      std::async(std::launch::async, [&] { return r.mq->Publish(ctx, {"k"}, "once"); });
  ASSERT_TRUE(testing::WaitFor([&] { return gate.BytesHeld() > 0; }, kWait))
      << "the broker's answer did not come";
  ASSERT_TRUE(inbox.waitFor("once")) << "the broker did not take the publish";
  gate.Cut();
  gate.Release();
  ASSERT_EQ(published.wait_for(kWait), std::future_status::ready) << "publish hangs";
  EXPECT_TRUE(published.get()) << "reported as published, though its outcome was never known";

  // A second copy would have gone out before the failed publish returned,
  // so it would reach the queue before this one.
  Error err = noHang([&] { return r.mq->Publish(ctx, {"k"}, "after"); });
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(inbox.waitFor("after"));
  EXPECT_EQ(inbox.count("once"), 1u) << "the publish was sent twice";
  r.cleanup();
  sub.cleanup();
}

// A peer that drops every connection shortly after its login (a middlebox,
// a sick broker) sees the growing pause, not a dial after every loss: only a
// connection that stayed up starts the pause from the first again. The log
// reads as for a broker that cannot be reached: the losses of connections
// that did not stay up are failed tries, written at ERROR once.
TEST(RabbitReconnect, ConnectionsThatDieRightAfterLoginMeetTheGrowingPause) {
  testing::LogMark mark(testing::JsonLogFile());
  auto& broker = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(broker.Ready());
  GatedRabbit gated;
  auto& [gate, r] = gated;
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(gate.Connections(), 1u);

  // Each connection is closed 300 ms after it came, for 10 s.
  const auto until = std::chrono::steady_clock::now() + 10s;
  size_t handled = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (gate.Connections() > handled) {
      std::this_thread::sleep_for(300ms);
      handled = gate.Connections();
      gate.Cut();
    }
    std::this_thread::sleep_for(5ms);
  }
  const size_t dials = gate.Connections() - 1;
  // At once after the first loss, then after 1, 1.6, 2.56 and 4.1 s (+/-20 %)
  // plus 0.3 s a connection: 4 or 5 in 10 s; a dial after every loss makes
  // about 30.
  EXPECT_GE(dials, 3u) << "the connector gave up";
  EXPECT_LE(dials, 6u) << "dials without a growing pause";
  r.cleanup();
  // The first connection's loss, then the first reconnection; the others
  // add nothing within the minute.
  EXPECT_EQ(mark.Matching("rabbitmq connection lost: ", "WARN").size(), 1u);
  EXPECT_EQ(mark.Matching("rabbitmq connected again after ", "INFO").size(), 1u);
  auto failed = mark.Matching("rabbitmq connection lost: ", "ERROR");
  EXPECT_GE(failed.size(), 1u) << "a link that keeps dropping wrote no ERROR";
  EXPECT_EQ(std::set<std::string>(failed.begin(), failed.end()).size(), failed.size())
      << "a failure written at every try";
}

// A publish the library refuses to encode (a name over AMQP's 255 bytes)
// fails by itself: the connection and its subscriptions stay, and nothing
// is dialled.
TEST(RabbitReconnect, APublishTheLibraryRefusesKeepsTheConnection) {
  auto& broker = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(broker.Ready());
  GatedRabbit gated;
  auto& [gate, r] = gated;
  ASSERT_FALSE(r.err) << r.err.Text();
  Inbox inbox;
  ASSERT_FALSE(r.mq->Consume(names("ex.long", "q.long"), {"k"}, -1, inbox.handler()));
  const std::string longName(256, 'x');
  struct Case {
    std::string what;
    std::string exchange;
    TopicParts parts;
  } cases[] = {
      {"routing key", "ex.long", {longName}},
      {"exchange", longName, {"k"}},
      {"both", longName, {"k", longName}},
  };
  for (const auto& c : cases) {
    Error err =
        noHang([&] { return r.mq->Publish(names(c.exchange, std::nullopt), c.parts, "x"); });
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Text(), "invalid AMQP data") << c.what;
  }
  ASSERT_FALSE(r.mq->Publish(names("ex.long", std::nullopt), {"k"}, "still here"));
  EXPECT_TRUE(inbox.waitFor("still here")) << "the subscription ended";
  EXPECT_EQ(gate.Connections(), 1u) << "the connection was dialled again";
  r.cleanup();
}

// The broker stopped and started again on the same port. Meanwhile the
// connector tries again with a growing pause, each kind of failure logged
// once (password masked); publishes fail at once, neither waiting for the
// pause nor setting off tries of their own; once the broker is back
// publishing resumes.
TEST(RabbitReconnect, BrokerRestartTriesWithAGrowingPauseAndPublishingResumes) {
  testing::LogMark mark(testing::JsonLogFile());
  testing::RabbitMQServer broker;
  ASSERT_TRUE(broker.Start());
  auto r = NewRabbitClient(rabbitConfig(broker));
  ASSERT_FALSE(r.err) << r.err.Text();
  Context ctx = names("amq.topic", std::nullopt);
  ASSERT_FALSE(r.mq->Publish(ctx, {"k"}, "before"));

  ASSERT_TRUE(broker.Stop());
  const std::string dialFailed =
      "创建AMQP客户端错误: amqp://guest:******@127.0.0.1:" + std::to_string(broker.port()) + "/: ";
  int failed = 0;
  std::vector<std::chrono::steady_clock::time_point> tries;
  {
    // Tries are counted where the broker was: accepted and closed at once.
    testing::TcpSquatter squatter(broker.port(), testing::TcpSquatter::kCloseEach);
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          Error err = noHang([&] { return r.mq->Publish(ctx, {"k"}, "while down"); });
          if (err) ++failed;
          EXPECT_TRUE(err) << "published with the broker down";
          return squatter.Accepted().size() >= 4;
        },
        60s));
    tries = squatter.Accepted();
  }
  // Each pause at least the back-off's lower bound (1 s, x1.6, -20 %); the
  // first try seen may be the one at once after the loss or the next.
  double least = 0.8;
  for (size_t i = 1; i < 4; ++i, least *= 1.6) {
    std::chrono::duration<double> gap = tries[i] - tries[i - 1];
    EXPECT_GE(gap.count(), least * 0.99) << "pause before try " << i;
  }
  EXPECT_GE(failed, 20) << "publishes waited for the pause";
  // Within a minute each kind of failure is written once: the refused
  // connect (if a try came before the squatter) and the closed login.
  auto logged = mark.Matching(dialFailed, "ERROR");
  EXPECT_GE(logged.size(), 1u);
  EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()).size(), logged.size())
      << "a failure written at every try";
  EXPECT_EQ(mark.Count("guest:guest@"), 0u) << "password in the log";
  EXPECT_GE(mark.Matching("rabbitmq connection lost: ", "WARN").size(), 1u);

  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(testing::WaitFor([&] { return !r.mq->Publish(ctx, {"k"}, "probe"); }, 180s))
      << "publishing did not resume";
  auto sub = NewRabbitClient(rabbitConfig(broker));
  ASSERT_FALSE(sub.err) << sub.err.Text();
  Inbox inbox;
  ASSERT_FALSE(sub.mq->Consume(names("amq.topic", "q.back"), {"k"}, -1, inbox.handler()));
  ASSERT_FALSE(r.mq->Publish(ctx, {"k"}, "after"));
  EXPECT_TRUE(inbox.waitFor("after"));
  EXPECT_EQ(mark.Count("rabbitmq connected again after "), 1u);
  sub.cleanup();
  r.cleanup();
}

// The clean-up action ends a reconnection at once, whether it waits for its
// pause or is logging in to a server that never answers (whose handshake
// would run 30 s). The connection is lost by taking its gate away.
TEST(RabbitReconnect, CleanUpEndsAPauseOrALoginAtOnce) {
  testing::LogMark mark(testing::JsonLogFile());
  auto& broker = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(broker.Ready());
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "logging in" : "pausing");
    auto gate = std::make_unique<testing::TcpGate>(broker.port());
    gate->Open();
    const int port = gate->Port();
    RabbitMQConfig cfg = rabbitConfig(broker);
    cfg.Port = port;
    auto r = NewRabbitClient(cfg);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_FALSE(r.mq->Publish(names("", std::nullopt), {"nobody"}, "x"));
    const std::string dialFailed =
        Sprintf("创建AMQP客户端错误: amqp://guest:******@127.0.0.1:%d/", port);
    const size_t before = mark.Count(dialFailed);
    gate.reset();  // the connection ends, the port refuses
    // The try made at once fails: the lost connection is let go by then, so
    // nothing of it holds the port any more.
    ASSERT_TRUE(testing::WaitFor([&] { return mark.Count(dialFailed) > before; }, kWait));
    std::optional<testing::TcpSquatter> squatter;
    std::chrono::seconds bound;
    if (login) {
      squatter.emplace(port, testing::TcpSquatter::kNeverAccept);
      ASSERT_TRUE(testing::WaitFor([&] { return squatter->CallerWaiting(); }, kWait));
      bound = 15s;  // half the handshake's time-out
    } else {
      // After the sixth failed try the pause is 6.55 s, at least 5.2 s.
      squatter.emplace(port, testing::TcpSquatter::kCloseEach);
      ASSERT_TRUE(testing::WaitFor([&] { return squatter->Accepted().size() >= 5; }, 60s));
      bound = 3s;
    }
    auto cleaned = std::async(std::launch::async, r.cleanup);
    EXPECT_EQ(cleaned.wait_for(bound), std::future_status::ready) << "clean-up waits";
    cleaned.wait();
    EXPECT_TRUE(r.mq->Publish(names("", std::nullopt), {"nobody"}, "x"))
        << "publish after clean-up";
  }
}

// While the broker blocks publishing (its memory alarm), a publish fails at
// once with the broker's reason instead of waiting for its time-out: the
// one the broker blocks the connection on (its frames were written, so it
// is never sent again) and every one after it. The connection stays, with
// its subscription, and publishing works on it again once the block ends.
TEST(RabbitBlocked, PublishesFailAtOnceAndTheConnectionStays) {
  testing::LogMark mark(testing::JsonLogFile());
  auto& broker = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(broker.Ready());
  GatedRabbit gated;
  auto& [gate, r] = gated;
  ASSERT_FALSE(r.err) << r.err.Text();
  Inbox inbox;
  ASSERT_FALSE(r.mq->Consume(names("ex.blocked", "q.blocked"), {"k"}, -1, inbox.handler()));
  Context ctx = names("ex.blocked", std::nullopt);
  {
    testing::MemoryAlarm alarm(broker);
    ASSERT_TRUE(alarm.Raised());
    for (const std::string what : {"the first one blocked", "one while blocked"}) {
      const auto t0 = std::chrono::steady_clock::now();
      Error err = noHang([&] { return r.mq->Publish(ctx, {"k"}, what); });
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
      ASSERT_TRUE(err) << what;
      EXPECT_EQ(err.Text(), "the broker blocked publishing: low on memory") << what;
      EXPECT_LT(took.count(), 5.0) << what << ": failed after " << took.count() << " s";
      std::cout << what << ": failed after " << took.count() << " s\n";
    }
    ASSERT_TRUE(alarm.Lift());
  }
  ASSERT_TRUE(testing::WaitFor([&] { return !r.mq->Publish(ctx, {"k"}, "after"); }, kWait));
  EXPECT_TRUE(inbox.waitFor("after")) << "the subscription ended";
  EXPECT_LE(inbox.count("the first one blocked"), 1u);
  EXPECT_FALSE(inbox.has("one while blocked"));
  EXPECT_EQ(gate.Connections(), 1u) << "the connection was dialled again";
  EXPECT_EQ(mark.Matching("rabbitmq connection blocked: low on memory", "WARN").size(), 1u);
  EXPECT_EQ(mark.Matching("rabbitmq connection unblocked after ", "INFO").size(), 1u);
  EXPECT_EQ(mark.Count("rabbitmq connection lost"), 0u);
}

// A publish larger than the socket buffers, made while the broker blocks
// publishing, stays in its write (the broker stopped reading in the middle
// of it): the clean-up ends it at once, its caller told the connector is
// closed; left alone it ends by itself with its operation's time-out, and
// the connection it left in an unknown state is let go for a new one.
TEST(RabbitBlocked, APublishStuckInItsWriteEndsWithTheCleanUpOrItsTimeOut) {
  auto& broker = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(broker.Ready());
  auto closed = NewRabbitClient(rabbitConfig(broker));
  ASSERT_FALSE(closed.err) << closed.err.Text();
  auto alone = NewRabbitClient(rabbitConfig(broker));
  ASSERT_FALSE(alone.err) << alone.err.Text();
  // Meanwhile a connector with nothing to do keeps its connection (its
  // heartbeats go out while it only reads): idle beyond the broker's
  // heartbeat time-out of 20 s, it has not dialled again.
  GatedRabbit idle;
  ASSERT_FALSE(idle.r.err) << idle.r.err.Text();
  const std::string big(16 << 20, 'x');
  Context ctx = names("amq.topic", std::nullopt);
  // Declared before the alarm, so that a failure lifts the alarm (which
  // ends the writes) before the futures wait for them.
  std::future<Error> cut, timedOut;
  std::chrono::duration<double> tookCut{}, tookTimedOut{};
  {
    testing::MemoryAlarm alarm(broker);
    ASSERT_TRUE(alarm.Raised());
    const auto t0 = std::chrono::steady_clock::now();
    cut = std::async(std::launch::async, [&] { return closed.mq->Publish(ctx, {"k"}, big); });
    timedOut = std::async(std::launch::async, [&] { return alone.mq->Publish(ctx, {"k"}, big); });
    // Both connections are blocked once they have published.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          auto l = broker.Rabbitmqctl({"list_connections", "-q", "--no-table-headers", "state"});
          size_t n = 0;
          for (size_t p = l.out.find("blocked"); p != std::string::npos;
               p = l.out.find("blocked", p + 1))
            ++n;
          return n >= 2;
        },
        kWait));
    EXPECT_EQ(cut.wait_for(0s), std::future_status::timeout) << "the write did not stall";
    const auto c0 = std::chrono::steady_clock::now();
    auto cleaned = std::async(std::launch::async, closed.cleanup);
    EXPECT_EQ(cleaned.wait_for(5s), std::future_status::ready) << "the clean-up waits";
    EXPECT_EQ(cut.wait_for(5s), std::future_status::ready) << "the publish was not answered";
    tookCut = std::chrono::steady_clock::now() - c0;
    EXPECT_EQ(timedOut.wait_for(45s), std::future_status::ready) << "no time-out";
    tookTimedOut = std::chrono::steady_clock::now() - t0;
  }
  Error err = cut.get();
  EXPECT_TRUE(errors::Is(err, ErrClosed())) << err.Text();
  err = timedOut.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "request timed out");
  std::cout << "ended by the clean-up after " << tookCut.count() << " s, by the time-out after "
            << tookTimedOut.count() << " s\n";
  // The alarm is lifted: the new connection publishes.
  EXPECT_TRUE(testing::WaitFor([&] { return !alone.mq->Publish(ctx, {"k"}, "after"); }, kWait));
  alone.cleanup();
  EXPECT_FALSE(idle.r.mq->Publish(ctx, {"k"}, "idle"));
  EXPECT_EQ(idle.gate.Connections(), 1u) << "the idle connection was dropped";
}

TEST(RabbitDial, ErrorsAreClearAndMaskThePassword) {
  auto& broker = testing::RabbitMQServer::Shared();
  ASSERT_TRUE(broker.Ready());
  struct Case {
    std::string what;
    int port;
    std::string user;
    std::string password;
  } cases[] = {
      {"unreachable", testing::FreePort(), "guest", "s3cr3t-pw"},
      {"wrong password", broker.port(), "guest", "s3cr3t-pw"},
  };
  for (const auto& c : cases) {
    RabbitMQConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = c.port;
    cfg.Username = c.user;
    cfg.Password = c.password;
    auto [q, cleanup, err] = NewRabbitClient(cfg);
    ASSERT_TRUE(err) << c.what;
    EXPECT_FALSE(q);
    std::string text = err.Text();
    EXPECT_THAT(text, HasSubstr("创建AMQP客户端错误: amqp://guest:******@127.0.0.1:" +
                                std::to_string(c.port) + "/: "))
        << c.what;
    EXPECT_THAT(text, Not(HasSubstr(c.password))) << c.what;
    EXPECT_THAT(err.Full(), Not(HasSubstr(c.password))) << c.what;
    cleanup();
  }
}

}  // namespace
}  // namespace kestrune::mq
