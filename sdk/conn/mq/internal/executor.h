// A small pool of threads running queued tasks, so that broker-client
// threads never run user code (a handler or callback that waits on the
// client from inside the client's own thread would deadlock it).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::mq::internal {

class Executor {
 public:
  // `threads` workers; with one worker tasks run in the order they were posted.
  explicit Executor(int threads) : st_(std::make_shared<State>()) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([st = st_] { run(*st); });
  }
  ~Executor() { Stop(); }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a task; ignored once stopped.
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> g(st_->mu);
      if (st_->stopped) return;
      st_->tasks.push_back(std::move(task));
    }
    st_->cv.notify_one();
  }

  // Drops tasks not yet started and waits for running ones. A worker calling
  // Stop (a task shutting its own executor down) is detached instead of
  // joined; it ends once its task returns.
  void Stop() {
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
      } else {
        w.join();
      }
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopped = false;
  };

  static void run(State& st) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> l(st.mu);
        st.cv.wait(l, [&] { return st.stopped || !st.tasks.empty(); });
        if (st.stopped) return;
        task = std::move(st.tasks.front());
        st.tasks.pop_front();
      }
      task();
    }
  }

  std::shared_ptr<State> st_;  // shared with the workers, which may outlive *this
  std::vector<std::thread> workers_;
};

}  // namespace kestrune::mq::internal
