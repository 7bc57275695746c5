#include "base/executor.h"

#include <system_error>

namespace kestrune {

namespace {

std::mutex& factoryMu() {
  static std::mutex m;
  return m;
}
Executor::ThreadFactory& factory() {
  static Executor::ThreadFactory f;
  return f;
}

std::thread makeThread(std::function<void()> body) {
  Executor::ThreadFactory f;
  {
    std::lock_guard<std::mutex> l(factoryMu());
    f = factory();
  }
  if (f) return f(std::move(body));
  return std::thread(std::move(body));
}

}  // namespace

void Executor::SetThreadFactoryForTest(ThreadFactory f) {
  std::lock_guard<std::mutex> l(factoryMu());
  factory() = std::move(f);
}

Executor::Executor(int maxThreads, Duration idleExit)
    : st_(std::make_shared<State>(maxThreads < 1 ? 1 : maxThreads, idleExit)) {}

Executor::~Executor() { Stop(); }

bool Executor::State::ensureOnItsWay() {
  if (tokens + starting > 0) return false;
  if (idle > tokens) {
    ++tokens;
    return true;
  }
  if (static_cast<int>(workers.size()) < max) {
    ++starting;
    try {
      workers.push_back(makeThread([st = shared_from_this()] { run(st); }));
    } catch (...) {
      --starting;
      throw;
    }
  }
  return false;
}

Error Executor::Post(std::function<void()> task) {
  const std::shared_ptr<State>& st = st_;
  std::unique_lock<std::mutex> l(st->mu);
  if (st->stopped) return PlainError("executor stopped");
  st->tasks.push_back(std::move(task));
  bool notify = false;
  try {
    notify = st->ensureOnItsWay();
  } catch (const std::system_error& e) {
    if (st->workers.empty()) {
      st->tasks.pop_back();
      return PlainError(e.what());
    }
    // The running workers take the task in turn.
  }
  l.unlock();
  if (notify) st->cv.notify_one();
  return {};
}

void Executor::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->stopped = true;
    st_->tasks.clear();
    workers.swap(st_->workers);
  }
  st_->cv.notify_all();
  for (auto& w : workers) {
    if (w.get_id() == std::this_thread::get_id()) {
      w.detach();
    } else if (w.joinable()) {
      w.join();
    }
  }
}

int Executor::Threads() const {
  std::lock_guard<std::mutex> g(st_->mu);
  return static_cast<int>(st_->workers.size());
}

void Executor::run(const std::shared_ptr<State>& stp) {
  State& st = *stp;
  std::unique_lock<std::mutex> l(st.mu);
  --st.starting;
  for (;;) {
    if (st.stopped) return;
    if (st.tasks.empty()) {
      ++st.idle;
      bool woken = st.cv.wait_for(l, st.idleExit, [&] { return st.stopped || st.tokens > 0; });
      --st.idle;
      if (st.stopped) return;
      if (!woken) {
        // Idle for long enough: this worker ends. Stop no longer joins it.
        for (auto it = st.workers.begin(); it != st.workers.end(); ++it) {
          if (it->get_id() == std::this_thread::get_id()) {
            it->detach();
            st.workers.erase(it);
            break;
          }
        }
        return;
      }
      // On its way: this worker looks at the queue now (another may have
      // taken the task meanwhile; then it waits again).
      --st.tokens;
      continue;
    }
    std::function<void()> task = std::move(st.tasks.front());
    st.tasks.pop_front();
    bool notify = false;
    if (!st.tasks.empty()) {
      try {
        notify = st.ensureOnItsWay();
      } catch (const std::system_error&) {
        // No thread to add: the running workers take the rest in turn.
      }
    }
    l.unlock();
    if (notify) st.cv.notify_one();
    task();
    task = nullptr;  // its captures go before the next task, outside the lock
    l.lock();
  }
}

}  // namespace kestrune
