// Collects what arrives on the MQTT topic "dataRelay/topics" of a test
// broker, or on a queue bound to an exchange of a RabbitMQ test broker with
// the key "dataRelay.topics", through the relay's own connector. The MQTT
// connector's handlers run on a pool, so payloads may be collected in
// another order than they were published; tests that care about order read
// it elsewhere.
//
//   TopicSubscriber sub(broker);                    // or (rabbit, "amq.topic", "q")
//   ASSERT_TRUE(sub.WaitFor(1));
//   EXPECT_EQ(sub.Got().back(), R"({"project":...})");
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/conn/mq/mq.h"
#include "testing/mosquitto_server.h"
#include "testing/rabbitmq_server.h"

namespace kestrune::testing {

class TopicSubscriber {
 public:
  explicit TopicSubscriber(const MosquittoServer& broker);
  // Declares the queue (auto-deleted) and the exchange (a durable topic
  // exchange, as the connector's subscriptions do) and binds them.
  TopicSubscriber(const RabbitMQServer& broker, const std::string& exchange,
                  const std::string& queue);
  ~TopicSubscriber();
  TopicSubscriber(const TopicSubscriber&) = delete;
  TopicSubscriber& operator=(const TopicSubscriber&) = delete;

  // At least n payloads collected within the bound.
  bool WaitFor(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30));
  std::vector<std::string> Got();

 private:
  void subscribe(mq::NewResult connector, const Context& names);

  mq::MQPtr q_;
  mq::CleanUp cleanup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

}  // namespace kestrune::testing
