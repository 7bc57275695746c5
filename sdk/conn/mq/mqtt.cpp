#include "sdk/conn/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <mutex>

#include "base/executor.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "sdk/conn/mq/internal/deliver.h"
#include "sdk/conn/mq/internal/signals.h"

namespace kestrune::mq {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAlive = 60s;
constexpr auto kConnectTimeout = 20s;
constexpr auto kMinRetry = 1s;
constexpr auto kMaxRetry = 10min;
constexpr int kDisconnectMillis = 250;
// Publishes wait for completion; a QoS 0 publish completes once written, so
// this bound is only reached when the client itself is stuck. It keeps a
// caller from hanging forever.
constexpr auto kOperationWait = kConnectTimeout;
// paho refuses publishes beyond this many queued commands (its default of
// 100 is easily hit by concurrent publishers while connected).
constexpr int kMaxBuffered = 10000;
// Workers running message handlers: handlers of several messages may run at
// the same time, and never on the client's own thread.
constexpr int kDeliveryThreads = 4;

// Whether an MQTT topic filter matches a topic ("+" one level, "#" the rest;
// wildcards at the first level do not match "$" topics).
bool topicMatches(std::string_view filter, std::string_view topic) {
  if (filter.starts_with("$share/")) {
    size_t slash = filter.find('/', 7);
    if (slash == std::string_view::npos) return false;
    filter.remove_prefix(slash + 1);
  }
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  auto f = SplitTopic(filter, "/", -1);
  auto t = SplitTopic(topic, "/", -1);
  size_t i = 0;
  for (; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return i == t.size();
}

Error clientError(const std::exception& e) { return errors::New(e.what()); }

class mqttClient final : public MQ, public std::enable_shared_from_this<mqttClient> {
 public:
  explicit mqttClient(const MQTTConfig& cfg)
      : uri_(cfg.DNS()), user_(cfg.Username), password_(cfg.Password) {}

  ~mqttClient() override {
    // The client's threads post into the executors: stop them first.
    client_.reset();
    sh_->events.Stop();
    sh_->deliveries.Stop();
  }

  Error connect() {
    try {
      mqtt::create_options copts(MQTTVERSION_3_1_1);
      copts.set_max_buffered_messages(kMaxBuffered);
      // A publish while the connection is down fails at once; buffering it
      // would make the caller wait for a reconnection that may never come.
      copts.set_send_while_disconnected(false);
      // No client identifier of our own: the broker assigns one (this needs
      // a clean session). No persistence: QoS 0 only.
      client_ = std::make_unique<mqtt::async_client>(uri_, "", copts, nullptr);
      // The client's threads never own the connector (its last reference
      // must not be dropped on them: destroying the client from its own
      // thread is fatal), they only reach the shared part and post work.
      std::weak_ptr<mqttClient> self = weak_from_this();
      std::shared_ptr<shared> sh = sh_;
      client_->set_connected_handler([self, sh](const std::string&) {
        Error err = sh->events.Post([self] {
          if (auto c = self.lock()) c->onConnected();
        });
        if (err) logger::Errorf("MQTT connect handler not run: %s", err);
      });
      client_->set_connection_lost_handler([self, sh](const std::string& cause) {
        Error err = sh->events.Post([self, cause] {
          if (auto c = self.lock()) c->onLost(cause);
        });
        if (err) logger::Errorf("MQTT lost handler not run: %s", err);
      });
      client_->set_message_callback([sh](mqtt::const_message_ptr msg) { sh->dispatch(msg); });

      mqtt::connect_options opts;
      opts.set_mqtt_version(MQTTVERSION_3_1_1);  // no fallback to 3.1
      opts.set_clean_session(true);
      opts.set_automatic_reconnect(kMinRetry, kMaxRetry);
      opts.set_keep_alive_interval(kKeepAlive);
      opts.set_connect_timeout(kConnectTimeout);
      if (!user_.empty()) opts.set_user_name(user_);
      if (!password_.empty()) opts.set_password(password_);
      auto tok = client_->connect(opts);
      // The client gives up by itself after the connect time-out; the extra
      // margin only covers its own scheduling.
      if (!tok->wait_for(kConnectTimeout + 5s)) return errors::New("MQTT connect timeout");
    } catch (const std::exception& e) {
      return clientError(e);
    }
    // The first connection's handler has run (it logs the connection) before
    // anyone can register a callback: callbacks start with the next one.
    (void)firstConnected_.get_future().wait_for(kConnectTimeout);
    return {};
  }

  void close() {
    if (closed_.exchange(true)) return;
    try {
      auto tok = client_->disconnect(kDisconnectMillis);
      (void)tok->wait_for(std::chrono::milliseconds(kDisconnectMillis) + 1s);
    } catch (const std::exception&) {
      // Not connected (broker down): nothing to disconnect; reconnecting
      // has been switched off all the same.
    }
  }

  void Callback(CallbackPtr cb) override {
    std::lock_guard<std::mutex> g(lock_);
    callbacks_.push_back(std::move(cb));
  }

  Error Consume(const Context&, const TopicParts& parts, int splitN, Handler handler) override {
    std::string filter = JoinTopic(parts, "/");
    {
      // The route goes in first so no message of the new subscription is lost.
      std::lock_guard<std::mutex> g(sh_->routesMu);
      sh_->routes[filter] = route{splitN, std::move(handler)};
    }
    Error err = wait([&] { return client_->subscribe(filter, 0); });
    if (err) {
      std::lock_guard<std::mutex> g(sh_->routesMu);
      sh_->routes.erase(filter);
    }
    return err;
  }

  Error Publish(const Context&, const TopicParts& parts, std::string_view payload) override {
    std::string topic = JoinTopic(parts, "/");
    return wait([&] {
      return client_->publish(mqtt::make_message(topic, payload.data(), payload.size(), 0, false));
    });
  }

  Error UnSubscription(const Context&, const TopicParts& parts) override {
    std::string filter = JoinTopic(parts, "/");
    {
      std::lock_guard<std::mutex> g(sh_->routesMu);
      sh_->routes.erase(filter);
    }
    return wait([&] { return client_->unsubscribe(filter); });
  }

 private:
  struct route {
    int splitN = 0;
    Handler handler;
  };

  // What the client's threads may touch: the subscriptions' routes and the
  // workers that run user code.
  struct shared {
    std::mutex routesMu;
    std::map<std::string, route> routes;  // topic filter -> route
    Executor events{1};                   // connect and lost handlers, in order
    Executor deliveries{kDeliveryThreads};

    void dispatch(const mqtt::const_message_ptr& msg) {
      if (!msg) return;
      std::vector<route> matched;
      {
        std::lock_guard<std::mutex> g(routesMu);
        for (auto& [filter, r] : routes) {
          if (topicMatches(filter, msg->get_topic())) matched.push_back(r);
        }
      }
      for (auto& r : matched) {
        Error err = deliveries.Post([r = std::move(r), msg] {
          internal::Deliver(r.handler, msg->get_topic(), "/", r.splitN,
                            std::string_view(msg->get_payload()));
        });
        if (err) internal::LogDeliveryError(msg->get_topic(), err.Text());
      }
    }
  };

  // Starts an operation and waits for its outcome; the client's refusals and
  // failures come back as errors, never as a hang.
  template <class Start>
  Error wait(Start start) {
    try {
      auto tok = start();
      if (!tok->wait_for(kOperationWait)) return errors::New("MQTT operation timeout");
    } catch (const std::exception& e) {
      return clientError(e);
    }
    return {};
  }

  void onConnected() {
    logger::Infof("MQTT 已连接");
    runCallbacks(true);
    if (!firstDone_.exchange(true)) firstConnected_.set_value();
  }

  void onLost(const std::string& cause) {
    // paho passes no cause text; every loss still has one for the log.
    logger::Errorf("MQTT Lost错误: %s", cause.empty() ? std::string("connection lost") : cause);
    runCallbacks(false);
  }

  void runCallbacks(bool connected) {
    std::vector<CallbackPtr> cbs;
    {
      std::lock_guard<std::mutex> g(lock_);
      cbs = callbacks_;
    }
    for (auto& cb : cbs) {
      Error err = connected ? cb->Connect(*this) : cb->Lost(*this);
      if (err) {
        if (connected) logger::Fatalf("connect callback err, %s", err);
        logger::Fatalf("lost callback err, %s", err);
      }
    }
  }

  const std::string uri_;
  const std::string user_;
  const std::string password_;

  std::mutex lock_;  // guards callbacks_
  std::vector<CallbackPtr> callbacks_;
  std::atomic<bool> closed_{false};
  std::promise<void> firstConnected_;
  std::atomic<bool> firstDone_{false};
  std::shared_ptr<shared> sh_ = std::make_shared<shared>();
  // Declared last: destroyed (and its threads stopped) before the executors.
  std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace

NewResult NewMQTTClient(const MQTTConfig& cfg) {
  internal::IgnoreSigpipe();
  auto client = std::make_shared<mqttClient>(cfg);
  if (Error err = client->connect()) return NewResult{nullptr, [] {}, err};
  return NewResult{client, [client] { client->close(); }, {}};
}

}  // namespace kestrune::mq
