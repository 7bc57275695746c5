// The Kafka connector against librdkafka's in-process mock cluster, which
// speaks the real Kafka protocol (metadata, produce, fetch, consumer groups,
// offset commits).
#include "sdk/conn/mq/kafka.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "errors/errors.h"
#include "testing/kafka_standin.h"

namespace kestrune::mq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Upper bound both for `eventually` and for the read loop of `readAll`, so a wait that never
// succeeds fails after a minute instead of blocking the run.
constexpr auto kWait = 60s;  // generous bound for anything the cluster does

// Shorter waits for the tests: construction and flush get 5 s each, and the 50 ms clean pause lets
// a Lost/Connect cycle finish well inside the 500 ms sleep of SubscriptionEndsAndCallbackCycle.
KafkaTimings testTimings() {
  KafkaTimings t;
  t.connectTimeout = 5s;
  t.cleanPause = 50ms;
  t.flushTimeout = 5s;
  return t;
}

// Drops every librdkafka log line, so captured stderr holds only the connector's own log lines.
void quietLog(const rd_kafka_t*, int, const char*, const char*) {}

// Global configuration for the test's own consumers, carrying the silent logger.
std::unique_ptr<RdKafka::Conf> quietConf() {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  rd_kafka_conf_set_log_cb(conf->c_ptr_global(), quietLog);
  return conf;
}

// Waits until pred holds or kWait passes; returns pred().
template <class P>
bool eventually(P pred, std::chrono::milliseconds bound = kWait) {
  // Polls every 20 ms. On timeout it evaluates pred once more, so a condition that turns true
  // right at the deadline still counts as success.
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One message as `readAll` reads it back; a message without a key gets an empty key.
struct record {
  int32_t partition;
  std::string key;
  std::string value;
};

// One mock cluster with a single broker is shared by every test of the suite, so each test creates
// topics and groups under names of its own to keep their data apart.
class KafkaTest : public ::testing::Test {
 protected:
  // The mock cluster needs a host handle to live in; a producer handle serves only that purpose. A
  // failed ASSERT here returns early and leaves the statics null.
  static void SetUpTestSuite() {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, quietLog);
    host_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    ASSERT_NE(host_, nullptr) << errstr;
    // The address string of the single mock broker; `config()` hands it to every connector.
    cluster_ = rd_kafka_mock_cluster_new(host_, 1);
    ASSERT_NE(cluster_, nullptr);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  static void TearDownTestSuite() {
    // The cluster is destroyed before the handle it was created from.
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(host_);
  }

  static void createTopic(const std::string& name, int partitions) {
    // Replication factor 1, because the cluster has one broker.
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  // Publish-only connectors keep the empty group.
  static KafkaConfig config(const std::string& group = "") {
    KafkaConfig c;
    c.Brokers = {bootstraps_};
    c.GroupID = group;
    return c;
  }

  // Owns a connector and its clean-up. The destructor runs the clean-up unless a test already ran
  // it and cleared it, so it never runs twice.
  struct connector {
    MQPtr mq;
    CleanUp cleanup;
    ~connector() {
      if (cleanup) cleanup();
    }
  };
  // EXPECT records the failure, and the nullptr result lets callers stop with ASSERT_TRUE(k).
  static std::unique_ptr<connector> connect(const KafkaConfig& c) {
    NewResult r = NewKafkaClient(c, testTimings());
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err) return nullptr;
    return std::unique_ptr<connector>(new connector{r.mq, r.cleanup});
  }

  // Every message of the topic, per partition in offset order, read with a
  // plain consumer of our own.
  static std::vector<record> readAll(const std::string& topic, int partitions, size_t count) {
    // Partitions are assigned directly from the beginning rather than subscribed, so no group
    // rebalance happens. Auto commit is off, so the reader group stores no offsets.
    auto conf = quietConf();
    std::string errstr;
    conf->set("bootstrap.servers", bootstraps_, errstr);
    conf->set("group.id", "reader-" + topic, errstr);
    conf->set("enable.auto.commit", "false", errstr);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), errstr));
    std::vector<RdKafka::TopicPartition*> tps;
    for (int p = 0; p < partitions; ++p) {
      tps.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
    }
    c->assign(tps);
    RdKafka::TopicPartition::destroy(tps);
    std::vector<record> out;
    auto end = std::chrono::steady_clock::now() + kWait;
    // Stops after exactly `count` messages or at kWait, whichever comes first. A short result
    // therefore shows up as a size mismatch in the caller.
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      // consume(100) returns a message object even on timeout or partition end; such messages
      // carry an error and are skipped.
      std::unique_ptr<RdKafka::Message> m(c->consume(100));
      if (m->err() != RdKafka::ERR_NO_ERROR) continue;
      out.push_back({m->partition(), m->key() ? *m->key() : "",
                     std::string(static_cast<const char*>(m->payload()), m->len())});
    }
    c->close();
    return out;
  }

  // Commits offset 0 on every partition for group, so that its first session
  // starts at the beginning instead of racing the newest-offset lookup.
  static void commitStart(const std::string& group, const std::string& topic, int partitions) {
    // Needed because the connector's consumers reset to the latest offset (see KafkaSettingsTest).
    // Without a committed start, messages published before the first assignment would be skipped.
    auto conf = quietConf();
    std::string errstr;
    conf->set("bootstrap.servers", bootstraps_, errstr);
    conf->set("group.id", group, errstr);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), errstr));
    std::vector<RdKafka::TopicPartition*> tps;
    for (int p = 0; p < partitions; ++p)
      tps.push_back(RdKafka::TopicPartition::create(topic, p, 0));
    // Commits explicit offsets without subscribing. The ASSERT comes after close(), so the
    // consumer is closed even when the commit fails.
    RdKafka::ErrorCode e = c->commitSync(tps);
    RdKafka::TopicPartition::destroy(tps);
    c->close();
    ASSERT_EQ(e, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(e);
  }

  // Sum of the committed offsets of group on the topic.
  static int64_t committed(const std::string& group, const std::string& topic, int partitions) {
    // A committed offset is the next offset to read, so the sum equals the number of messages the
    // group has consumed. Example: 8 messages over 3 partitions, all read, sum to 8.
    auto conf = quietConf();
    std::string errstr;
    conf->set("bootstrap.servers", bootstraps_, errstr);
    conf->set("group.id", group, errstr);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), errstr));
    std::vector<RdKafka::TopicPartition*> tps;
    for (int p = 0; p < partitions; ++p) tps.push_back(RdKafka::TopicPartition::create(topic, p));
    int64_t sum = 0;
    if (c->committed(tps, 5000) == RdKafka::ERR_NO_ERROR) {
      // Partitions without a commit report a negative offset, which is clamped to 0. If the lookup
      // fails, the result is 0, so `eventually` keeps polling.
      for (auto* tp : tps) sum += std::max<int64_t>(tp->offset(), 0);
    }
    RdKafka::TopicPartition::destroy(tps);
    c->close();
    return sum;
  }

  static rd_kafka_t* host_;
  static rd_kafka_mock_cluster_t* cluster_;
  static std::string bootstraps_;
};
rd_kafka_t* KafkaTest::host_ = nullptr;
rd_kafka_mock_cluster_t* KafkaTest::cluster_ = nullptr;
std::string KafkaTest::bootstraps_;

// Messages seen by a handler.
struct inbox {
  struct item {
    std::string topic;
    std::vector<std::string> parts;
    std::string payload;
  };
  std::mutex mu;
  std::vector<item> items;

  // The handler runs on the connector's threads, hence the lock. The payload is copied because the
  // string_view is only known to be valid during the call. The inbox must outlive every
  // subscription that uses this handler.
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  std::string_view payload) {
      std::lock_guard<std::mutex> l(mu);
      items.push_back({topic, parts, std::string(payload)});
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return items.size();
  }
  // Returns a copy taken under the lock, so callers can iterate while messages keep arriving.
  std::vector<item> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return items;
  }
};

// --- settings ---------------------------------------------------------------

TEST(KafkaVersionTest, ParsesDottedVersions) {
  struct tc {
    std::string text;
    bool ok;
    std::string printed;
  };
  // Three parts are accepted only from major version 1 on, and four parts only for 0.x. Leading
  // zeros, a trailing space, a sign, a letter and a number too large for uint32 are all rejected.
  const tc cases[] = {
      {"0.10.2.0", true, "0.10.2.0"}, {"0.8.2.2", true, "0.8.2.2"}, {"0.11.0.1", true, "0.11.0.1"},
      {"1.0.0", true, "1.0.0"},       {"2.8.1", true, "2.8.1"},     {"3.6.10", true, "3.6.10"},
      {"0.10.2", false, ""},          {"2.8", false, ""},           {"2.8.1.0", false, ""},
      {"v2.8.1", false, ""},          {"2.8.x", false, ""},         {"2..1", false, ""},
      {"00.10.2.0", false, ""},       {"2.8.1 ", false, ""},        {"-1.0.0", false, ""},
      {"99999999999.0.0", false, ""}, {"kafka", false, ""},
  };
  for (const tc& c : cases) {
    KafkaVersionResult r = ParseKafkaVersion(c.text);
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.text;
      EXPECT_EQ(r.version.String(), c.printed);
    } else {
      ASSERT_TRUE(r.err) << c.text;
      // The error text embeds the input verbatim between backquotes.
      EXPECT_EQ(r.err.Text(), "invalid version `" + c.text + "`");
    }
  }
}

// When a key repeats, the map keeps the first value given for it.
std::map<std::string, std::string> asMap(const KafkaProperties& p) {
  return std::map<std::string, std::string>(p.begin(), p.end());
}

TEST(KafkaSettingsTest, MapsSettingsOntoClientProperties) {
  KafkaConfig c;
  c.Brokers = {"k1:9092", "k2:9092"};
  KafkaSettings s = kafkaSettings(c);
  ASSERT_FALSE(s.err);
  auto common = asMap(s.common);
  // Brokers are joined with commas, in configured order.
  EXPECT_EQ(common["bootstrap.servers"], "k1:9092,k2:9092");
  // Empty version: 0.10.2.0, which can be asked for its protocol versions.
  EXPECT_EQ(common["api.version.request"], "true");
  EXPECT_EQ(common["broker.version.fallback"], "0.10.2.0");
  // An absent property means the client's default stays in effect.
  EXPECT_EQ(common.count("client.id"), 0u);
  EXPECT_EQ(common.count("max.in.flight.requests.per.connection"), 0u);
  EXPECT_EQ(asMap(s.consumer)["enable.auto.commit"], "true");
  // A new group starts at the newest messages, which is why the subscription tests call
  // commitStart first.
  EXPECT_EQ(asMap(s.consumer)["auto.offset.reset"], "latest");
  // The producer's acknowledgement is checked by what a broker receives
  // (KafkaProduceTest): a property handed over is not yet one in effect.

  c.Version = "0.9.0.1";
  c.ClientID = "relay-7";
  c.MaxOpenRequests = 3;
  c.AutoCommit = false;
  c.GroupID = "g";
  s = kafkaSettings(c);
  ASSERT_FALSE(s.err);
  common = asMap(s.common);
  EXPECT_EQ(common["api.version.request"], "false");
  EXPECT_EQ(common["broker.version.fallback"], "0.9.0.1");
  EXPECT_EQ(common["client.id"], "relay-7");
  EXPECT_EQ(common["max.in.flight.requests.per.connection"], "3");
  EXPECT_EQ(asMap(s.consumer)["enable.auto.commit"], "false");
  EXPECT_EQ(asMap(s.consumer)["group.id"], "g");

  c.Version = "2.8.1";
  // A fresh call, so `common` reflects only this configuration.
  common = asMap(kafkaSettings(c).common);
  EXPECT_EQ(common["api.version.request"], "true");
  EXPECT_EQ(common["broker.version.fallback"], "2.8.1");
}

TEST(KafkaSettingsTest, ConstructionFailures) {
  KafkaConfig c;
  // With no brokers, construction fails before anything else and returns no connector.
  NewResult r = NewKafkaClient(c, testTimings());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "kafka地址为空");
  EXPECT_FALSE(r.mq);

  // A broker is given so the empty-brokers check passes, leaving the two-part version as the
  // failure.
  c.Brokers = {"127.0.0.1:1"};
  c.Version = "2.8";
  r = NewKafkaClient(c, testTimings());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "解析kafka的version错误:invalid version `2.8`");
  // The version message is wrapped, so the parser's error stays reachable through Cause().
  EXPECT_TRUE(r.err.Cause()) << "the parser's error stays the cause";
}

TEST(KafkaMatchTest, MqttWildcards) {
  struct tc {
    const char* sub;
    const char* topic;
    bool match;
  };
  // "+" needs exactly one non-empty level, while "#" also matches an empty rest. A subscription
  // without wildcards matches only the whole topic, with no prefix match.
  const tc cases[] = {
      {"dataRelay/+", "dataRelay/topics", true},
      {"dataRelay/+", "dataRelay/", false},
      {"dataRelay/+", "dataRelay/a/b", false},
      {"dataRelay/#", "dataRelay/", true},
      {"dataRelay/#", "dataRelay/a/b", true},
      {"dataRelay", "dataRelay/topics", false},
      {"dataRelay/topics", "dataRelay/topics", true},
      {"+/+", "a/b", true},
      {"a.b/+", "aXb/c", true},   // "." is not escaped
      {"a(b/+", "a(b/c", false},  // not a valid expression: matches nothing
  };
  for (const tc& c : cases)
    EXPECT_EQ(mqttMatch(c.sub, c.topic), c.match) << c.sub << " " << c.topic;
}

// --- construction against a cluster ----------------------------------------

TEST_F(KafkaTest, UnreachableBrokerFailsConstructionInBoundedTime) {
  KafkaConfig c;
  // Port 1 on loopback; with connectTimeout at 1 s the 30 s bound is generous.
  c.Brokers = {"127.0.0.1:1"};
  KafkaTimings t = testTimings();
  t.connectTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  NewResult r = NewKafkaClient(c, t);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), StartsWith("创建kafka客户端错误:"));
  EXPECT_FALSE(r.mq);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "construction must not hang";

  // A property the client refuses fails the same way.
  c = config();
  // A value the client refuses while building its handle, reported with the same prefix as the
  // unreachable broker.
  c.MaxOpenRequests = -1;
  r = NewKafkaClient(c, t);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), StartsWith("创建kafka客户端错误:"));
}

// --- publishing ---------------------------------------------------------------

TEST_F(KafkaTest, PublishMapsTopicPartsOntoTopicAndKey) {
  createTopic("dataRelay", 1);
  createTopic("a", 1);
  auto k = connect(config());
  ASSERT_TRUE(k);
  Context ctx = Background();
  // Topic "dataRelay" with key "topics"; the three-part publish below gets key "b/c", and the
  // single part makes "a" both topic and key.
  ASSERT_FALSE(k->mq->Publish(ctx, {"dataRelay", "topics"}, "{\"x\":1}"));
  ASSERT_FALSE(k->mq->Publish(ctx, {"a", "b", "c"}, "abc"));
  ASSERT_FALSE(k->mq->Publish(ctx, {"a"}, "single"));

  auto relay = readAll("dataRelay", 1, 1);
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0].key, "topics");
  EXPECT_EQ(relay[0].value, "{\"x\":1}");
  // Both messages go to partition 0 of "a", so they come back in publish order.
  auto a = readAll("a", 1, 2);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].key, "b/c");
  EXPECT_EQ(a[0].value, "abc");
  EXPECT_EQ(a[1].key, "a");
  EXPECT_EQ(a[1].value, "single");

  // Concurrent publishers share the producer; each waits for its own report.
  createTopic("many", 3);
  // Four threads publish 25 messages each, 100 in all over 3 partitions. Failures are counted
  // atomically because they are counted from several threads.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (k->mq->Publish(ctx, {"many", std::to_string(t)}, std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(readAll("many", 3, 100).size(), 100u);

  // Empty topic parts are refused alike by all three methods.
  EXPECT_EQ(k->mq->Publish(ctx, {}, "x").Text(), "topic为空");
  EXPECT_EQ(k->mq->Consume(ctx, {}, -1, [](auto&&...) {}).Text(), "topic为空");
  EXPECT_EQ(k->mq->UnSubscription(ctx, {}).Text(), "topic为空");
}

TEST_F(KafkaTest, PublishFailuresAndVersions) {
  createTopic("one", 1);
  // A partition the topic does not have: the send fails.
  KafkaConfig c = config();
  // The topic has a single partition, so a send to partition 7 cannot be delivered.
  c.Partition = 7;
  auto k = connect(c);
  ASSERT_TRUE(k);
  EXPECT_THAT(k->mq->Publish(Background(), {"one", "k"}, "x").Text(), StartsWith("发送消息错误:"));

  // Versions from 0.10 on ask the broker for its protocol versions and
  // publish; an older one is not asked (the mock cluster only produces with
  // newer requests, so that one is only connected).
  for (std::string version : {"0.9.0.1", "0.10.2.0", "2.8.1"}) {
    c = config();
    c.Version = version;
    auto kv = connect(c);
    ASSERT_TRUE(kv) << version;
    if (version == "0.9.0.1") continue;
    Error err = kv->mq->Publish(Background(), {"one", version}, version);
    EXPECT_FALSE(err) << version << " " << err.Text();
  }
  EXPECT_EQ(readAll("one", 1, 2).size(), 2u);
}

// What the broker is asked for on every topic the producer sends to: the
// partition leader's acknowledgement alone (librdkafka's own default is
// every in-sync replica's), which the broker holds for at most 30 s.
TEST(KafkaProduceTest, EveryTopicAsksForTheLeadersAcknowledgement) {
  testing::KafkaStandIn broker;
  KafkaConfig c;
  c.Brokers = {broker.Address()};
  // Covers both the default partitioner and the round-robin one. Each round uses a fresh connector
  // whose clean-up flushes its producer.
  for (const char* balancer : {"", "Murmur2Balancer"}) {
    SCOPED_TRACE(balancer);
    c.Balancer = balancer;
    NewResult r = NewKafkaClient(c, testTimings());
    ASSERT_FALSE(r.err) << r.err.Text();
    for (const TopicParts& parts :
         std::vector<TopicParts>{{"dataRelay", "topics"}, {"other"}, {"dataRelay", "again"}}) {
      Error err = r.mq->Publish(Background(), parts, "{}");
      EXPECT_FALSE(err) << parts[0] << " " << err.Text();
    }
    r.cleanup();
  }
  std::vector<testing::KafkaStandIn::Produce> got = broker.Produces();
  std::set<std::string> topics;
  for (const auto& p : got) {
    EXPECT_EQ(p.acks, 1) << "Produce v" << p.version;
    EXPECT_EQ(p.timeoutMs, 30000);
    topics.insert(p.topics.begin(), p.topics.end());
  }
  // Two rounds of three publishes. Each Publish waits for its own report, so each makes at least
  // one request; hence at least 6.
  EXPECT_GE(got.size(), 6u);
  // "dataRelay" was published twice per round, yet it appears once in the set.
  EXPECT_EQ(topics, (std::set<std::string>{"dataRelay", "other"}));
}

// FNV-1a, 32 bits, written out here apart from the connector's.
uint32_t referenceFnv(const std::string& s) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : s) h = (h ^ c) * 0x01000193u;
  return h;
}

TEST_F(KafkaTest, BalancersChooseThePartition) {
  constexpr int kParts = 5;
  // The keys include an empty key, multi-byte characters and slashes, so a key is also rebuilt
  // from several parts.
  const std::vector<std::string> keys = {"topics",    "a",    "b/c",   "",
                                         "device-42", "温度", "x/y/z", "q"};
  // The signed hash's remainder can be negative in C++ and is then negated. Example: a signed hash
  // of -7 gives -7 % 5 = -2, so partition 2.
  auto hash = [](const std::string& k) {
    int64_t p = int64_t(int32_t(referenceFnv(k))) % kParts;
    return int32_t(p < 0 ? -p : p);
  };
  // Clears the sign bit instead of negating. Example: -7 is 0xFFFFFFF9; masked, that is
  // 2147483641, and 2147483641 % 5 gives partition 1, where `hash` gives 2.
  auto refHash = [](const std::string& k) {
    return int32_t((int32_t(referenceFnv(k)) & 0x7fffffff) % kParts);
  };
  auto crc = [](const std::string& k) {
    uint32_t c = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(k.data()), uInt(k.size())));
    return int32_t(c % kParts);
  };
  struct tc {
    std::string balancer;
    std::function<int32_t(const std::string&)> expected;
  };
  // Lowercase "hash", the empty name and an unknown name all expect the same partitions as "Hash".
  const std::vector<tc> cases = {
      {"Hash", hash},
      {"hash", hash},
      {"", hash},
      {"unknown", hash},
      {"ReferenceHash", refHash},
      {"CRC32Balancer", crc},
  };
  // The keys must tell the balancers apart, or the test proves nothing.
  std::set<std::vector<int32_t>> distinct;
  // If two partitioners put all eight keys on the same partitions, the cases could not tell them
  // apart, so three distinct vectors are required.
  for (const std::function<int32_t(const std::string&)>& f :
       std::vector<std::function<int32_t(const std::string&)>>{hash, refHash, crc}) {
    std::vector<int32_t> v;
    for (const auto& key : keys) v.push_back(f(key));
    distinct.insert(v);
  }
  ASSERT_EQ(distinct.size(), 3u);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].balancer);
    // Each case gets a topic of its own, so `readAll` sees only that case's messages.
    std::string topic = "bal-" + std::to_string(i);
    createTopic(topic, kParts);
    KafkaConfig c = config();
    c.Balancer = cases[i].balancer;
    auto k = connect(c);
    ASSERT_TRUE(k);
    for (size_t j = 0; j < keys.size(); ++j) {
      std::vector<std::string> parts = {topic};
      // An empty key needs an explicit empty part, because a single part would make the topic the
      // key.
      if (keys[j].empty()) {
        parts.push_back("");
      } else {
        // The key is split at "/", so the connector's joining of parts rebuilds it.
        for (auto p : SplitTopic(keys[j], "/", -1)) parts.push_back(p);
      }
      // The payload is the key's index, which maps each message read back to its key.
      ASSERT_FALSE(k->mq->Publish(Background(), parts, std::to_string(j)));
    }
    auto got = readAll(topic, kParts, keys.size());
    ASSERT_EQ(got.size(), keys.size());
    for (const record& r : got) {
      const std::string& key = keys[std::stoul(r.value)];
      EXPECT_EQ(r.key, key);
      EXPECT_EQ(r.partition, cases[i].expected(key)) << "key " << key;
    }
  }

  // Round robin: the same key goes to every partition in turn.
  createTopic("bal-rr", kParts);
  KafkaConfig c = config();
  c.Balancer = "Murmur2Balancer";
  auto k = connect(c);
  ASSERT_TRUE(k);
  // Seven messages with one key over five partitions: message j is expected on partition j % 5, so
  // message 6 lands on partition 1.
  for (int j = 0; j < 7; ++j)
    ASSERT_FALSE(k->mq->Publish(Background(), {"bal-rr", "same"}, std::to_string(j)));
  auto got = readAll("bal-rr", kParts, 7);
  ASSERT_EQ(got.size(), 7u);
  for (const record& r : got) EXPECT_EQ(r.partition, std::stoi(r.value) % kParts) << r.value;

  // A configured partition wins over any balancer.
  createTopic("bal-fixed", kParts);
  c = config();
  c.Balancer = "CRC32Balancer";
  // With both a balancer and a partition set, every message must land on partition 3.
  c.Partition = 3;
  k = connect(c);
  ASSERT_TRUE(k);
  for (size_t j = 0; j < keys.size(); ++j) {
    ASSERT_FALSE(k->mq->Publish(Background(), {"bal-fixed", keys[j] + "k"}, std::to_string(j)));
  }
  got = readAll("bal-fixed", kParts, keys.size());
  ASSERT_EQ(got.size(), keys.size());
  for (const record& r : got) EXPECT_EQ(r.partition, 3);
}

// --- subscriptions ----------------------------------------------------------

TEST_F(KafkaTest, WildcardSubscriptionsAndCommittedOffsets) {
  const std::string topic = "sub";
  constexpr int kParts = 3;
  createTopic(topic, kParts);
  struct sub {
    std::string group;
    TopicParts parts;
    int splitN;
    inbox box;
    std::unique_ptr<connector> k;
  };
  // splitN -1 splits the full topic at every "/". The "#" subscription uses 2, so "sub/a/b"
  // becomes {"sub", "a/b"}. The single part subscribes to "sub" alone.
  sub plus{"g-plus", {topic, "+"}, -1, {}, nullptr};
  sub hash{"g-hash", {topic, "#"}, 2, {}, nullptr};
  sub single{"g-single", {topic}, -1, {}, nullptr};
  // Each group commits its start before it joins, so its first session reads from offset 0.
  for (sub* s : {&plus, &hash, &single}) {
    commitStart(s->group, topic, kParts);
    s->k = connect(config(s->group));
    ASSERT_TRUE(s->k);
    ASSERT_FALSE(s->k->mq->Consume(Background(), s->parts, s->splitN, s->box.handler()));
  }

  // A separate connector with no group does the publishing.
  auto producer = connect(config());
  ASSERT_TRUE(producer);
  Context ctx = Background();
  // Eight messages in all: "+" matches k1 and the five "ord" messages, 6 in total. It skips "a/b"
  // (two levels) and the empty key (empty level), while "#" matches all 8.
  ASSERT_FALSE(producer->mq->Publish(ctx, {topic, "k1"}, "1"));
  ASSERT_FALSE(producer->mq->Publish(ctx, {topic, "a", "b"}, "2"));
  ASSERT_FALSE(producer->mq->Publish(ctx, {topic, ""}, "3"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(producer->mq->Publish(ctx, {topic, "ord"}, "o" + std::to_string(i)));
  }
  constexpr int kTotal = 8;

  // At least, not exactly, so a redelivered message cannot make the wait time out; the later
  // checks catch any extras.
  ASSERT_TRUE(eventually([&] { return hash.box.size() >= kTotal; })) << hash.box.size();
  ASSERT_TRUE(eventually([&] { return plus.box.size() >= 6; })) << plus.box.size();
  // The single-part subscription's consumer reads and commits every message
  // without handing one over: every full topic holds a "/".
  ASSERT_TRUE(eventually([&] { return committed(single.group, topic, kParts) == kTotal; }));
  // Non-matching messages are committed too.
  ASSERT_TRUE(eventually([&] { return committed(plus.group, topic, kParts) == kTotal; }));
  // Checked only after the group has committed all 8 messages, so none of them can still be on its
  // way.
  EXPECT_EQ(single.box.size(), 0u);

  std::map<std::string, std::vector<std::string>> byTopic;  // full topic -> payloads in order
  for (const auto& m : plus.box.snapshot()) {
    byTopic[m.topic].push_back(m.payload);
    EXPECT_EQ(m.parts, SplitTopic(m.topic, "/", -1));
  }
  EXPECT_EQ(byTopic.size(), 2u) << "\"+\" takes exactly one non-empty level";
  EXPECT_THAT(byTopic["sub/k1"], ElementsAre("1"));
  // One key hashes to one partition, so its five messages keep their publish order.
  EXPECT_THAT(byTopic["sub/ord"], ElementsAre("o0", "o1", "o2", "o3", "o4"));

  byTopic.clear();
  for (const auto& m : hash.box.snapshot()) {
    byTopic[m.topic].push_back(m.payload);
    if (m.topic == "sub/a/b") {
      EXPECT_THAT(m.parts, ElementsAre("sub", "a/b"));
    }
  }
  EXPECT_THAT(byTopic["sub/k1"], ElementsAre("1"));
  EXPECT_THAT(byTopic["sub/a/b"], ElementsAre("2"));
  EXPECT_THAT(byTopic["sub/"], ElementsAre("3"));
  EXPECT_THAT(byTopic["sub/ord"], ElementsAre("o0", "o1", "o2", "o3", "o4"));
}

// Records the callback cycle.
struct recorder : Callback {
  std::mutex mu;
  std::vector<std::string> events;
  Error Connect(MQ&) override { return note("connect"); }
  Error Lost(MQ&) override { return note("lost"); }
  Error note(const std::string& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
    return {};
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
};

// A plain group member of our own, polled on a thread of its own.
class member : public RdKafka::RebalanceCb {
 public:
  member(const std::string& bootstraps, const std::string& group, const std::string& topic) {
    auto conf = quietConf();
    std::string errstr;
    conf->set("bootstrap.servers", bootstraps, errstr);
    conf->set("group.id", group, errstr);
    conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(this), errstr);
    conf->set("session.timeout.ms", "10000", errstr);
    conf->set("heartbeat.interval.ms", "1000", errstr);
    c_.reset(RdKafka::KafkaConsumer::create(conf.get(), errstr));
    c_->subscribe({topic});
    t_ = std::thread([this] {
      while (!stop_) delete c_->consume(100);
    });
  }
  ~member() override {
    // The polling thread is joined before close(), so no consume call runs while the consumer
    // closes.
    stop_ = true;
    t_.join();
    c_->close();
  }
  void rebalance_cb(RdKafka::KafkaConsumer* c, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& parts) override {
    // Takes whatever the group assigns and gives it up on revocation. The flag tells the test that
    // the join has finished.
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      c->assign(parts);
      assigned = true;
    } else {
      c->unassign();
    }
  }
  std::atomic<bool> assigned{false};

 private:
  std::unique_ptr<RdKafka::KafkaConsumer> c_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Four ways a subscription ends, each on a group of its own so that they run
// side by side: a rebalance and the end of the caller's context run the
// callback cycle; UnSubscription and the clean-up end it for good.
TEST_F(KafkaTest, SubscriptionEndsAndCallbackCycle) {
  constexpr int kParts = 2;
  struct stage {
    std::string topic;
    std::unique_ptr<connector> k;
    // A shared_ptr, because the connector's Callback takes shared ownership.
    std::shared_ptr<recorder> rec = std::make_shared<recorder>();
    inbox box;
  };
  // Map nodes never move, so the stage references taken below stay valid as stages are added.
  std::map<std::string, stage> st;
  // Only the "context" stage subscribes with this context; the others use Background().
  auto [ctx, cancel] = WithCancel(Background());
  for (std::string name : {"rebalance", "unsub", "context", "cleanup"}) {
    stage& s = st[name];
    s.topic = "end-" + name;
    createTopic(s.topic, kParts);
    commitStart("g-" + name, s.topic, kParts);
    s.k = connect(config("g-" + name));
    ASSERT_TRUE(s.k);
    s.k->mq->Callback(s.rec);
    ASSERT_FALSE(s.k->mq->Consume(name == "context" ? ctx : Background(), {s.topic, "#"}, -1,
                                  s.box.handler()));
    // One message per stage; its arrival shows that the stage's session is running.
    ASSERT_FALSE(s.k->mq->Publish(Background(), {s.topic, "x"}, "1"));
  }
  // Every subscription has its session once it has received its message.
  for (auto& [name, s] : st) ASSERT_TRUE(eventually([&] { return s.box.size() == 1; })) << name;

  // Another member joining the group ends the subscription: Lost, then
  // Connect.
  {
    stage& s = st["rebalance"];
    // The new member triggers a rebalance that ends the connector's session; the member leaves
    // again at the end of this block.
    member other(bootstraps_, "g-rebalance", s.topic);
    ASSERT_TRUE(eventually([&] { return s.rec->snapshot().size() >= 2; }));
    EXPECT_THAT(s.rec->snapshot(), ElementsAre("lost", "connect"));
    // Leaving in the middle of a join confuses the mock cluster's group.
    ASSERT_TRUE(eventually([&] { return other.assigned.load(); }));
  }
  // The end of the caller's context: the same cycle.
  cancel();
  ASSERT_TRUE(eventually([&] { return st["context"].rec->snapshot().size() >= 2; }));
  EXPECT_THAT(st["context"].rec->snapshot(), ElementsAre("lost", "connect"));

  // UnSubscription stops it for good: it returns once the consumer has left,
  // nothing more reaches the handler and no cycle runs.
  {
    stage& s = st["unsub"];
    // Once this returns, the consumer has left. Message "2", published next, must never reach the
    // inbox (checked below).
    ASSERT_FALSE(s.k->mq->UnSubscription(Background(), {s.topic, "#"}));
    ASSERT_FALSE(s.k->mq->Publish(Background(), {s.topic, "x"}, "2"));
  }
  // The clean-up as well, and the connector is closed.
  {
    stage& s = st["cleanup"];
    s.k->cleanup();
    // Cleared so the connector's destructor does not run the clean-up a second time.
    s.k->cleanup = nullptr;
    // After the clean-up, publishing and consuming both fail with an error rather than reaching
    // the closed client.
    EXPECT_EQ(s.k->mq->Publish(Background(), {s.topic, "x"}, "3").Text(), "客户端为空");
    EXPECT_THAT(s.k->mq->Consume(Background(), {s.topic}, -1, s.box.handler()).Text(),
                StartsWith("创建消费者错误:"));
  }
  // Long enough for a live subscription to deliver "2" or "3", or for a 50 ms cycle to record
  // events.
  std::this_thread::sleep_for(500ms);  // plenty for a live subscription or a 50 ms cycle
  for (std::string name : {"unsub", "cleanup"}) {
    // Still only the first message, and no Lost or Connect was recorded.
    EXPECT_EQ(st[name].box.size(), 1u) << name;
    EXPECT_TRUE(st[name].rec->snapshot().empty()) << name;
  }
}

// A handler that throws is logged with the message's full topic; the
// subscription goes on with the partition's next message.
TEST_F(KafkaTest, ThrowingHandlerIsLoggedAndTheNextMessageArrives) {
  const std::string topic = "throwing";
  createTopic(topic, 1);
  commitStart("g-throw", topic, 1);
  auto k = connect(config("g-throw"));
  ASSERT_TRUE(k);
  inbox box;
  // Wraps the inbox so the throwing handler can forward the messages it accepts.
  Handler record = box.handler();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(k->mq->Consume(
      Background(), {topic, "#"}, -1,
      [&](const std::string& t, const std::vector<std::string>& parts, std::string_view payload) {
        // One throw derives from std::exception and is logged with its what() text. The int is
        // logged as an unknown exception.
        if (payload == "throw") throw std::runtime_error("handler failed");
        if (payload == "throw-other") throw 42;
        record(t, parts, payload);
      }));
  // All three messages go to one partition, so "next" is handled only after both failures.
  for (const char* payload : {"throw", "throw-other", "next"}) {
    ASSERT_FALSE(k->mq->Publish(Background(), {topic, "x"}, payload)) << payload;
  }
  bool arrived = eventually([&] { return box.size() >= 1; });
  // The capture is ended before any ASSERT, so stderr is restored even when the wait failed.
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived) << log;
  // Neither throwing message reached the inbox; the first message recorded is "next".
  EXPECT_EQ(box.snapshot()[0].payload, "next");
  EXPECT_THAT(log, HasSubstr("订阅数据,处理消息错误,topic:throwing/x,错误:handler failed"));
  EXPECT_THAT(log, HasSubstr("订阅数据,处理消息错误,topic:throwing/x,错误:unknown exception"));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An error of the consumer group ends the subscription with one report to
// the watcher, and the callback cycle follows.
TEST_F(KafkaTest, GroupErrorEndsTheSubscription) {
  const std::string topic = "denied";
  createTopic(topic, 1);
  // Set before any consumer joins, so the group's first session already meets the error.
  rd_kafka_mock_topic_set_error(cluster_, topic.c_str(),
                                RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  auto k = connect(config("g-denied"));
  ASSERT_TRUE(k);
  auto rec = std::make_shared<recorder>();
  k->mq->Callback(rec);
  ::testing::internal::CaptureStderr();
  // Consume itself succeeds; the error ends the session later.
  ASSERT_FALSE(k->mq->Consume(Background(), {topic, "#"}, -1, [](auto&&...) {}));
  bool cycled = eventually([&] { return rec->snapshot().size() >= 2; });
  // Gives any duplicate log lines time to appear, so the counts of 1 below are meaningful.
  std::this_thread::sleep_for(200ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  // Cleared before any ASSERT can return, so later tests get a working topic.
  rd_kafka_mock_topic_set_error(cluster_, topic.c_str(), RD_KAFKA_RESP_ERR_NO_ERROR);
  ASSERT_TRUE(cycled) << log;
  EXPECT_THAT(rec->snapshot(), ElementsAre("lost", "connect"));
  EXPECT_EQ(count(log, "订阅数据,收到错误,topic:denied,错误:"), 1u) << log;
  EXPECT_EQ(count(log, "订阅数据错误,收到管道信息,topic:[denied #],错误:"), 1u) << log;
  // This third log line must not appear at all for a group error.
  EXPECT_EQ(count(log, "订阅数据,发起停止"), 0u) << log;
}

struct failingLost : Callback {
  Error Connect(MQ&) override { return {}; }
  // Lost always fails, returning "boom".
  Error Lost(MQ&) override { return errors::New("boom"); }
};

// Runs in the death test's child: a subscription that ends at once, whose
// Lost callback fails.
void subscribeWithFailingLost(const KafkaConfig& c) {
  NewResult r = NewKafkaClient(c, testTimings());
  // Returning without an exit makes the death test fail instead of hang.
  if (r.err) return;
  r.mq->Callback(std::make_shared<failingLost>());
  // The context is cancelled before Consume, so the session ends at once and Lost follows after
  // the 50 ms pause.
  auto ended = WithCancel(Background());
  ended.second();
  (void)r.mq->Consume(ended.first, {"fatal", "#"}, -1, [](auto&&...) {});
  // Keeps the child alive while the failing Lost ends the process. If that never happens, the
  // function returns after 30 s and the death test fails.
  std::this_thread::sleep_for(30s);
}

TEST_F(KafkaTest, FailingCallbackEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the child, so the child does not inherit the
  // mock cluster's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with code 1, and its stderr must match the given text.
  EXPECT_EXIT(subscribeWithFailingLost(config("g-fatal")), ::testing::ExitedWithCode(1),
              "lost callback err, boom");
}

}  // namespace
}  // namespace kestrune::mq
