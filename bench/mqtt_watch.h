// The broker side of the benchmark: a subscriber on the relay's topic
// "dataRelay/topics" that notes when each marked message arrives, and a raw
// publisher on its own connection (QoS 0, as the relay publishes).
//
// A message is marked by its "dataType" value, "<kind>:<number>": the relay
// publishes the setting it was given, so a start request whose setting has
// dataType "r:17" comes back on the broker as request 17 of kind 'r'. The
// echo client and the raw publisher send payloads of the same form.
//
//   MqttWatch watch;  watch.Connect("tcp://127.0.0.1:1883");
//   watch.Reserve('r', 1000);
//   ... watch.WaitArrived('r', 17, deadline) ... watch.Arrival('r', 17)
#pragma once

#include <mqtt/async_client.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace kestrune::bench {

inline constexpr const char* kTopic = "dataRelay/topics";

class MqttWatch {
 public:
  ~MqttWatch();
  // Connects and subscribes; false (with a line on stderr) on failure.
  bool Connect(const std::string& uri);
  void Reserve(char kind, size_t n);
  // Whether message n of kind has arrived by deadline.
  bool WaitArrived(char kind, uint64_t n, Clock::time_point deadline);
  // The first arrival of message n of kind (epoch time when none).
  Clock::time_point Arrival(char kind, uint64_t n);
  // Messages of kind received in all, and the size of the last one.
  uint64_t Count(char kind);
  size_t LastSize(char kind);
  // The last message of kind, as received.
  std::string Last(char kind);

 private:
  void onMessage(const mqtt::const_message_ptr& msg);

  std::unique_ptr<mqtt::async_client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Kind {
    std::vector<Clock::time_point> arrival;
    uint64_t count = 0;
    std::string last;
  };
  std::map<char, Kind> kinds_;
};

class MqttPublisher {
 public:
  ~MqttPublisher();
  bool Connect(const std::string& uri);
  // Publishes payload on the relay's topic and waits until it is written.
  bool Publish(const std::string& payload);

 private:
  std::unique_ptr<mqtt::async_client> client_;
};

// The "dataType" marker of a payload: kind and number; false when absent.
bool ParseMarker(std::string_view payload, char* kind, uint64_t* n);

}  // namespace kestrune::bench
