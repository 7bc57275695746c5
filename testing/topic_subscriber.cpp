#include "testing/topic_subscriber.h"

#include <gtest/gtest.h>

#include "sdk/conn/mq/mqtt.h"

namespace kestrune::testing {

TopicSubscriber::TopicSubscriber(const MosquittoServer& broker) {
  mq::MQTTConfig c;
  c.Host = broker.Host();
  c.Port = broker.port();
  auto r = mq::NewMQTTClient(c);
  EXPECT_FALSE(r.err) << r.err.Text();
  q_ = r.mq;
  cleanup_ = r.cleanup;
  if (!q_) return;
  Error err = q_->Consume(
      Background(), {"dataRelay", "topics"}, -1,
      [this](const std::string&, const std::vector<std::string>&, std::string_view payload) {
        std::lock_guard<std::mutex> l(mu_);
        got_.emplace_back(payload);
        cv_.notify_all();
      });
  EXPECT_FALSE(err) << err.Text();
}

TopicSubscriber::~TopicSubscriber() {
  if (cleanup_) cleanup_();
}

bool TopicSubscriber::WaitFor(size_t n, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, bound, [&] { return got_.size() >= n; });
}

std::vector<std::string> TopicSubscriber::Got() {
  std::lock_guard<std::mutex> l(mu_);
  return got_;
}

}  // namespace kestrune::testing
