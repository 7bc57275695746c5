// Executor: a bounded pool of long-lived worker threads running queued
// tasks. It is the one pool type of the process: the relay's request tasks,
// the publishing runs and the message-queue connectors' callbacks all run on
// executors, never on a thread made for one piece of work.
//
// Workers are started as work arrives, up to the bound, and kept while work
// keeps coming; one that found nothing to do for a while ends. With a bound of one,
// tasks run in the order they were posted.
//
//   Executor pool(8);
//   if (Error err = pool.Post([] { work(); })) report(err);  // no worker at all
//   pool.Stop();   // drops queued tasks, waits for running ones
#pragma once

#include <chrono>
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
  using Duration = std::chrono::steady_clock::duration;
  // A worker that has waited `idleExit` for work ends (a later post starts a
  // new one), so a burst's workers do not stay for good; the default keeps
  // them for as long as a few seconds of quiet.
  static constexpr Duration kIdleExit = std::chrono::seconds(10);
  explicit Executor(int maxThreads, Duration idleExit = kIdleExit);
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

  // Workers there now (started and not yet ended).
  int Threads() const;

  // Test hook: makes every later worker creation fail as if the system had
  // no thread left (nullptr restores it). Process-wide.
  using ThreadFactory = std::function<std::thread(std::function<void()>)>;
  static void SetThreadFactoryForTest(ThreadFactory f);

 private:
  // Shared with the workers, which may outlive the executor.
  //
  // Waking: a posted task does not wake a worker of its own. One worker at a
  // time is "on its way" (signalled or just started, not yet at the queue);
  // the one that takes a task and sees more queued sends the next one before
  // it runs its own. So a burst wakes workers only as fast as they are
  // needed, running workers take queued tasks as they come back, and every
  // queued task still reaches a worker while others are blocked in long
  // tasks (up to the bound).
  struct State : std::enable_shared_from_this<State> {
    State(int m, Duration exit) : max(m), idleExit(exit) {}
    const int max;
    const Duration idleExit;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    size_t idle = 0;      // workers waiting
    size_t tokens = 0;    // wake-ups given to waiting workers, not yet taken
    size_t starting = 0;  // workers started that have not looked at the queue yet
    bool stopped = false;
    std::vector<std::thread> workers;

    // Under mu: makes sure a worker is on its way to the queue. True when a
    // waiting worker must be notified (after mu is released). Throws what
    // thread creation throws.
    bool ensureOnItsWay();
  };
  static void run(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
};

}  // namespace kestrune
