#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/internal/context_hooks.h"

namespace kestrune {

namespace ctxdetail {

struct CancelState;

// Where a deadline waits for the timer thread: its time, then the order in
// which it was added (so equal times stay distinct).
using TimerKey = std::pair<Clock::time_point, uint64_t>;

// Fires deadlines: one thread for the process that cancels states whose
// deadline passed. An entry leaves as soon as its state is done or gone, so
// a long time-out on a short request holds nothing once the request ends.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  // Schedules st's deadline unless st is already done. The thread is woken
  // only when this deadline comes before the time it is going to wake at
  // anyway.
  void add(const std::shared_ptr<CancelState>& st, Clock::time_point when);
  void drop(CancelState& st);

  size_t pending() {
    std::lock_guard<std::mutex> l(mu_);
    return entries_.size();
  }
  uint64_t wakes() {
    std::lock_guard<std::mutex> l(mu_);
    return wakes_;
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<CancelState>> entries_;
  uint64_t nextId_ = 1;
  uint64_t wakes_ = 0;
  // When the thread wakes by itself: min while it is awake (it looks at every
  // entry before it waits again), max while it waits for a first entry. A
  // dropped deadline leaves it armed for that time, so a request's time-out
  // that is cancelled and followed by the next request's (later) one costs
  // no wake-up.
  Clock::time_point armed_ = Clock::time_point::min();
};

// The cancellation state of a cancellable context. Value/metadata nodes
// share the state of their nearest cancellable ancestor (`Node::cancel`).
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;  // set before the state is shared
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextId = 1;
  // The callback being run by cancel (0: none) and the thread running it.
  uint64_t running = 0;
  std::thread::id runner;
  // The registration that passes the parent's cancellation on to this
  // state; dropped by the first cancel.
  Context::Registration fromParent;
  // This state's entry in the timer, if it has one (under the timer's lock).
  std::optional<TimerKey> timerKey;

  ~CancelState() {
    if (deadline) DeadlineTimer::get().drop(*this);
  }

  bool done() {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<bool>(err);
  }
  Error error() {
    std::lock_guard<std::mutex> l(mu);
    return err;
  }
  // Safe from any number of threads at once; only the first call does
  // anything. Callbacks run one by one outside the lock; one that is
  // unregistered before its turn never runs, and unregistering waits while
  // it runs (so that what it touches, a grpc::ClientContext on a stack, is
  // still there).
  void cancel(const Error& why) {
    Context::Registration parentReg;
    {
      std::lock_guard<std::mutex> l(mu);
      if (err) return;
      err = why;
      parentReg = std::move(fromParent);
    }
    cv.notify_all();
    // Neither the timer nor the parent needs this state any more. Both are
    // let go outside our lock: unregistering from the parent waits while
    // the parent runs our callback, and that callback takes our lock.
    if (deadline) DeadlineTimer::get().drop(*this);
    parentReg.reset();
    std::unique_lock<std::mutex> l(mu);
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

// Lock order: the timer's lock, then a state's lock; never the other way.
void DeadlineTimer::add(const std::shared_ptr<CancelState>& st, Clock::time_point when) {
  bool earliest;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (st->done()) return;  // cancelled meanwhile: its drop has already run
    TimerKey key{when, nextId_++};
    entries_.emplace(key, st);
    st->timerKey = key;
    earliest = when < armed_;
    if (earliest) {
      // Woken, it re-arms for the first entry, which is this one or earlier.
      armed_ = when;
      ++wakes_;
    }
  }
  if (earliest) cv_.notify_one();
}

// The thread is not woken: it wakes at the dropped time at the latest and
// then waits for whatever is first by then.
void DeadlineTimer::drop(CancelState& st) {
  std::lock_guard<std::mutex> l(mu_);
  if (!st.timerKey) return;
  entries_.erase(*st.timerKey);
  st.timerKey.reset();
}

void DeadlineTimer::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    armed_ = Clock::time_point::min();
    if (entries_.empty()) {
      armed_ = Clock::time_point::max();
      cv_.wait(l);
      continue;
    }
    auto first = entries_.begin();
    Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      armed_ = when;
      cv_.wait_until(l, when);
      continue;
    }
    std::shared_ptr<CancelState> st = first->second.lock();
    entries_.erase(first);
    if (!st) continue;  // being destroyed; its destructor finds no entry
    st->timerKey.reset();
    l.unlock();
    st->cancel(DeadlineExceeded());
    st.reset();  // may be the last owner, whose destructor takes mu_
    l.lock();
  }
}

struct Node {
  std::shared_ptr<Node> parent;
  std::optional<ContextKey> key;
  std::any value;
  bool hasMetadata = false;
  Metadata md;
  std::shared_ptr<CancelState> cancel;  // null: never done
};

size_t PendingDeadlinesForTest() { return DeadlineTimer::get().pending(); }
uint64_t TimerWakesForTest() { return DeadlineTimer::get().wakes(); }

}  // namespace ctxdetail

using ctxdetail::CancelState;
using ctxdetail::DeadlineTimer;
using ctxdetail::Node;

namespace {

const Metadata& emptyMetadata() {
  static const Metadata m;
  return m;
}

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
  // A parent that ends first ends this context too, with its own error, so
  // only an earlier deadline of our own needs the timer.
  bool ownDeadline = deadline && (!parentDeadline || *deadline < *parentDeadline);
  if (!ownDeadline) deadline = parentDeadline;
  st->deadline = deadline;
  n->cancel = st;
  // Propagate the parent's cancellation to this state.
  if (pn && pn->cancel) {
    std::weak_ptr<CancelState> w = st;
    // The callback only runs while the parent state is cancelling (or at
    // once, below, while we hold it), so a plain pointer is enough.
    CancelState* from = pn->cancel.get();
    Context::Registration reg = parent.OnDone([w, from] {
      Error why = from->error();
      if (auto s = w.lock()) s->cancel(why);
    });
    std::lock_guard<std::mutex> l(st->mu);
    // Already done (the parent was): the registration is let go below.
    if (!st->err) st->fromParent = std::move(reg);
  }
  if (deadline) {
    // A deadline already passed makes the context done at once, as Go's
    // does; otherwise the timer thread ends it when the deadline comes.
    if (*deadline <= Clock::now()) {
      st->cancel(DeadlineExceeded());
    } else if (ownDeadline) {
      DeadlineTimer::get().add(st, *deadline);
    }
  }
  CancelFunc cancel = [st] { st->cancel(Canceled()); };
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
