// The Kafka connector of the message queue.
//
// Topic parts map onto Kafka's topic and message key: the first part is the
// topic, the other parts joined with "/" are the key (a single part is both
// topic and key). Publishing goes through one synchronous producer, made on
// the first publish; every Publish waits for its own delivery report. Each
// Consume is one consumer-group session of `GroupID` on the Kafka topic,
// filtered with MQTT-style wildcards on "topic/key"; when the session ends
// (rebalance, error, end of the caller's context) the connector runs the
// `Lost` and then the `Connect` callbacks, which is where a user subscribes
// again. UnSubscription ends the running subscriptions of the same topic
// parts for good (their consumers leave the group, no callbacks run) and
// returns once they are gone; called from a handler or a callback it does
// not wait.
//
//   auto [q, cleanup, err] = mq::NewKafkaClient(cfg.Kafka);
//   err = q->Publish(ctx, {"dataRelay", "topics"}, json);  // topic dataRelay, key topics
//   err = q->Consume(ctx, {"dataRelay", "+"}, -1, handler);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/kafka_config.h"
#include "sdk/conn/mq/mq.h"

namespace kestrune::mq {

// Waits of the connector. Production uses the defaults; tests shorten them.
struct KafkaTimings {
  // How long construction waits for the brokers to answer.
  Duration connectTimeout = std::chrono::seconds(10);
  // Pause between the end of a subscription and its Lost/Connect callbacks.
  Duration cleanPause = std::chrono::seconds(1);
  // How long the clean-up waits for unsent messages of the producer.
  Duration flushTimeout = std::chrono::seconds(10);
};

// Builds the connector and connects it to cfg.Brokers at once. Errors:
// "kafka地址为空", "解析kafka的version错误:%w", "创建kafka客户端错误:%w".
// The clean-up action logs "关闭kafka客户端", ends every subscription, flushes
// and closes the producer and closes the client.
NewResult NewKafkaClient(const KafkaConfig& cfg);
NewResult NewKafkaClient(const KafkaConfig& cfg, const KafkaTimings& timings);

// A Kafka protocol version: major.minor.patch from 1.0 on, 0.minor.patch.fix
// before.
struct KafkaVersion {
  std::array<uint32_t, 4> v{};
  // "0.10.2.0", "2.8.1".
  std::string String() const;
  bool IsAtLeast(const KafkaVersion& o) const { return v >= o.v; }
};
// The version spoken when none is configured.
inline constexpr KafkaVersion kafkaDefaultVersion{{0, 10, 2, 0}};

struct [[nodiscard]] KafkaVersionResult {
  KafkaVersion version;
  Error err;
};
// Parses "X.Y.Z" (X >= 1) or "0.X.Y.Z"; anything else fails with
// "invalid version `<text>`".
KafkaVersionResult ParseKafkaVersion(std::string_view text);

// Client properties derived from the settings, in the order they are applied.
using KafkaProperties = std::vector<std::pair<std::string, std::string>>;
struct [[nodiscard]] KafkaSettings {
  KafkaProperties common;    // every handle (client, producer, consumers)
  KafkaProperties producer;  // the producer only
  KafkaProperties consumer;  // every subscription's consumer
  Error err;
};
// getConfig of the connector: checks the brokers and the version and maps the
// settings onto client properties.
KafkaSettings kafkaSettings(const KafkaConfig& cfg);

// Whether topic matches the MQTT-style subscription: "+" is one level, "#"
// any rest. The subscription is otherwise taken as a regular expression
// (so "." matches any character); an invalid one matches nothing.
bool mqttMatch(const std::string& subscription, const std::string& topic);

}  // namespace kestrune::mq
