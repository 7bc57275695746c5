// The message queue of the relay: one interface, `MQ`, over an MQTT broker,
// a RabbitMQ broker (AMQP 0-9-1) and Kafka.
//
// A topic is handled as a list of parts; every connector joins them its own
// way: MQTT with "/" into the topic, RabbitMQ with "." into the routing key
// (exchange and queue come from the call's Context under the text keys
// "exchange" and "queue"), Kafka the first part as the topic and the rest
// joined with "/" as the message key.
//
//   auto [q, cleanup, err] = mq::NewMQ(cfg.MQ);
//   if (err) return err;
//   err = q->Publish(ctx, {"dataRelay", "topics"}, payload);
//   ...
//   cleanup();  // once, at shut-down
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::mq {

struct Config;
class MQ;

// Connection callbacks. Connect runs after every successful connection (the
// first one has already happened when a callback is registered after NewMQ),
// Lost when the connection is lost. They run in the broker client's own
// threads, outside any connector lock, so they may use the MQ (subscribe
// again, register more callbacks). An error ends the process with status 1.
class Callback {
 public:
  virtual ~Callback() = default;
  [[nodiscard]] virtual Error Connect(MQ& mq) = 0;
  [[nodiscard]] virtual Error Lost(MQ& mq) = 0;
};
using CallbackPtr = std::shared_ptr<Callback>;

// Consumer of received messages: the full topic (MQTT topic, AMQP routing
// key, Kafka topic), that topic split into parts by the subscription's split
// count (see SplitTopic), and the payload. It returns nothing: a delivery has
// nobody to report a failure to, so the handler deals with its own errors.
// The payload view is valid only during the call. Handlers of one
// subscription may run concurrently on MQTT (message ordering is off).
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   std::string_view payload)>;

using TopicParts = std::vector<std::string>;

// The queue interface; any thread may call any operation.
class MQ {
 public:
  virtual ~MQ() = default;
  // Registers a connection callback (kept in registration order). RabbitMQ
  // drops it: that connector runs no callbacks (it reconnects by itself but
  // does not make its subscriptions again).
  virtual void Callback(CallbackPtr cb) = 0;
  // Subscribes to the topic made of parts; handler runs once per message.
  [[nodiscard]] virtual Error Consume(const Context& ctx, const TopicParts& parts, int splitN,
                                      Handler handler) = 0;
  // Sends payload (bytes as they are) under the topic made of parts.
  [[nodiscard]] virtual Error Publish(const Context& ctx, const TopicParts& parts,
                                      std::string_view payload) = 0;
  // Ends the subscription made by Consume with the same parts.
  [[nodiscard]] virtual Error UnSubscription(const Context& ctx, const TopicParts& parts) = 0;
};
using MQPtr = std::shared_ptr<MQ>;

// What the RabbitMQ connector's operations fail with once its clean-up has
// come, an operation that the clean-up ended included: the stop's doing,
// not a failure ("channel/connection is not open"; compare with errors::Is).
const Error& ErrClosed();

// Clean-up action returned beside a connector: run once by its owner at
// shut-down; it closes the broker connection.
using CleanUp = std::function<void()>;

// What a connector constructor returns: on error, mq is empty and cleanup
// does nothing.
struct [[nodiscard]] NewResult {
  MQPtr mq;
  CleanUp cleanup;
  Error err;
};

// Builds and connects the connector named by cfg.Type, compared without
// regard to case: "MQTT", "RABBIT" or "KAFKA"; anything else fails with
// "未知mq类型". A connector's own error is returned unchanged.
NewResult NewMQ(const Config& cfg);

// The split rule shared by every connector (Go's strings.SplitN): n > 0 gives
// at most n parts, the last holding the rest unsplit; n == 0 gives no parts;
// n < 0 gives all parts.
std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int n);

// Joins topic parts with sep.
std::string JoinTopic(const TopicParts& parts, std::string_view sep);

}  // namespace kestrune::mq
