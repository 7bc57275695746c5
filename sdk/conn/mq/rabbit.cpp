#include "sdk/conn/mq/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/backoff.h"
#include "base/executor.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "sdk/conn/mq/internal/deliver.h"
#include "sdk/conn/mq/internal/outage.h"
#include "sdk/conn/mq/internal/signals.h"

namespace kestrune::mq {
namespace {

using namespace std::chrono_literals;

constexpr int kHeartbeatSeconds = 10;
constexpr auto kDialTimeout = 30s;  // TCP connect, then the AMQP handshake
// An operation (a publish with its channel's opening and closing, a
// subscription's declarations) still running after this long has its socket
// shut down, which ends whatever rabbitmq-c waits for: a reply that never
// comes, or a write the broker stopped reading in the middle of a message
// (the library writes without a deadline). The connection is then let go,
// as nobody knows what the broker made of it.
constexpr auto kOpTimeout = 30s;
// The clean-up's goodbye to the broker (connection.close) waits no longer:
// a stop must not wait for a broker that does not answer.
constexpr auto kGoodbyeTimeout = 1s;
// The connection's thread wakes at least this often while idle so that
// heartbeats are sent and checked (the broker gives up after two missed).
constexpr int kPollMillis = 1000;
// Frames read in one turn before queued requests get their turn again.
constexpr int kFramesPerTurn = 64;
// The pause between failed tries grows to 10 s and, spread by the jitter,
// is 8 to 12 s once grown, so that after an outage of any length the link
// is back within seconds of the broker (as AMQP clients usually retry
// every few seconds); a broker that is down still sees only one try every
// 8 to 12 s.
constexpr BackoffOptions kRetryPause{.initial = 1s, .multiplier = 1.6, .jitter = 0.2, .max = 10s};
// A reconnection counts as a recovery once it has stayed up this long: only
// then is its loss tried again at once and the pause started from the first
// again. It outlasts the broker's heartbeat time-out (two missed 10 s
// heartbeats), so a path that lets the login through and then drops the
// link, or a broker that closes every fresh connection, sees the growing
// pause rather than a dial after every loss. (The first connection counts
// from the start: nothing has gone wrong with it before.)
constexpr auto kStableAfter = 30s;

amqp_bytes_t bytesOf(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
std::string textOf(amqp_bytes_t b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

Error clientError(std::string text) { return PlainError(std::move(text)); }
Error libraryError(int status) { return clientError(amqp_error_string2(status)); }
Error exceptionError(uint16_t code, amqp_bytes_t reason) {
  return clientError(Sprintf("Exception (%d) Reason: %q", code, textOf(reason)));
}

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Empties the wake eventfd, so that the next poll waits again.
void drainWake(int fd) {
  uint64_t v;
  (void)!::read(fd, &v, sizeof(v));
}

// TCP connection to host:port within `timeout`, as a non-blocking socket
// (rabbitmq-c polls it itself). Errors read like "dial tcp h:p: connect: ...".
// While connecting it also watches wakeFd (when given): each time that is
// readable it is drained and `abandoned` asked whether to give up.
Error dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout, int wakeFd,
              const std::function<bool()>& abandoned, int& fdOut) {
  std::string addr =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return clientError(Sprintf("dial tcp: lookup %s: %s", host, gai_strerror(rc)));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + errnoText(errno);
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      err = errno;
      while (err == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(p, wakeFd >= 0 ? 2 : 1, int(std::max<int64_t>(0, left.count())));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n > 0 && wakeFd >= 0 && (p[1].revents & POLLIN)) {
          drainWake(wakeFd);
          if (abandoned && abandoned()) {
            ::close(fd);
            freeaddrinfo(res);
            return clientError(Sprintf("dial tcp %s: connector closed", addr));
          }
          if (!(p[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        }
        socklen_t len = sizeof(err);
        err = 0;
        if (n < 0)
          err = errno;
        else
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      if (err == EINPROGRESS) {
        ::close(fd);
        last = "i/o timeout";
        continue;
      }
    }
    if (err != 0) {
      ::close(fd);
      last = "connect: " + errnoText(err);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    freeaddrinfo(res);
    fdOut = fd;
    return {};
  }
  freeaddrinfo(res);
  return clientError(Sprintf("dial tcp %s: %s", addr, last));
}

// Text of a reply that is not a success, without acting on it.
Error replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return clientError("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return libraryError(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return exceptionError(m->reply_code, m->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return exceptionError(m->reply_code, m->reply_text);
      }
      return clientError(Sprintf("unexpected server reply 0x%08x", r.reply.id));
  }
  return {};
}

// One subscription: its consumer tag, and the one worker that hands its
// deliveries to the handler one at a time, in the order they were received.
class subscription : public std::enable_shared_from_this<subscription> {
 public:
  subscription(std::string tag, int splitN, Handler handler)
      : tag_(std::move(tag)), splitN_(splitN), handler_(std::move(handler)) {}

  const std::string& tag() const { return tag_; }

  void push(std::string key, std::string body) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (ended_) return;
    }
    std::string topic = key;
    Error err =
        deliveries_.Post([self = shared_from_this(), key = std::move(key), body = std::move(body)] {
          if (self->dropped_.load()) return;
          current = self.get();
          internal::Deliver(self->handler_, key, ".", self->splitN_, body);
          current = nullptr;
        });
    if (err) internal::LogDeliveryError(topic, err.Text());
  }

  // Ends the delivery stream; with drain, deliveries already received are
  // still handed over (they were acknowledged on receipt).
  void end(bool drain) {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    if (!drain) dropped_ = true;
  }

  // Waits until what is left to hand over has been handed over, then stops
  // the worker. Called by the worker itself (a handler ending its own
  // subscription) it waits for nothing: the worker finishes by itself.
  void join() {
    if (current != this) {
      auto handedOver = std::make_shared<std::promise<void>>();
      std::future<void> f = handedOver->get_future();
      if (!deliveries_.Post([handedOver] { handedOver->set_value(); })) f.wait();
    }
    deliveries_.Stop();
  }

 private:
  // The subscription whose handler this thread is running, if any.
  static thread_local const subscription* current;

  const std::string tag_;
  const int splitN_;
  const Handler handler_;
  std::mutex mu_;
  bool ended_ = false;
  std::atomic<bool> dropped_{false};
  Executor deliveries_{1};
};
thread_local const subscription* subscription::current = nullptr;
using SubPtr = std::shared_ptr<subscription>;

// What operations fail with while the link is down: the words rabbitmq-c's
// users know, then the reason.
Error notOpen(const Error& cause) {
  return clientError("channel/connection is not open: " + cause.Text());
}

// What an operation fails with, and its connection ends with, when its time
// was up (one value, so that the link can tell the time-out from other
// losses).
const Error& opTimedOut() {
  static const Error e = libraryError(AMQP_STATUS_TIMEOUT);
  return e;
}

// The reply text rabbitmq-c's own close calls send: the code as digits.
constexpr std::string_view kReplySuccessText = "200";

// A channel's ordinary close, as rabbitmq-c's amqp_channel_close sends it.
amqp_channel_close_t normalClose() {
  return amqp_channel_close_t{.reply_code = AMQP_REPLY_SUCCESS,
                              .reply_text = bytesOf(kReplySuccessText),
                              .class_id = 0,
                              .method_id = 0};
}

// A message arriving on a subscription's channel: basic.deliver, then its
// content header (the body's size), then body frames until that size.
struct incoming {
  std::string routingKey;
  bool sized = false;
  uint64_t size = 0;
  std::string body;
};

// rabbitmq-c is not thread-safe, so one thread owns the connection: it runs
// the operations that callers queue, reads incoming frames (deliveries, the
// broker's flow control and its closing of channels) and keeps the
// heartbeats going while nothing else happens. Callers wait for their
// operation's result. Every operation is bounded (kOpTimeout), and the
// clean-up ends the one under way at once: both shut its socket down.
//
// The same thread connects again when the connection is lost (the broker
// closed it, restarted, or went silent). The link is in one of four states
// (linkState), changed only by moveTo:
//
//   connected  --loss--> connecting (at once, after a connection that stayed
//                         up kStableAfter, or the first one)
//              --loss--> pausing    (otherwise, or when our own time-out
//                         ended it: a failed try)
//   connecting --ok----> connected
//              --fail--> pausing    (the back-off's next pause)
//   pausing    --time--> connecting
//   any        --clean-up--> closed (final)
//
// Callers' operations wait in the queue while connected or connecting and
// fail at once while pausing or closed. At a loss the operations not yet
// run, and a publish that met the loss before any frame of its message was
// written, stay queued when the link connects again at once; when it pauses
// instead, they fail: the publish with its loss, the others with the
// reason. Once a publish's frames were written, the loss is its error,
// since the broker may have taken the message.
//
// While the broker blocks the connection (connection.blocked: it reads
// nothing more from a connection that publishes while it is short of
// memory or disk), every operation fails at once with the broker's reason,
// and one that was waiting for its reply when the block came fails the
// same way; the connection stays. Subscriptions end with the connection
// they were made on.
class rabbitClient final : public MQ {
 public:
  explicit rabbitClient(const RabbitMQConfig& cfg) : cfg_(cfg) {}

  ~rabbitClient() override {
    close(false);
    if (conn_) amqp_destroy_connection(conn_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // The first connection, made on the caller's thread; then the connection's
  // thread is started.
  Error dial() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return dialError(clientError("eventfd: " + errnoText(errno)));
    if (Error e = connect()) return e;
    stableAt_ = clock::now();
    try {
      io_ = std::thread([this] { ioLoop(); });
    } catch (const std::system_error& e) {
      return dialError(clientError(e.what()));
    }
    return {};
  }

  // The clean-up action: ends a pause, a connection try or an operation at
  // once (its caller gets ErrClosed), closes the connection, ending every
  // channel and delivery task. `report` logs a failure to close.
  void close(bool report) {
    if (moveTo(linkState::closed, ErrClosed()) == linkState::closed) return;
    cutBusy(ErrClosed());
    wake();
    if (io_.joinable()) io_.join();
    if (closeErr_ && report) logger::Errorf("rabbitmq close error: %s", closeErr_);
    std::vector<SubPtr> subs;
    {
      std::lock_guard<std::mutex> g(mu_);
      subs.swap(allSubs_);
    }
    for (auto& s : subs) s->join();
  }

  // Dropped: the connector runs no callbacks (its subscriptions are not
  // made again after a reconnection, so there is nothing to tell).
  void Callback(CallbackPtr) override {}

  Error Publish(const Context& ctx, const TopicParts& parts, std::string_view payload) override {
    // The call's name wins, even an empty one (the default exchange); callers
    // that speak only the broker-neutral interface name none and get the
    // configured exchange.
    const std::string* exchange = ctx.ValueAs<std::string>(ContextKey("exchange"));
    if (!exchange && !cfg_.Exchange.empty()) exchange = &cfg_.Exchange;
    std::string key = JoinTopic(parts, ".");
    return call(
        [&](bool& written) -> Error {
          amqp_channel_t ch = 0;
          if (Error e = openChannel(ch)) return e;
          if (!exchange) {
            (void)closeChannel(ch);
            return errors::New("context exchange not found");
          }
          amqp_basic_properties_t props{};
          props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
          props.content_type = amqp_cstring_bytes("text/plain");
          props.delivery_mode = 1;  // transient
          // From here the broker may take the message, so a loss before its
          // outcome is known must not send it again.
          written = true;
          int st = amqp_basic_publish(conn_, ch, bytesOf(*exchange), bytesOf(key), 0, 0, &props,
                                      bytesOf(payload));
          if (st == AMQP_STATUS_BAD_AMQP_DATA) {
            // Refused while encoding its first frame (a name over 255 bytes):
            // nothing was written, and the connection is as it was.
            Error e = libraryError(st);
            (void)closeChannel(ch);
            return e;
          }
          if (st != AMQP_STATUS_OK) return lose(libraryError(st));
          // The broker reports a refused publish (no such exchange) by closing
          // the channel; closing it here surfaces that instead of losing it.
          return closeChannel(ch);
        },
        /*retry*/ true);
  }

  Error Consume(const Context& ctx, const TopicParts& parts, int splitN, Handler handler) override {
    const std::string* queue = ctx.ValueAs<std::string>(ContextKey("queue"));
    const std::string* exchange = ctx.ValueAs<std::string>(ContextKey("exchange"));
    std::string key = JoinTopic(parts, ".");
    return call([&]() -> Error {
      amqp_channel_t ch = 0;
      if (Error e = openChannel(ch)) return e;
      Error err;
      if (!queue) {
        err = errors::New("context queue not found");
      } else if (!exchange) {
        err = errors::New("context exchange not found");
      }
      if (!err) {
        amqp_queue_declare_t args{.ticket = 0,
                                  .queue = bytesOf(*queue),
                                  .passive = 0,
                                  .durable = 1,
                                  .exclusive = 0,
                                  .auto_delete = 1,
                                  .nowait = 0,
                                  .arguments = amqp_empty_table};
        err = rpc(ch, AMQP_QUEUE_DECLARE_METHOD, &args, AMQP_QUEUE_DECLARE_OK_METHOD);
      }
      if (!err) {
        amqp_exchange_declare_t args{.ticket = 0,
                                     .exchange = bytesOf(*exchange),
                                     .type = amqp_cstring_bytes("topic"),
                                     .passive = 0,
                                     .durable = 1,
                                     .auto_delete = 0,
                                     .internal = 0,
                                     .nowait = 0,
                                     .arguments = amqp_empty_table};
        err = rpc(ch, AMQP_EXCHANGE_DECLARE_METHOD, &args, AMQP_EXCHANGE_DECLARE_OK_METHOD);
      }
      if (!err) {
        amqp_queue_bind_t args{.ticket = 0,
                               .queue = bytesOf(*queue),
                               .exchange = bytesOf(*exchange),
                               .routing_key = bytesOf(key),
                               .nowait = 0,
                               .arguments = amqp_empty_table};
        err = rpc(ch, AMQP_QUEUE_BIND_METHOD, &args, AMQP_QUEUE_BIND_OK_METHOD);
      }
      if (!err) {
        amqp_basic_qos_t args{.prefetch_size = 0, .prefetch_count = 1, .global = 0};
        err = rpc(ch, AMQP_BASIC_QOS_METHOD, &args, AMQP_BASIC_QOS_OK_METHOD);
      }
      if (!err) {
        amqp_basic_consume_t args{.ticket = 0,
                                  .queue = bytesOf(*queue),
                                  .consumer_tag = bytesOf(key),
                                  .no_local = 0,
                                  .no_ack = 1,
                                  .exclusive = 0,
                                  .nowait = 0,
                                  .arguments = amqp_empty_table};
        err = rpc(ch, AMQP_BASIC_CONSUME_METHOD, &args, AMQP_BASIC_CONSUME_OK_METHOD);
      }
      if (err) {
        (void)closeChannel(ch);
        return err;
      }
      auto sub = std::make_shared<subscription>(key, splitN, std::move(handler));
      subs_[ch] = sub;
      std::lock_guard<std::mutex> g(mu_);
      allSubs_.push_back(sub);
      return {};
    });
  }

  // Cancels every consumer with the tag made of parts and closes its channel
  // (each subscription has a channel of its own, recorded at Consume).
  Error UnSubscription(const Context&, const TopicParts& parts) override {
    std::string tag = JoinTopic(parts, ".");
    std::vector<SubPtr> ended;
    Error err = call([&]() -> Error {
      Error first;
      std::vector<amqp_channel_t> chans;
      for (auto& [ch, s] : subs_) {
        if (s->tag() == tag) chans.push_back(ch);
      }
      for (amqp_channel_t ch : chans) {
        SubPtr s = subs_[ch];
        subs_.erase(ch);  // deliveries still arriving on ch are dropped
        incoming_.erase(ch);
        s->end(false);
        ended.push_back(s);
        amqp_basic_cancel_t args{.consumer_tag = bytesOf(tag), .nowait = 0};
        Error e = rpc(ch, AMQP_BASIC_CANCEL_METHOD, &args, AMQP_BASIC_CANCEL_OK_METHOD);
        Error c = closeChannel(ch);
        if (!first) first = e ? e : c;
      }
      return first;
    });
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& s : ended) std::erase(allSubs_, s);
    }
    for (auto& s : ended) s->join();
    return err;
  }

 private:
  using clock = std::chrono::steady_clock;

  // Where the link stands; see the class comment for its moves.
  enum class linkState {
    connected,   // operations are queued for the connection's thread
    connecting,  // a connection try is under way: operations wait for its outcome
    pausing,     // the pause before the next try: operations fail at once
    closed,      // closed by the clean-up action: operations fail at once
  };

  struct request {
    // Runs the operation; sets its argument once something that may have an
    // effect on the broker was written (looked at only when retry is set).
    std::function<Error(bool& written)> fn;
    std::shared_ptr<std::promise<Error>> done;
    bool retry;     // may run once more on a new connection if nothing was written
    Error metLoss;  // the loss it met on an earlier connection, if any
  };

  // Runs fn on the connection's thread and waits for its result.
  Error call(std::function<Error()> fn) {
    return call([fn = std::move(fn)](bool&) { return fn(); }, /*retry*/ false);
  }
  Error call(std::function<Error(bool&)> fn, bool retry) {
    auto done = std::make_shared<std::promise<Error>>();
    std::future<Error> result = done->get_future();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (state_ == linkState::pausing || state_ == linkState::closed) return downErr_;
      requests_.push_back({std::move(fn), done, retry, {}});
    }
    wake();
    return result.get();
  }

  void wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof(one));
  }

  linkState state() {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
  }
  bool stopping() { return state() == linkState::closed; }

  // The one place the link changes state (a move out of closed is ignored);
  // returns the state it was in. `down` is what refused operations fail
  // with from now on. `requeue` (requests to run on the next connection)
  // goes before what is queued; entering a state that refuses operations
  // fails everything queued, a request that met a loss with that loss.
  linkState moveTo(linkState next, Error down = {}, std::deque<request> requeue = {}) {
    std::deque<request> refused;
    Error refusal;
    linkState was;
    {
      std::lock_guard<std::mutex> g(mu_);
      was = state_;
      if (state_ != linkState::closed) {
        state_ = next;
        if (down) downErr_ = std::move(down);
      }
      for (auto it = requeue.rbegin(); it != requeue.rend(); ++it)
        requests_.push_front(std::move(*it));
      if (state_ == linkState::pausing || state_ == linkState::closed) refused.swap(requests_);
      refusal = downErr_;
    }
    for (auto& r : refused) r.done->set_value(r.metLoss ? r.metLoss : refusal);
    return was;
  }

  // Shuts down the socket of the login or operation under way, if any, so
  // that whatever the library waits for there ends at once; that operation
  // then fails with `why`. (shutdown does not block, and the socket stays
  // open until the connection's thread lets go of it.)
  void cutBusy(const Error& why) {
    std::lock_guard<std::mutex> g(mu_);
    if (busyFd_ < 0) return;
    ::shutdown(busyFd_, SHUT_RDWR);
    if (!cutWhy_) cutWhy_ = why;
  }

  Error dialError(const Error& cause) const {
    // The URL is shown with the password masked; the cause texts come from
    // the socket and the broker and never hold the password.
    return errors::New(Sprintf("创建AMQP客户端错误: %+v",
                               clientError(Sprintf("%s: %s", cfg_.MaskedDNS(), cause.Text()))));
  }

  // Dials the broker and logs in (heartbeat 10 s, locale "en_US"), making
  // conn_. Runs on the caller of dial for the first connection, on the
  // connection's thread for the later ones; the clean-up action ends it.
  Error connect() {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* sock = conn ? amqp_tcp_socket_new(conn) : nullptr;
    auto fail = [&](const Error& cause) {
      if (conn) amqp_destroy_connection(conn);
      return dialError(cause);
    };
    if (!sock) return fail(clientError("out of memory"));
    int fd = -1;
    if (Error e = dialTcp(
            cfg_.Host, cfg_.Port, kDialTimeout, wakeFd_, [this] { return stopping(); }, fd))
      return fail(e);
    amqp_tcp_socket_set_sockfd(sock, fd);  // the connection owns fd from here
    {
      std::lock_guard<std::mutex> g(mu_);
      if (state_ == linkState::closed) return fail(clientError("connector closed"));
      busyFd_ = fd;
    }
    timeval handshake{std::chrono::duration_cast<std::chrono::seconds>(kDialTimeout).count(), 0};
    amqp_set_handshake_timeout(conn, &handshake);
    std::string vhost = cfg_.VHost.empty() ? "/" : cfg_.VHost;
    // The broker tells a client that says it understands connection.blocked
    // when it stops reading from it; rabbitmq-c adds this to its own
    // capabilities and always offers the locale "en_US".
    amqp_table_entry_t capability{.key = amqp_cstring_bytes("connection.blocked"),
                                  .value = {.kind = AMQP_FIELD_KIND_BOOLEAN, .value = {}}};
    capability.value.value.boolean = 1;
    amqp_table_entry_t property{.key = amqp_cstring_bytes("capabilities"),
                                .value = {.kind = AMQP_FIELD_KIND_TABLE, .value = {}}};
    property.value.value.table = amqp_table_t{1, &capability};
    amqp_table_t properties{1, &property};
    amqp_rpc_reply_t r = amqp_login_with_properties(
        conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds, &properties,
        AMQP_SASL_METHOD_PLAIN, cfg_.Username.c_str(), cfg_.Password.c_str());
    {
      std::lock_guard<std::mutex> g(mu_);
      busyFd_ = -1;
      cutWhy_ = {};
    }
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(replyText(r));
    conn_ = conn;
    sockfd_ = amqp_get_sockfd(conn_);
    dead_ = false;
    nextChannel_ = 1;
    return {};
  }

  // --- Everything below runs on the connection's thread only. ---

  // One connection try after a loss.
  void tryConnect() {
    Error err = connect();
    if (!err) {
      auto now = clock::now();
      stableAt_ = now + kStableAfter;
      if (auto line = outage_.Connected(now)) logger::Infof("%s", *line);
      moveTo(linkState::connected);
      return;
    }
    if (stopping()) return;  // a try ended by the clean-up is no failure
    failedTry(err.Text(), notOpen(err));
  }

  // A try that failed (a connection try, or a connection that was no
  // recovery): logged as OutageLog says (the first of each kind, then a
  // summary a minute), and the next try waits for the back-off's pause.
  void failedTry(const std::string& text, Error down, std::deque<request> requeue = {}) {
    auto now = clock::now();
    if (auto line = outage_.Failed(text, now)) logger::Errorf("%s", *line);
    nextTry_ = now + backoff_.Next();
    moveTo(linkState::pausing, std::move(down), std::move(requeue));
  }

  // The connection was lost: it is let go. A connection that had stayed up
  // (or the first one) is tried again at once; one that did not, or that
  // our own time-out ended, is a failed try. `requeue` runs on the next
  // connection if the link tries again at once, and fails otherwise.
  void linkLost(std::deque<request> requeue = {}) {
    const Error cause = deadCause_;
    const bool recovered = clock::now() >= stableAt_ && !errors::Is(cause, opTimedOut());
    letGo();
    if (stopping()) {
      // The clean-up's doing: nothing to tell, nothing to try.
      moveTo(linkState::closed, {}, std::move(requeue));
      return;
    }
    if (!recovered) {
      failedTry("rabbitmq connection lost: " + cause.Text(), notOpen(cause), std::move(requeue));
      return;
    }
    logger::Warnf("rabbitmq connection lost: %s", cause);
    outage_.Lost(clock::now());
    backoff_.Reset();
    moveTo(linkState::connecting, notOpen(cause), std::move(requeue));
  }

  void letGo() {
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    sockfd_ = -1;
    open_.clear();
    incoming_.clear();
    blocked_ = false;  // a block is the lost connection's
  }

  // Runs the queued operations in turn. At a loss the rest stay queued (with
  // the one that met it, when it may run again) and false is returned.
  bool serveQueued() {
    std::deque<request> batch;
    {
      std::lock_guard<std::mutex> g(mu_);
      batch.swap(requests_);
    }
    while (!batch.empty()) {
      request r = std::move(batch.front());
      batch.pop_front();
      bool written = false;
      Error err = runOp(r, written);
      if (!dead_) {
        r.done->set_value(err);
        continue;
      }
      std::deque<request> requeue;
      if (r.retry && !written && !r.metLoss) {
        r.metLoss = err;
        requeue.push_back(std::move(r));
      } else {
        r.done->set_value(err);
      }
      for (auto& left : batch) requeue.push_back(std::move(left));
      linkLost(std::move(requeue));
      return false;
    }
    return true;
  }

  // One operation; refused at once when the clean-up has come, or while the
  // broker blocks the connection (it would read none of it).
  Error runOp(request& r, bool& written) {
    return bounded(kOpTimeout, /*closing*/ false, [&] {
      if (blocked_) return blockedError();
      return r.fn(written);
    });
  }

  // Runs fn on the connection, its socket shut down once `limit` has passed
  // (the deadline timer does it) or when the clean-up comes: either ends
  // what the library waits for at once, and the connection with it. The
  // error that ended it is fn's. Refused once the clean-up has come, unless
  // `closing` (the clean-up's own goodbye).
  Error bounded(Duration limit, bool closing, const std::function<Error()>& fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (state_ == linkState::closed && !closing) return downErr_;
      busyFd_ = sockfd_;
    }
    auto [deadline, cancel] = WithTimeout(Background(), limit);
    Context::Registration watch = deadline.OnDone([this] { cutBusy(opTimedOut()); });
    Error err = fn();
    Error cut;
    {
      std::lock_guard<std::mutex> g(mu_);
      busyFd_ = -1;
      cut = std::exchange(cutWhy_, Error());
    }
    // Outside mu_: letting go waits for a time-out that is firing, which
    // takes mu_.
    watch.reset();
    cancel();
    if (!cut) return err;
    markDead(cut);
    deadCause_ = cut;  // rather than what the library made of the shutdown
    return err ? cut : err;
  }

  // The pause before the next try; the clean-up wakes it.
  void pause() {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTry_ - clock::now());
    if (left.count() > 0) {
      pollfd wake{wakeFd_, POLLIN, 0};
      if (poll(&wake, 1, int(std::min<int64_t>(left.count(), INT32_MAX))) > 0) drainWake(wakeFd_);
      if (clock::now() < nextTry_) return;  // woken: look at the state again
    }
    moveTo(linkState::connecting);
  }

  // One turn while connected: the queued operations, then what has arrived.
  void serveAndRead() {
    if (clock::now() >= stableAt_) {
      if (auto line = outage_.Held()) logger::Infof("%s", *line);
    }
    if (!serveQueued()) return;
    pollfd fds[2] = {{sockfd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Frames already read need no poll.
    bool buffered = amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_);
    int n = poll(fds, 2, buffered ? 0 : kPollMillis);
    if (n < 0 && errno != EINTR) {
      markDead(clientError("poll: " + errnoText(errno)));
      linkLost();
      return;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) drainWake(wakeFd_);
    // Always give the library a turn: it reads what has arrived and sends
    // a heartbeat when one is due, and notices a silent broker.
    for (int i = 0; i < kFramesPerTurn && !dead_ && pumpOne(); ++i) {
    }
    if (dead_) linkLost();
  }

  void ioLoop() {
    for (;;) {
      switch (state()) {
        case linkState::connected:
          serveAndRead();
          break;
        case linkState::connecting:
          tryConnect();
          break;
        case linkState::pausing:
          pause();
          break;
        case linkState::closed:
          if (conn_) {
            endAll(false);
            // A blocked broker reads nothing, so it would never answer.
            if (!dead_ && !blocked_) closeErr_ = goodbye();
          }
          open_.clear();
          return;
      }
    }
  }

  Error goodbye() {
    return bounded(kGoodbyeTimeout, /*closing*/ true, [this] {
      amqp_connection_close_t args{.reply_code = AMQP_REPLY_SUCCESS,
                                   .reply_text = bytesOf(kReplySuccessText),
                                   .class_id = 0,
                                   .method_id = 0};
      return rpc(0, AMQP_CONNECTION_CLOSE_METHOD, &args, AMQP_CONNECTION_CLOSE_OK_METHOD);
    });
  }

  // Reads at most one frame without waiting; false when nothing was there.
  bool pumpOne() {
    amqp_maybe_release_buffers(conn_);
    timeval zero{0, 0};
    amqp_frame_t f;
    int st = amqp_simple_wait_frame_noblock(conn_, &f, &zero);
    if (st == AMQP_STATUS_TIMEOUT) return false;
    if (st != AMQP_STATUS_OK) {
      markDead(libraryError(st));
      return false;
    }
    handleFrame(f);
    return true;
  }

  // Sends a method on ch and waits for its reply there, handling every other
  // frame that comes meanwhile (deliveries, the broker's flow control, its
  // closing of channels or of the connection). The broker's closing of ch
  // is that reply's error; a block that comes meanwhile fails it too, and
  // its channel is given up (closed without waiting, as the broker reads
  // nothing more until the block ends).
  Error rpc(amqp_channel_t ch, amqp_method_number_t method, void* args,
            amqp_method_number_t reply) {
    if (int st = amqp_send_method(conn_, ch, method, args); st != AMQP_STATUS_OK)
      return lose(libraryError(st));
    for (;;) {
      amqp_frame_t f;
      // Bounded by the operation's time-out, which shuts the socket down.
      if (int st = amqp_simple_wait_frame(conn_, &f); st != AMQP_STATUS_OK)
        return lose(libraryError(st));
      if (f.frame_type == AMQP_FRAME_METHOD && f.channel == ch) {
        if (f.payload.method.id == reply) return {};
        if (f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
          Error e = exceptionError(m->reply_code, m->reply_text);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          channelGone(ch, true);
          return e;
        }
      }
      const bool wasBlocked = blocked_;
      handleFrame(f);
      if (dead_) return deadCause_;
      if (blocked_ && !wasBlocked) {
        if (ch != 0 && method != AMQP_CHANNEL_CLOSE_METHOD) giveUp(ch);
        return blockedError();
      }
    }
  }

  // Closes ch without waiting for the broker's answer, which is then
  // ignored (a channel number is not used again before the others have
  // been).
  void giveUp(amqp_channel_t ch) {
    channelGone(ch, false);
    amqp_channel_close_t args = normalClose();
    if (int st = amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_METHOD, &args);
        st != AMQP_STATUS_OK)
      markDead(libraryError(st));
  }

  void handleFrame(const amqp_frame_t& f) {
    switch (f.frame_type) {
      case AMQP_FRAME_METHOD:
        handleMethod(f.channel, f.payload.method);
        break;
      case AMQP_FRAME_HEADER:
        if (auto it = incoming_.find(f.channel); it != incoming_.end()) {
          it->second.sized = true;
          it->second.size = f.payload.properties.body_size;
          deliverIfWhole(f.channel);
        }
        break;
      case AMQP_FRAME_BODY:
        if (auto it = incoming_.find(f.channel); it != incoming_.end() && it->second.sized) {
          const amqp_bytes_t& part = f.payload.body_fragment;
          it->second.body.append(static_cast<const char*>(part.bytes), part.len);
          deliverIfWhole(f.channel);
        }
        break;
      default:
        break;
    }
  }

  void handleMethod(amqp_channel_t ch, const amqp_method_t& m) {
    switch (m.id) {
      case AMQP_BASIC_DELIVER_METHOD:
        if (subs_.count(ch)) {
          auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
          incoming_[ch] =
              incoming{.routingKey = textOf(d->routing_key), .sized = false, .size = 0, .body = {}};
        }
        break;
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channelGone(ch, true);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        markDead(exceptionError(c->reply_code, c->reply_text));
        break;
      }
      case AMQP_CONNECTION_BLOCKED_METHOD:
        if (!blocked_) {
          blocked_ = true;
          blockedSince_ = clock::now();
          blockReason_ = textOf(static_cast<amqp_connection_blocked_t*>(m.decoded)->reason);
          logger::Warnf("rabbitmq connection blocked: %s", blockReason_);
        }
        break;
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        if (blocked_) {
          blocked_ = false;
          logger::Infof("rabbitmq connection unblocked after %s",
                        internal::Roughly(clock::now() - blockedSince_));
        }
        break;
      case AMQP_BASIC_CANCEL_METHOD:  // the broker ended a consumer (queue deleted)
        if (auto it = subs_.find(ch); it != subs_.end()) {
          it->second->end(true);
          subs_.erase(it);
          // Without waiting: this may run inside another operation's wait
          // for its reply, which a wait of its own would swallow.
          giveUp(ch);
        }
        break;
      default:  // returns, late replies of closed channels: nothing to do
        break;
    }
  }

  void deliverIfWhole(amqp_channel_t ch) {
    auto it = incoming_.find(ch);
    if (!it->second.sized || it->second.body.size() < it->second.size) return;
    incoming m = std::move(it->second);
    incoming_.erase(it);
    if (auto s = subs_.find(ch); s != subs_.end())
      s->second->push(std::move(m.routingKey), std::move(m.body));
  }

  Error blockedError() const {
    return clientError("the broker blocked publishing: " + blockReason_);
  }

  // The connection can no longer be used: the error that says why.
  Error lose(const Error& cause) {
    markDead(cause);
    return cause;
  }

  Error openChannel(amqp_channel_t& out) {
    if (dead_) return notOpen(deadCause_);
    int max = amqp_get_channel_max(conn_);
    if (max <= 0 || max > 65535) max = 65535;
    // Numbers are taken in turn rather than the lowest free one, so a late
    // reply to a closed channel cannot be mistaken for its successor's.
    for (int i = 0; i < max; ++i) {
      amqp_channel_t ch = nextChannel_;
      nextChannel_ = amqp_channel_t(ch % max + 1);
      if (open_.count(ch)) continue;
      amqp_channel_open_t args{.out_of_band = amqp_empty_bytes};
      if (Error e = rpc(ch, AMQP_CHANNEL_OPEN_METHOD, &args, AMQP_CHANNEL_OPEN_OK_METHOD)) return e;
      open_.insert(ch);
      out = ch;
      return {};
    }
    return clientError("channel id space exhausted");
  }

  Error closeChannel(amqp_channel_t ch) {
    if (!open_.count(ch)) return {};
    if (dead_) return notOpen(deadCause_);
    channelGone(ch, false);
    amqp_channel_close_t args = normalClose();
    Error e = rpc(ch, AMQP_CHANNEL_CLOSE_METHOD, &args, AMQP_CHANNEL_CLOSE_OK_METHOD);
    if (conn_) amqp_maybe_release_buffers_on_channel(conn_, ch);
    return e;
  }

  void channelGone(amqp_channel_t ch, bool drain) {
    open_.erase(ch);
    incoming_.erase(ch);
    if (auto it = subs_.find(ch); it != subs_.end()) {
      it->second->end(drain);
      subs_.erase(it);
    }
  }

  void endAll(bool drain) {
    for (auto& [ch, s] : subs_) s->end(drain);
    subs_.clear();
  }

  void markDead(const Error& cause) {
    if (dead_) return;
    dead_ = true;
    deadCause_ = cause;
    endAll(true);
    open_.clear();
  }

  const RabbitMQConfig cfg_;
  int wakeFd_ = -1;
  std::thread io_;
  Error closeErr_;  // written by the connection's thread as it ends, read after joining it

  std::mutex mu_;  // guards the fields up to allSubs_
  std::deque<request> requests_;
  linkState state_ = linkState::connected;
  Error downErr_;                // what operations fail with while pausing or closed
  int busyFd_ = -1;              // the socket of the login or operation under way, for cutBusy
  Error cutWhy_;                 // why cutBusy shut it down, for the operation to fail with
  std::vector<SubPtr> allSubs_;  // delivery tasks still to be joined

  // Connection thread only (and the caller of dial, before that thread starts).
  amqp_connection_state_t conn_ = nullptr;  // null while lost
  int sockfd_ = -1;
  bool dead_ = false;
  Error deadCause_;
  bool blocked_ = false;  // the broker has blocked this connection
  std::string blockReason_;
  clock::time_point blockedSince_;
  std::set<amqp_channel_t> open_;
  std::map<amqp_channel_t, SubPtr> subs_;
  std::map<amqp_channel_t, incoming> incoming_;  // deliveries still arriving, by channel
  amqp_channel_t nextChannel_ = 1;
  Backoff backoff_{kRetryPause};
  // From when the current connection counts as one that stayed up: at once
  // for the first, kStableAfter after the login for a reconnection.
  clock::time_point stableAt_;
  clock::time_point nextTry_;  // the end of the pause
  internal::OutageLog outage_{"rabbitmq"};
};

}  // namespace

NewResult NewRabbitClient(const RabbitMQConfig& cfg) {
  internal::IgnoreSigpipe();
  auto client = std::make_shared<rabbitClient>(cfg);
  if (Error err = client->dial()) return NewResult{nullptr, [] {}, err};
  return NewResult{client, [client] { client->close(true); }, {}};
}

}  // namespace kestrune::mq
