#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <queue>
#include <thread>

namespace kestrune {

namespace ctxdetail {

// One node of the context tree. Value/metadata nodes share the cancellation
// state of their nearest cancellable ancestor (`cancel`).
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextId = 1;
  // The callback being run by cancel (0: none) and the thread running it.
  uint64_t running = 0;
  std::thread::id runner;

  bool done() {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<bool>(err);
  }
  // Callbacks run one by one outside the lock; one that is unregistered
  // before its turn never runs, and unregistering waits while it runs (so
  // that what it touches, a grpc::ClientContext on a stack, is still there).
  void cancel(const Error& why) {
    std::unique_lock<std::mutex> l(mu);
    if (err) return;
    err = why;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto [id, fn] = std::move(callbacks.front());
      callbacks.pop_front();
      running = id;
      runner = std::this_thread::get_id();
      l.unlock();
      fn();
      l.lock();
      running = 0;
      cv.notify_all();
    }
  }
  void unregister(uint64_t id) {
    std::unique_lock<std::mutex> l(mu);
    callbacks.remove_if([id](const auto& p) { return p.first == id; });
    if (runner != std::this_thread::get_id()) cv.wait(l, [&] { return running != id; });
  }
};

struct Node {
  std::shared_ptr<Node> parent;
  std::optional<ContextKey> key;
  std::any value;
  bool hasMetadata = false;
  Metadata md;
  std::shared_ptr<CancelState> cancel;  // null: never done
};

}  // namespace ctxdetail

using ctxdetail::CancelState;
using ctxdetail::Node;

namespace {

const Metadata& emptyMetadata() {
  static const Metadata m;
  return m;
}

// Fires deadlines: a single thread that cancels states whose deadline passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<CancelState> st) {
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push({when, std::move(st)});
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  struct Item {
    Clock::time_point when;
    std::weak_ptr<CancelState> st;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      auto st = q_.top().st.lock();
      q_.pop();
      if (st) {
        l.unlock();
        st->cancel(DeadlineExceeded());
        l.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
};

std::shared_ptr<Node> derive(const Context& parent, const std::shared_ptr<Node>& pn) {
  auto n = std::make_shared<Node>();
  n->parent = pn;
  n->cancel = pn ? pn->cancel : nullptr;
  return n;
}

}  // namespace

struct ContextAccess {
  static const std::shared_ptr<Node>& node(const Context& c) { return c.node_; }
  static Context make(std::shared_ptr<Node> n) { return Context(std::move(n)); }
};

Context::Context() : node_(nullptr) {}

const std::any* Context::Value(const ContextKey& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::Done() const { return node_ && node_->cancel && node_->cancel->done(); }

Error Context::Err() const {
  if (!node_ || !node_->cancel) return Error();
  std::lock_guard<std::mutex> l(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

bool Context::Wait(Duration d) const {
  if (!node_ || !node_->cancel) {
    SleepFor(d);
    return false;
  }
  auto& st = *node_->cancel;
  std::unique_lock<std::mutex> l(st.mu);
  return st.cv.wait_for(l, d, [&] { return static_cast<bool>(st.err); });
}

void Context::WaitDone() const {
  if (!node_ || !node_->cancel) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  auto& st = *node_->cancel;
  std::unique_lock<std::mutex> l(st.mu);
  st.cv.wait(l, [&] { return static_cast<bool>(st.err); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return nullptr;
  auto st = node_->cancel;
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(st->mu);
    if (!st->err) {
      id = st->nextId++;
      st->callbacks.emplace_back(id, std::move(fn));
      std::weak_ptr<CancelState> w = st;
      return std::shared_ptr<void>(nullptr, [w, id](void*) {
        if (auto s = w.lock()) s->unregister(id);
      });
    }
  }
  fn();
  return nullptr;
}

const Metadata& Context::OutgoingMetadata() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->hasMetadata) return n->md;
  }
  return emptyMetadata();
}

Context Background() { return Context(); }

Context WithValue(const Context& parent, ContextKey key, std::any value) {
  auto n = derive(parent, ContextAccess::node(parent));
  n->key = std::move(key);
  n->value = std::move(value);
  return ContextAccess::make(std::move(n));
}

namespace {

std::pair<Context, CancelFunc> withCancelState(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  const auto& pn = ContextAccess::node(parent);
  auto n = derive(parent, pn);
  auto st = std::make_shared<CancelState>();
  auto parentDeadline = parent.Deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  st->deadline = deadline;
  n->cancel = st;
  // Propagate the parent's cancellation to this state.
  Context::Registration reg;
  if (pn && pn->cancel) {
    std::weak_ptr<CancelState> w = st;
    auto parentState = pn->cancel;
    reg = parent.OnDone([w, parentState] {
      Error why;
      {
        std::lock_guard<std::mutex> l(parentState->mu);
        why = parentState->err;
      }
      if (auto s = w.lock()) s->cancel(why);
    });
  }
  if (deadline) {
    // A deadline already passed makes the context done at once, as Go's
    // does; otherwise the timer thread ends it when the deadline comes.
    if (*deadline <= Clock::now()) {
      st->cancel(DeadlineExceeded());
    } else {
      DeadlineTimer::get().add(*deadline, st);
    }
  }
  // The cancel function also drops the registration on the parent.
  auto holder = std::make_shared<Context::Registration>(std::move(reg));
  CancelFunc cancel = [st, holder] {
    st->cancel(Canceled());
    holder->reset();
  };
  return {ContextAccess::make(std::move(n)), cancel};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return withCancelState(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return withCancelState(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return withCancelState(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto n = derive(parent, ContextAccess::node(parent));
  n->cancel = nullptr;
  return ContextAccess::make(std::move(n));
}

Context WithOutgoingMetadata(const Context& parent, Metadata md) {
  auto n = derive(parent, ContextAccess::node(parent));
  for (auto& [k, v] : md) {
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  n->hasMetadata = true;
  n->md = std::move(md);
  return ContextAccess::make(std::move(n));
}

const Error& Canceled() {
  static const Error e = PlainError("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = PlainError("context deadline exceeded");
  return e;
}

void SleepFor(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

}  // namespace kestrune
