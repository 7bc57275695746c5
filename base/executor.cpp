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

Executor::Executor(int maxThreads)
    : max_(maxThreads < 1 ? 1 : maxThreads), st_(std::make_shared<State>()) {}

Executor::~Executor() { Stop(); }

Error Executor::Post(std::function<void()> task) {
  std::unique_lock<std::mutex> l(st_->mu);
  if (st_->stopped) return PlainError("executor stopped");
  st_->tasks.push_back(std::move(task));
  if (st_->tasks.size() > st_->idle && static_cast<int>(workers_.size()) < max_) {
    try {
      workers_.push_back(makeThread([st = st_] { run(*st); }));
    } catch (const std::system_error& e) {
      if (workers_.empty()) {
        st_->tasks.pop_back();
        return PlainError(e.what());
      }
      // The running workers take the task in turn.
    }
  }
  l.unlock();
  st_->cv.notify_one();
  return {};
}

void Executor::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(st_->mu);
    st_->stopped = true;
    st_->tasks.clear();
    workers.swap(workers_);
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
  return static_cast<int>(workers_.size());
}

void Executor::run(State& st) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> l(st.mu);
      ++st.idle;
      st.cv.wait(l, [&] { return st.stopped || !st.tasks.empty(); });
      --st.idle;
      if (st.stopped) return;
      task = std::move(st.tasks.front());
      st.tasks.pop_front();
    }
    task();
  }
}

}  // namespace kestrune
