/*
 * Each constructor builds a connector from the test broker's address (plus credentials for
 * RabbitMQ) and passes it to subscribe. subscribe keeps the client and its cleanup, then consumes
 * the dataRelay/topics names. The callback appends each payload under mu_ and wakes WaitFor, and
 * Got returns a copy of what has been collected.
 */
#include "testing/topic_subscriber.h"

#include <gtest/gtest.h>

#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/rabbit.h"

namespace kestrune::testing {

TopicSubscriber::TopicSubscriber(const MosquittoServer& broker) {
  mq::MQTTConfig c;
  c.Host = broker.Host();
  c.Port = broker.port();
  subscribe(mq::NewMQTTClient(c), Background());
}

TopicSubscriber::TopicSubscriber(const RabbitMQServer& broker, const std::string& exchange,
                                 const std::string& queue) {
  mq::RabbitMQConfig c;
  c.Host = broker.Host();
  c.Port = broker.port();
  c.Username = broker.Username();
  c.Password = broker.Password();
  // The exchange and queue names travel as nested context values under the keys "exchange" and
  // "queue".
  subscribe(mq::NewRabbitClient(c),
            WithValue(WithValue(Background(), ContextKey("exchange"), exchange),
                      ContextKey("queue"), queue));
}

void TopicSubscriber::subscribe(mq::NewResult connector, const Context& names) {
  // EXPECT records a failure but lets construction go on; with no client no consumer is set up,
  // and WaitFor simply times out.
  EXPECT_FALSE(connector.err) << connector.err.Text();
  q_ = connector.mq;
  cleanup_ = connector.cleanup;
  if (!q_) return;
  Error err = q_->Consume(
      names, {"dataRelay", "topics"}, -1,
      [this](const std::string&, const std::vector<std::string>&, std::string_view payload) {
        std::lock_guard<std::mutex> l(mu_);
        got_.emplace_back(payload);
        // Notifying wakes WaitFor, which rechecks the count under the same lock.
        cv_.notify_all();
      });
  EXPECT_FALSE(err) << err.Text();
}

TopicSubscriber::~TopicSubscriber() {
  // cleanup_ may be empty when the connector failed.
  if (cleanup_) cleanup_();
}

bool TopicSubscriber::WaitFor(size_t n, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> l(mu_);
  // The predicate form survives spurious wakeups and, at timeout, returns the count check's final
  // result.
  return cv_.wait_for(l, bound, [&] { return got_.size() >= n; });
}

std::vector<std::string> TopicSubscriber::Got() {
  std::lock_guard<std::mutex> l(mu_);
  return got_;
}

}  // namespace kestrune::testing
