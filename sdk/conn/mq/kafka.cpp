#include "sdk/conn/mq/kafka.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <thread>

#include "errors/errors.h"
#include "logger/logger.h"
#include "sdk/conn/mq/internal/deliver.h"

namespace kestrune::mq {

namespace {

// Longest a single send may take before its delivery report says it failed
// (librdkafka's own default is five minutes, far beyond what a synchronous
// publisher should wait).
constexpr int kMessageTimeoutMs = 30000;
// Interval at which the consumer commits the offsets marked as consumed.
constexpr int kAutoCommitIntervalMs = 1000;
// How often waiting loops look at their stop conditions.
constexpr int kPollMs = 100;

// Set on every thread a subscription runs (consuming, claims, group errors,
// watcher), so that UnSubscription called from a handler or a callback does
// not wait for the very thread it runs on.
thread_local bool onSubscriptionThread = false;

Error kafkaError(RdKafka::ErrorCode code) { return PlainError(RdKafka::err2str(code)); }

int toMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return int(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

// librdkafka's own log lines (connection attempts, retries) are diagnostics:
// they go to the debug level so that operators see them only on demand.
void kafkaLog(const rd_kafka_t*, int, const char* fac, const char* buf) {
  logger::Debugf("kafka %s: %s", fac, buf);
}

// A client configuration with the given properties applied in order.
std::unique_ptr<RdKafka::Conf> makeConf(std::initializer_list<const KafkaProperties*> lists,
                                        Error& err) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  for (const KafkaProperties* props : lists) {
    for (const auto& [name, value] : *props) {
      if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
        err = PlainError(errstr);
        return nullptr;
      }
    }
  }
  rd_kafka_conf_set_log_cb(conf->c_ptr_global(), kafkaLog);
  return conf;
}

// --- partitioners -----------------------------------------------------------

enum class balancerKind { Hash, ReferenceHash, CRC32, RoundRobin };

balancerKind balancerOf(const std::string& name) {
  if (name == "ReferenceHash") return balancerKind::ReferenceHash;
  if (name == "CRC32Balancer") return balancerKind::CRC32;
  // Named after murmur2 but, as operators know it, a plain round robin.
  if (name == "Murmur2Balancer") return balancerKind::RoundRobin;
  return balancerKind::Hash;
}

uint32_t fnv1a32(const void* data, size_t n) {
  uint32_t h = 2166136261u;
  auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

// One per topic handle, so the round robin turns per topic. librdkafka may
// call it on any of its threads.
class partitioner {
 public:
  explicit partitioner(balancerKind kind) : kind_(kind) {}

  int32_t choose(const void* key, size_t keyLen, int32_t count) {
    if (count <= 0) return 0;
    if (!key) keyLen = 0;
    switch (kind_) {
      case balancerKind::Hash: {
        int32_t p = int32_t(fnv1a32(key, keyLen)) % count;
        return p < 0 ? -p : p;
      }
      case balancerKind::ReferenceHash:
        return (int32_t(fnv1a32(key, keyLen)) & 0x7fffffff) % count;
      case balancerKind::CRC32: {
        uLong crc = crc32(0L, Z_NULL, 0);
        crc = crc32(crc, static_cast<const Bytef*>(key), uInt(keyLen));
        return int32_t(uint32_t(crc) % uint32_t(count));
      }
      case balancerKind::RoundRobin: {
        std::lock_guard<std::mutex> l(mu_);
        if (next_ >= count) next_ = 0;
        return next_++;
      }
    }
    return 0;
  }

 private:
  balancerKind kind_;
  std::mutex mu_;
  int32_t next_ = 0;
};

// --- the synchronous producer ---------------------------------------------

// One send waiting for its delivery report.
struct delivery {
  // The partitioner of the message's topic. It travels with the message:
  // the topic's own opaque is left alone, as librdkafka's C++ layer takes
  // whatever it finds there for a Topic object of its own.
  partitioner* part = nullptr;
  std::mutex mu;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string errstr;
};

class syncProducer final : public RdKafka::DeliveryReportCb {
 public:
  // Makes the producer handle; nullptr and err on failure.
  static std::shared_ptr<syncProducer> create(const KafkaSettings& s, balancerKind kind,
                                              Error& err) {
    std::unique_ptr<RdKafka::Conf> conf = makeConf({&s.common, &s.producer}, err);
    if (!conf) return nullptr;
    auto p = std::shared_ptr<syncProducer>(new syncProducer(kind));
    std::string errstr;
    if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(p.get()), errstr) !=
        RdKafka::Conf::CONF_OK) {
      err = PlainError(errstr);
      return nullptr;
    }
    p->handle_.reset(RdKafka::Producer::create(conf.get(), errstr));
    if (!p->handle_) {
      err = PlainError(errstr);
      return nullptr;
    }
    return p;
  }

  ~syncProducer() override {
    // Topic handles go before the client handle they belong to.
    topics_.clear();
    handle_.reset();
  }

  // Sends one message and waits for the broker's acknowledgement. Without a
  // partition the topic's partitioner chooses.
  Error send(const std::string& topic, const std::string& key, std::string_view value,
             std::optional<int32_t> partition) {
    Error err;
    topicEntry* t = topicHandle(topic, err);
    if (!t) return err;
    delivery d;
    d.part = t->part.get();
    rd_kafka_resp_err_t code = rd_kafka_producev(
        handle_->c_ptr(), RD_KAFKA_V_RKT(t->topic.get()),
        RD_KAFKA_V_PARTITION(partition.value_or(RD_KAFKA_PARTITION_UA)),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_KEY(key.c_str(), key.size()), RD_KAFKA_V_OPAQUE(&d), RD_KAFKA_V_END);
    if (code != RD_KAFKA_RESP_ERR_NO_ERROR) return kafkaError(RdKafka::ErrorCode(code));
    // Every waiting sender serves delivery reports; whoever serves ours
    // marks it done. A report always comes: the message times out at the
    // latest, and closing purges what is left.
    for (;;) {
      {
        std::lock_guard<std::mutex> l(d.mu);
        if (d.done) break;
      }
      handle_->poll(50);
    }
    if (d.err != RdKafka::ERR_NO_ERROR) return PlainError(d.errstr);
    return {};
  }

  // Waits up to timeout for unsent messages; what is still unsent then fails.
  Error close(Duration timeout) {
    RdKafka::ErrorCode code = handle_->flush(toMillis(timeout));
    if (code == RdKafka::ERR_NO_ERROR) return {};
    handle_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    handle_->poll(0);
    return kafkaError(code);
  }

  void dr_cb(RdKafka::Message& m) override {
    auto* d = static_cast<delivery*>(m.msg_opaque());
    if (!d) return;
    std::lock_guard<std::mutex> l(d->mu);
    d->err = m.err();
    d->errstr = m.errstr();
    d->done = true;
  }

 private:
  explicit syncProducer(balancerKind kind) : kind_(kind) {}

  static int32_t partitionOf(const rd_kafka_topic_t*, const void* key, size_t keyLen, int32_t count,
                             void*, void* msgOpaque) {
    return static_cast<delivery*>(msgOpaque)->part->choose(key, keyLen, count);
  }

  struct topicDestroy {
    void operator()(rd_kafka_topic_t* t) const { rd_kafka_topic_destroy(t); }
  };
  struct topicEntry {
    std::unique_ptr<partitioner> part;  // outlives its topic handle
    std::unique_ptr<rd_kafka_topic_t, topicDestroy> topic;
  };

  topicEntry* topicHandle(const std::string& name, Error& err) {
    std::lock_guard<std::mutex> l(topicsMu_);
    auto it = topics_.find(name);
    if (it != topics_.end()) return &it->second;
    topicEntry e;
    e.part = std::make_unique<partitioner>(kind_);
    // The partitioner only takes effect on a topic configuration of its own,
    // and a topic's own configuration replaces the producer's default one,
    // where its topic-level settings are (acks, message.timeout.ms): so it
    // starts as a copy of that default and only adds the partitioner.
    // rd_kafka_topic_new takes the configuration over, also when it fails.
    rd_kafka_topic_conf_t* tconf = rd_kafka_default_topic_conf_dup(handle_->c_ptr());
    rd_kafka_topic_conf_set_partitioner_cb(tconf, partitionOf);
    e.topic.reset(rd_kafka_topic_new(handle_->c_ptr(), name.c_str(), tconf));
    if (!e.topic) {
      err = kafkaError(RdKafka::ErrorCode(rd_kafka_last_error()));
      return nullptr;
    }
    return &topics_.emplace(name, std::move(e)).first->second;
  }

  balancerKind kind_;
  std::unique_ptr<RdKafka::Producer> handle_;
  std::mutex topicsMu_;
  std::map<std::string, topicEntry> topics_;
};

// The group generation shown in the session logs. librdkafka has no getter
// for it; its serialized group metadata holds it right after a magic text,
// which is checked so that another layout gives -1 instead of garbage.
int32_t generationID(RdKafka::KafkaConsumer* c) {
  int32_t gen = -1;
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(c->c_ptr());
  if (!md) return gen;
  void* buf = nullptr;
  size_t size = 0;
  static constexpr char magic[] = "CGMDv2:";
  constexpr size_t magicLen = sizeof(magic) - 1;
  if (rd_kafka_error_t* e = rd_kafka_consumer_group_metadata_write(md, &buf, &size)) {
    rd_kafka_error_destroy(e);
  } else if (buf && size >= magicLen + sizeof(gen) && std::memcmp(buf, magic, magicLen) == 0) {
    std::memcpy(&gen, static_cast<const char*>(buf) + magicLen, sizeof(gen));
  }
  if (buf) rd_kafka_mem_free(c->c_ptr(), buf);
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

// The expression of an MQTT-style subscription; nullopt when invalid.
std::optional<std::regex> mqttPattern(const std::string& subscription) {
  auto replaceAll = [](std::string s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    return s;
  };
  std::string expr = "^" + replaceAll(replaceAll(subscription, "+", "[^/]+"), "#", ".*") + "$";
  try {
    return std::regex(expr);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

// --- the connector ------------------------------------------------------------

class kafkaHandler;

class kafka final : public MQ {
 public:
  kafka(KafkaConfig cfg, KafkaTimings timings, KafkaSettings settings)
      : config_(std::move(cfg)), timings_(timings), settings_(std::move(settings)) {}
  // Dropped without Close, a failed flush has nobody left to tell; after
  // Close the error would only say that it is closed already.
  ~kafka() override { (void)shutdown(); }

  void Callback(CallbackPtr cb) override {
    std::unique_lock<std::shared_mutex> l(lock_);
    callbacks_.push_back(std::move(cb));
  }
  Error Consume(const Context& ctx, const TopicParts& parts, int splitN, Handler handler) override;
  Error Publish(const Context& ctx, const TopicParts& parts, std::string_view payload) override;
  Error UnSubscription(const Context& ctx, const TopicParts& parts) override;

  Error getClient();
  // The clean-up action's work: ends every subscription (without callback
  // cycle), flushes and closes the producer, closes the client.
  Error shutdown();

  // Called by a subscription's watcher once its consumer is closed.
  void subscriptionEnded(const std::shared_ptr<kafkaHandler>& h);
  const KafkaSettings& settings() const { return settings_; }

 private:
  struct producerResult {
    std::shared_ptr<syncProducer> producer;
    Error err;
  };
  producerResult getProducer();
  void clean();
  void runCallbacks(bool connect);

  std::shared_mutex lock_;
  KafkaConfig config_;
  KafkaTimings timings_;
  KafkaSettings settings_;
  std::unique_ptr<RdKafka::Producer> client_;
  std::shared_ptr<syncProducer> producer_;
  std::vector<CallbackPtr> callbacks_;

  // Running subscriptions and callback cycles in progress.
  std::mutex subsMu_;
  std::condition_variable subsCv_;
  std::list<std::shared_ptr<kafkaHandler>> subs_;
  int cycles_ = 0;
  bool closing_ = false;
};

// Why a subscription ended, when not by itself: those two ends are final and
// run no callback cycle.
enum class stopReason { none, unsubscribed, closed };

// One subscription: a consumer of its own in the group, one session.
class kafkaHandler final : public RdKafka::RebalanceCb,
                           public std::enable_shared_from_this<kafkaHandler> {
 public:
  kafkaHandler(kafka* k, TopicParts parts, int splitN, Handler handler, bool autoCommit)
      : splitN(splitN),
        handler(std::move(handler)),
        k(k),
        topicParams(std::move(parts)),
        topicString(JoinTopic(topicParams, "/")),
        pattern_(mqttPattern(topicString)),
        autoCommit_(autoCommit) {}

  ~kafkaHandler() override {
    doneReg_.reset();
    // Only a subscription that never started still has its consumer here.
    if (consumer_) consumer_->close();
    if (consuming_.joinable()) consuming_.join();
    if (groupErrors_.joinable()) groupErrors_.join();
  }

  Error makeConsumer() {
    Error err;
    std::unique_ptr<RdKafka::Conf> conf =
        makeConf({&k->settings().common, &k->settings().consumer}, err);
    if (!conf) return err;
    std::string errstr;
    if (conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(this), errstr) !=
        RdKafka::Conf::CONF_OK) {
      return PlainError(errstr);
    }
    consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), errstr));
    if (!consumer_) return PlainError(errstr);
    return {};
  }

  // Makes the subscription's context, a child of the caller's; done before
  // the subscription becomes visible to UnSubscription and the clean-up.
  void prepare(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    doneReg_ = ctx_.OnDone([this] {
      {
        std::lock_guard<std::mutex> l(mu_);
        ctxDone_ = true;
      }
      cv_.notify_all();
    });
  }

  // Starts the consuming, group-error and watcher tasks.
  void start() {
    consuming_ = std::thread([this] { consumingTask(); });
    groupErrors_ = std::thread([this] { groupErrorTask(); });
    std::thread([self = shared_from_this()] { self->watcherTask(); }).detach();
  }

  void cancel() { cancel_(); }

  void rebalance_cb(RdKafka::KafkaConsumer* c, RdKafka::ErrorCode code,
                    std::vector<RdKafka::TopicPartition*>& parts) override {
    if (code == RdKafka::ERR__ASSIGN_PARTITIONS) {
      bool live;
      {
        std::lock_guard<std::mutex> l(mu_);
        live = !ctxDone_;
      }
      if (!sessionStarted_ && live) {
        sessionStarted_ = true;
        logger::Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", topicParams,
                      c->memberid(), generationID(c));
        for (RdKafka::TopicPartition* tp : parts) startClaim(c, *tp);
      }
      RdKafka::ErrorCode e = c->assign(parts);
      if (e != RdKafka::ERR_NO_ERROR && !sessionFailure_) sessionFailure_ = kafkaError(e);
    } else if (code == RdKafka::ERR__REVOKE_PARTITIONS) {
      bool ended = sessionStarted_ && !sessionEnded_;
      endSession();
      // The subscription ends with its session: leave the group now instead
      // of rejoining it, so the other members need not wait for this one.
      if (ended) (void)c->unsubscribe();
      c->unassign();
    } else {
      if (!sessionFailure_) sessionFailure_ = kafkaError(code);
      c->unassign();
    }
  }

  const int splitN;
  const Handler handler;
  kafka* const k;
  const TopicParts topicParams;
  const std::string topicString;
  stopReason reason = stopReason::none;  // guarded by the connector's subsMu_

 private:
  // One claimed partition: its own queue, worked off in offset order.
  struct claim {
    std::unique_ptr<RdKafka::Queue> queue;
    std::thread worker;
  };

  const std::string& topic() const { return topicParams.front(); }

  void consumingTask() {
    onSubscriptionThread = true;
    logger::Infof("订阅数据,topic:%s", topic());
    Error err = session();
    if (err) {
      logger::Errorf("订阅数据,消费错误,topic:%s,错误:%v", topic(), err);
      handOver(err);
    }
  }

  // One consumer-group session on the topic, until its end (rebalance, loss
  // of membership) or the end of the subscription's context.
  Error session() {
    RdKafka::ErrorCode code = consumer_->subscribe({topic()});
    if (code != RdKafka::ERR_NO_ERROR) return kafkaError(code);
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (ctxDone_) break;
      }
      std::unique_ptr<RdKafka::Message> m(consumer_->consume(kPollMs));
      if (sessionFailure_) return sessionFailure_;
      if (sessionEnded_) return {};
      switch (m->err()) {
        case RdKafka::ERR_NO_ERROR:
          // Claimed partitions have queues of their own; this only happens
          // for a message fetched before its partition was split off.
          handlerMessage(*m);
          break;
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF:
          break;
        case RdKafka::ERR__FATAL: {
          std::string reason;
          consumer_->fatal_error(reason);
          return PlainError(reason.empty() ? m->errstr() : reason);
        }
        default:
          groupError(PlainError(m->errstr()));
      }
    }
    endSession();
    return {};
  }

  void startClaim(RdKafka::KafkaConsumer* c, RdKafka::TopicPartition& tp) {
    auto cl = std::make_unique<claim>();
    cl->queue.reset(c->get_partition_queue(&tp));
    if (!cl->queue) return;
    // Taken off the consumer queue so that each partition is worked off by a
    // thread of its own, one message after another.
    cl->queue->forward(nullptr);
    RdKafka::Queue* q = cl->queue.get();
    cl->worker = std::thread([this, q] { claimTask(q); });
    claims_.push_back(std::move(cl));
  }

  void claimTask(RdKafka::Queue* q) {
    onSubscriptionThread = true;
    while (!claimsStop_.load()) {
      std::unique_ptr<RdKafka::Message> m(q->consume(kPollMs));
      if (!m) continue;
      switch (m->err()) {
        case RdKafka::ERR_NO_ERROR:
          handlerMessage(*m);
          break;
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF:
          break;
        default:
          groupError(PlainError(m->errstr()));
      }
    }
  }

  // Session end (Cleanup): every claim stops after its current message, the
  // marked offsets are committed, and the subscription's context ends.
  void endSession() {
    if (!sessionStarted_ || sessionEnded_) return;
    sessionEnded_ = true;
    claimsStop_ = true;
    for (auto& cl : claims_) {
      if (cl->worker.joinable()) cl->worker.join();
    }
    claims_.clear();
    if (autoCommit_) (void)consumer_->commitSync();
    logger::Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", topicParams,
                  consumer_->memberid(), generationID(consumer_.get()));
    cancel_();
  }

  void handlerMessage(RdKafka::Message& m) {
    const std::string* key = m.key();
    std::string full = m.topic_name() + "/" + (key ? *key : std::string());
    if (pattern_ && std::regex_search(full, *pattern_)) {
      internal::Deliver(handler, full, "/", splitN,
                        std::string_view(static_cast<const char*>(m.payload()), m.len()));
    }
    // Marked whether it matched or not, so that nothing is read twice.
    std::unique_ptr<RdKafka::TopicPartition> tp(
        RdKafka::TopicPartition::create(m.topic_name(), m.partition(), m.offset() + 1));
    std::vector<RdKafka::TopicPartition*> offsets{tp.get()};
    (void)consumer_->offsets_store(offsets);
  }

  // An error of the consumer group: taken by the group-error task while it
  // still waits, dropped otherwise.
  void groupError(const Error& e) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (groupErrorsDone_ || groupErr_) return;
      groupErr_ = e;
    }
    cv_.notify_all();
  }

  void groupErrorTask() {
    onSubscriptionThread = true;
    Error err;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return bool(groupErr_) || ctxDone_; });
      groupErrorsDone_ = true;
      err = groupErr_;
    }
    if (err) {
      logger::Errorf("订阅数据,收到错误,topic:%s,错误:%v", topic(), err);
      handOver(err);
      cancel_();
    } else {
      logger::Infof("订阅数据,上下文消费错误停止,topic:%s", topic());
    }
  }

  // Hands an error to the watcher while it still waits; later or second
  // hand-overs are dropped, so no task ever waits on it.
  void handOver(const Error& e) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!watching_ || handed_) return;
      handed_ = e;
    }
    cv_.notify_all();
  }

  void watcherTask() {
    onSubscriptionThread = true;
    Error err;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return bool(handed_) || ctxDone_; });
      watching_ = false;
      err = handed_;
    }
    if (err) {
      logger::Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", topicParams, err);
    } else {
      logger::Infof("订阅数据,发起停止,topic:%+v", topicParams);
    }
    cancel_();
    if (consuming_.joinable()) consuming_.join();
    if (groupErrors_.joinable()) groupErrors_.join();
    // A failed session still ends its claims and logs its end.
    endSession();
    // Leaving the group; the revoke this causes finds the session ended.
    consumer_->close();
    consumer_.reset();
    doneReg_.reset();
    k->subscriptionEnded(shared_from_this());
  }

  const std::optional<std::regex> pattern_;
  const bool autoCommit_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  Context ctx_;
  CancelFunc cancel_;
  Context::Registration doneReg_;
  std::thread consuming_;
  std::thread groupErrors_;

  // Hand-over state, guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ctxDone_ = false;
  bool watching_ = true;
  bool groupErrorsDone_ = false;
  Error handed_;
  Error groupErr_;

  // Session state: used by the consuming thread (and its rebalance callback),
  // then by the watcher after it has joined that thread.
  bool sessionStarted_ = false;
  bool sessionEnded_ = false;
  Error sessionFailure_;
  std::atomic<bool> claimsStop_{false};
  std::vector<std::unique_ptr<claim>> claims_;
};

Error kafka::getClient() {
  std::unique_lock<std::shared_mutex> l(lock_);
  Error err;
  std::unique_ptr<RdKafka::Conf> conf = makeConf({&settings_.common}, err);
  if (!conf) return errors::Errorf("创建kafka客户端错误:%w", err);
  std::string errstr;
  std::unique_ptr<RdKafka::Producer> client(RdKafka::Producer::create(conf.get(), errstr));
  if (!client) return errors::Errorf("创建kafka客户端错误:%w", PlainError(errstr));
  // Connected means a broker has answered: ask for the cluster's brokers.
  RdKafka::Metadata* md = nullptr;
  RdKafka::ErrorCode code =
      client->metadata(false, nullptr, &md, std::max(1, toMillis(timings_.connectTimeout)));
  std::unique_ptr<RdKafka::Metadata> mdOwner(md);
  if (code != RdKafka::ERR_NO_ERROR)
    return errors::Errorf("创建kafka客户端错误:%w", kafkaError(code));
  client_ = std::move(client);
  return {};
}

kafka::producerResult kafka::getProducer() {
  std::unique_lock<std::shared_mutex> l(lock_);
  if (!client_) return {nullptr, errors::New("客户端为空")};
  if (!producer_) {
    Error err;
    producer_ = syncProducer::create(settings_, balancerOf(config_.Balancer), err);
    if (!producer_) return {nullptr, errors::Errorf("创建生产者错误:%w", err)};
  }
  return {producer_, {}};
}

Error kafka::Publish(const Context&, const TopicParts& parts, std::string_view payload) {
  if (parts.empty()) return errors::New("topic为空");
  const std::string& topic = parts.front();
  std::string key =
      parts.size() == 1 ? topic : JoinTopic(TopicParts(parts.begin() + 1, parts.end()), "/");
  auto [producer, err] = getProducer();
  if (err) return err;
  err = producer->send(topic, key, payload, config_.Partition);
  if (err) return errors::Errorf("发送消息错误:%w", err);
  return {};
}

Error kafka::Consume(const Context& ctx, const TopicParts& parts, int splitN, Handler handler) {
  if (parts.empty()) return errors::New("topic为空");
  auto closed = [this] {
    std::lock_guard<std::mutex> l(subsMu_);
    return closing_;
  };
  if (closed()) return errors::Errorf("创建消费者错误:%w", errors::New("客户端为空"));
  auto h = std::make_shared<kafkaHandler>(this, parts, splitN, std::move(handler),
                                          config_.AutoCommit.value_or(true));
  if (Error err = h->makeConsumer()) return errors::Errorf("创建消费者错误:%w", err);
  h->prepare(ctx);
  {
    std::lock_guard<std::mutex> l(subsMu_);
    if (closing_) return errors::Errorf("创建消费者错误:%w", errors::New("客户端为空"));
    subs_.push_back(h);
  }
  h->start();
  return {};
}

Error kafka::UnSubscription(const Context&, const TopicParts& parts) {
  if (parts.empty()) return errors::New("topic为空");
  std::vector<std::shared_ptr<kafkaHandler>> targets;
  {
    std::lock_guard<std::mutex> l(subsMu_);
    for (const auto& h : subs_) {
      if (h->topicParams == parts) {
        h->reason = stopReason::unsubscribed;
        targets.push_back(h);
      }
    }
  }
  for (const auto& h : targets) h->cancel();
  // Wait until their consumers have left the group, unless this runs on a
  // subscription's own thread, which the wait could never see end.
  if (!onSubscriptionThread) {
    std::unique_lock<std::mutex> l(subsMu_);
    subsCv_.wait(l, [&] {
      return std::none_of(targets.begin(), targets.end(), [&](const auto& t) {
        return std::find(subs_.begin(), subs_.end(), t) != subs_.end();
      });
    });
  }
  return {};
}

void kafka::subscriptionEnded(const std::shared_ptr<kafkaHandler>& h) {
  bool cycle;
  {
    std::lock_guard<std::mutex> l(subsMu_);
    subs_.remove(h);
    cycle = h->reason == stopReason::none && !closing_;
    if (cycle) ++cycles_;
    subsCv_.notify_all();
  }
  if (!cycle) return;
  clean();
  std::lock_guard<std::mutex> l(subsMu_);
  --cycles_;
  subsCv_.notify_all();
}

void kafka::clean() {
  {
    std::unique_lock<std::mutex> l(subsMu_);
    if (subsCv_.wait_for(l, timings_.cleanPause, [this] { return closing_; })) return;
  }
  runCallbacks(false);
  runCallbacks(true);
}

void kafka::runCallbacks(bool connect) {
  logger::Infof("%s", connect ? "connect callback" : "lost callback");
  std::vector<CallbackPtr> cbs;
  {
    std::unique_lock<std::shared_mutex> l(lock_);
    cbs = callbacks_;
  }
  for (const CallbackPtr& cb : cbs) {
    Error err = connect ? cb->Connect(*this) : cb->Lost(*this);
    if (err) {
      if (connect) logger::Fatalf("connect callback err, %s", err);
      logger::Fatalf("lost callback err, %s", err);
    }
  }
}

Error kafka::shutdown() {
  std::vector<std::shared_ptr<kafkaHandler>> running;
  {
    std::lock_guard<std::mutex> l(subsMu_);
    if (closing_) return errors::New("客户端为空");
    closing_ = true;
    for (const auto& h : subs_) {
      h->reason = stopReason::closed;
      running.push_back(h);
    }
  }
  subsCv_.notify_all();
  for (const auto& h : running) h->cancel();
  running.clear();
  {
    std::unique_lock<std::mutex> l(subsMu_);
    subsCv_.wait(l, [this] { return subs_.empty() && cycles_ == 0; });
  }
  std::shared_ptr<syncProducer> producer;
  std::unique_ptr<RdKafka::Producer> client;
  {
    std::unique_lock<std::shared_mutex> l(lock_);
    producer = std::move(producer_);
    client = std::move(client_);
  }
  Error err;
  if (producer) err = producer->close(timings_.flushTimeout);
  return err;
}

}  // namespace

// --- construction -------------------------------------------------------------

std::string KafkaVersion::String() const {
  if (v[0] == 0) return Sprintf("0.%d.%d.%d", v[1], v[2], v[3]);
  return Sprintf("%d.%d.%d", v[0], v[1], v[2]);
}

KafkaVersionResult ParseKafkaVersion(std::string_view text) {
  auto invalid = [&] {
    return KafkaVersionResult{kafkaDefaultVersion,
                              PlainError(Sprintf("invalid version `%s`", text))};
  };
  std::vector<std::string_view> fields;
  for (std::string_view rest = text;;) {
    size_t dot = rest.find('.');
    fields.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Before 1.0 versions have four numbers and start with "0."; from 1.0 on
  // they have three.
  bool legacy = !text.empty() && text.front() == '0';
  if (fields.size() != (legacy ? 4u : 3u) || (legacy && fields[0] != "0")) return invalid();
  std::array<uint32_t, 4> n{};
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.empty() ||
        !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return invalid();
    }
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), n[i]);
    if (ec != std::errc() || end != f.data() + f.size()) return invalid();
  }
  KafkaVersion v;
  v.v = legacy ? std::array<uint32_t, 4>{0, n[1], n[2], n[3]}
               : std::array<uint32_t, 4>{n[0], n[1], n[2], 0};
  return {v, {}};
}

KafkaSettings kafkaSettings(const KafkaConfig& cfg) {
  KafkaSettings s;
  if (cfg.Brokers.empty()) {
    s.err = errors::New("kafka地址为空");
    return s;
  }
  KafkaVersion version = kafkaDefaultVersion;
  if (!cfg.Version.empty()) {
    KafkaVersionResult r = ParseKafkaVersion(cfg.Version);
    if (r.err) {
      s.err = errors::Errorf("解析kafka的version错误:%w", r.err);
      return s;
    }
    version = r.version;
  }
  s.common.emplace_back("bootstrap.servers", JoinTopic(cfg.Brokers, ","));
  // From 0.10 on a broker tells which protocol versions it speaks and the
  // client picks from those; older brokers cannot be asked, so there the
  // configured version alone decides the protocol.
  bool canAsk = version.IsAtLeast(KafkaVersion{{0, 10, 0, 0}});
  s.common.emplace_back("api.version.request", canAsk ? "true" : "false");
  s.common.emplace_back("broker.version.fallback", version.String());
  if (cfg.MaxOpenRequests != 0) {
    s.common.emplace_back("max.in.flight.requests.per.connection",
                          std::to_string(cfg.MaxOpenRequests));
  }
  if (!cfg.ClientID.empty()) s.common.emplace_back("client.id", cfg.ClientID);

  // Acknowledged by the partition leader; keys never go through librdkafka's
  // sticky spreading, every message meets the configured partitioner.
  s.producer.emplace_back("acks", "1");
  s.producer.emplace_back("message.timeout.ms", std::to_string(kMessageTimeoutMs));
  s.producer.emplace_back("sticky.partitioning.linger.ms", "0");

  // Offsets are stored only when a message is marked consumed and committed
  // every second; a group without a committed offset starts at the newest
  // message.
  s.consumer.emplace_back("group.id", cfg.GroupID);
  s.consumer.emplace_back("enable.auto.commit", cfg.AutoCommit.value_or(true) ? "true" : "false");
  s.consumer.emplace_back("auto.commit.interval.ms", std::to_string(kAutoCommitIntervalMs));
  s.consumer.emplace_back("enable.auto.offset.store", "false");
  s.consumer.emplace_back("auto.offset.reset", "latest");
  s.consumer.emplace_back("allow.auto.create.topics", "true");
  // Group membership as operators of this service know it: a member that
  // stops heart-beating is out after 10 s, heart-beats every 3 s.
  s.consumer.emplace_back("session.timeout.ms", "10000");
  s.consumer.emplace_back("heartbeat.interval.ms", "3000");
  return s;
}

bool mqttMatch(const std::string& subscription, const std::string& topic) {
  std::optional<std::regex> re = mqttPattern(subscription);
  return re && std::regex_search(topic, *re);
}

NewResult NewKafkaClient(const KafkaConfig& cfg) { return NewKafkaClient(cfg, KafkaTimings{}); }

NewResult NewKafkaClient(const KafkaConfig& cfg, const KafkaTimings& timings) {
  KafkaSettings settings = kafkaSettings(cfg);
  if (settings.err) return NewResult{nullptr, [] {}, settings.err};
  auto k = std::make_shared<kafka>(cfg, timings, std::move(settings));
  if (Error err = k->getClient()) return NewResult{nullptr, [] {}, err};
  CleanUp cleanup = [k] {
    logger::Infof("关闭kafka客户端");
    if (Error err = k->shutdown()) logger::Errorf("关闭kafka客户端错误:%v", err);
  };
  return NewResult{k, std::move(cleanup), {}};
}

}  // namespace kestrune::mq
