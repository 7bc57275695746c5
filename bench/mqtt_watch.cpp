/*
 * Connects MQTT clients for the benchmark's broker side and turns each received message into a
 * record kept per marker kind. MqttWatch's message callback runs on the client library's thread:
 * it stamps the time, reads the "dataType" marker with ParseMarker and, under mu_, counts the
 * message, keeps its last payload and the first arrival of its number, then wakes waiters on cv_.
 * Every reader takes the same mutex. Reserve must run before a number's arrival can be recorded.
 * MqttPublisher shares only the connect and disconnect helpers.
 */
#include "bench/mqtt_watch.h"

#include <charconv>
#include <cstdio>

namespace kestrune::bench {

namespace {

// Returns nullptr on timeout or exception, after one stderr line, so callers only test the
// pointer. The empty client id goes with a clean session, as MQTT 3.1.1 requires. The message
// callback is set before connecting so that nothing delivered after the subscribe is missed.
std::unique_ptr<mqtt::async_client> connectClient(const std::string& uri,
                                                  mqtt::async_client::message_handler onMessage) {
  try {
    mqtt::create_options copts(MQTTVERSION_3_1_1);
    copts.set_max_buffered_messages(10000);
    auto c = std::make_unique<mqtt::async_client>(uri, "", copts, nullptr);
    if (onMessage) c->set_message_callback(std::move(onMessage));
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    if (!c->connect(opts)->wait_for(std::chrono::seconds(10))) {
      std::fprintf(stderr, "mqtt connect to %s timed out\n", uri.c_str());
      return nullptr;
    }
    return c;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt connect to %s: %s\n", uri.c_str(), e.what());
    return nullptr;
  }
}

// Disconnect errors are swallowed because this runs from destructors; the client is released
// either way.
void disconnect(std::unique_ptr<mqtt::async_client>& c) {
  if (!c) return;
  try {
    c->disconnect(250)->wait_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
  }
  c.reset();
}

}  // namespace

// Searches only the first 512 bytes, but checks lengths against the whole payload. For
// "dataType":"r:00000017", p lands on 'r', the next byte is ':', and from_chars reads 00000017 up
// to the closing quote, giving kind 'r' and n 17. At most 22 digits are read. It fails when no
// digit follows the colon.
bool ParseMarker(std::string_view payload, char* kind, uint64_t* n) {
  static constexpr std::string_view key = R"("dataType":")";
  // The relay writes "project" first and "dataType" second: the marker is
  // near the start even in a very large setting.
  std::string_view head = payload.substr(0, 512);
  size_t p = head.find(key);
  if (p == std::string_view::npos) return false;
  p += key.size();
  if (p + 2 >= payload.size() || payload[p + 1] != ':') return false;
  *kind = payload[p];
  const char* b = payload.data() + p + 2;
  const char* e = payload.data() + std::min(payload.size(), p + 24);
  auto [end, ec] = std::from_chars(b, e, *n);
  return ec == std::errc() && end != b;
}

MqttWatch::~MqttWatch() { disconnect(client_); }

bool MqttWatch::Connect(const std::string& uri) {
  client_ = connectClient(uri, [this](mqtt::const_message_ptr m) { onMessage(m); });
  if (!client_) return false;
  try {
    return client_->subscribe(kTopic, 0)->wait_for(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt subscribe: %s\n", e.what());
    return false;
  }
}

void MqttWatch::Reserve(char kind, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  auto& k = kinds_[kind];
  if (k.arrival.size() < n) k.arrival.resize(n);
}

// The time is taken before parsing and locking, so neither counts in the arrival.
void MqttWatch::onMessage(const mqtt::const_message_ptr& msg) {
  auto now = Clock::now();
  if (!msg) return;
  const std::string& payload = msg->get_payload();
  char kind = 0;
  uint64_t n = 0;
  // Unmarked messages are counted under '?', which lets a caller see an unmarked publication by
  // its count.
  if (!ParseMarker(payload, &kind, &n)) kind = '?';
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& k = kinds_[kind];
    ++k.count;
    // Keep only small messages whole; of a large one its size is enough.
    k.last = payload.size() <= 4096 ? payload : std::string(payload.size(), '.');
    // Only the first arrival of a number is stored, so a duplicate cannot move it. Numbers at or
    // beyond the reserved size are counted but not timed.
    if (kind != '?' && n < k.arrival.size() && k.arrival[n] == Clock::time_point{})
      k.arrival[n] = now;
  }
  cv_.notify_all();
}

// cv_ is notified on every message, and the predicate rechecks under mu_, so a wakeup for another
// kind or number just waits again until the deadline.
bool MqttWatch::WaitArrived(char kind, uint64_t n, Clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_until(l, deadline, [&] {
    auto& k = kinds_[kind];
    return n < k.arrival.size() && k.arrival[n] != Clock::time_point{};
  });
}

Clock::time_point MqttWatch::Arrival(char kind, uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  auto& k = kinds_[kind];
  return n < k.arrival.size() ? k.arrival[n] : Clock::time_point{};
}

// kinds_[kind] inserts an empty entry for a kind never seen, so these getters return 0 or an empty
// string for it.
uint64_t MqttWatch::Count(char kind) {
  std::lock_guard<std::mutex> l(mu_);
  return kinds_[kind].count;
}

size_t MqttWatch::LastSize(char kind) {
  std::lock_guard<std::mutex> l(mu_);
  return kinds_[kind].last.size();
}

std::string MqttWatch::Last(char kind) {
  std::lock_guard<std::mutex> l(mu_);
  return kinds_[kind].last;
}

MqttPublisher::~MqttPublisher() { disconnect(client_); }

bool MqttPublisher::Connect(const std::string& uri) {
  client_ = connectClient(uri, nullptr);
  return client_ != nullptr;
}

// Requires a successful Connect, since client_ is used unchecked. The wait is on the delivery
// token, for up to 10 s.
bool MqttPublisher::Publish(const std::string& payload) {
  try {
    return client_->publish(mqtt::make_message(kTopic, payload.data(), payload.size(), 0, false))
        ->wait_for(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt publish: %s\n", e.what());
    return false;
  }
}

}  // namespace kestrune::bench
