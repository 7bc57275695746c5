// A one-broker Kafka stand-in on 127.0.0.1 that shows what a producer asks
// of its broker. It speaks just enough of the protocol for librdkafka's
// producer: ApiVersions (v0 to v3, v3 flexible), Metadata v0 (every topic
// asked for has one partition, led by this broker) and Produce v0 to v3,
// each answered as a success; the records themselves are not read.
//
//   testing::KafkaStandIn broker;
//   cfg.Brokers = {broker.Address()};
//   ...                                       // publish
//   EXPECT_EQ(broker.Produces()[0].acks, 1);
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

class KafkaStandIn {
 public:
  // One Produce request as received.
  struct Produce {
    int16_t version = 0;
    int16_t acks = 0;
    int32_t timeoutMs = 0;
    std::vector<std::string> topics;
  };

  // Listens on a port of 127.0.0.1 that the kernel picks; throws
  // std::runtime_error when it cannot.
  KafkaStandIn();
  ~KafkaStandIn();
  KafkaStandIn(const KafkaStandIn&) = delete;
  KafkaStandIn& operator=(const KafkaStandIn&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:port".
  std::string Address() const;
  // Every Produce request received so far, in the order received.
  std::vector<Produce> Produces() const;

 private:
  void serve();
  // The answer to one request, empty when none is due.
  std::string answer(const std::string& request);

  int port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};                // written by the destructor to end serve()
  std::vector<std::string> knownTopics_;  // serve()'s thread only
  mutable std::mutex mu_;
  std::vector<Produce> produces_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kestrune::testing
