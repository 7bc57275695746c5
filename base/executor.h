// Executor: a bounded pool of long-lived worker threads running queued
// tasks. It is the one pool type of the process: the relay's request tasks,
// the publishing runs and the message-queue connectors' callbacks all run on
// executors, never on a thread made for one piece of work.
//
// Workers are started as work arrives, up to the bound, and then kept, so an
// idle process holds only the workers it ever needed. With a bound of one,
// tasks run in the order they were posted.
//
//   Executor pool(8);
//   if (Error err = pool.Post([] { work(); })) report(err);  // no worker at all
//   pool.Stop();   // drops queued tasks, waits for running ones
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kestrune {

class Executor {
 public:
  explicit Executor(int maxThreads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a task, starting a worker when every worker is busy and the bound
  // allows. Fails (and drops the task) when the executor is stopped, or when
  // it has no worker at all and none can be created; a worker that cannot be
  // added beside running ones only leaves the task queued for them.
  [[nodiscard]] Error Post(std::function<void()> task);

  // Drops tasks not yet started and waits for running ones. A worker calling
  // Stop (a task shutting its own executor down) is detached instead of
  // joined; it ends once its task returns.
  void Stop();

  // Workers started so far.
  int Threads() const;

  // Test hook: makes every later worker creation fail as if the system had
  // no thread left (nullptr restores it). Process-wide.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;
  static void SetThreadFactoryForTest(ThreadFactory f);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    size_t idle = 0;
    bool stopped = false;
  };
  static void run(State& st);

  const int max_;
  std::shared_ptr<State> st_;  // shared with the workers, which may outlive *this
  std::vector<std::thread> workers_;  // under st_->mu
};

}  // namespace kestrune
