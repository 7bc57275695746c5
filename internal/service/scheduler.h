// A small job scheduler: each job runs at once when added (or rescheduled)
// and then every `interval`. Runs take place on the scheduler's pool of
// long-lived workers, never on the caller's thread or one of their own; their
// times are kept by the process's deadline timer, so no thread waits for
// them. One job never runs twice at once: an interval that comes due while
// the job's previous run is still going is skipped (the next interval
// catches up), and a RunNow during a run is kept for exactly one run right
// after it. Intervals are steps of the monotonic clock; the caller picks the
// interval, so tests can use milliseconds while the product uses a minute.
//
//   Scheduler s;
//   s.Start();
//   auto id = s.Every(std::chrono::minutes(1), [] { publish(); });
//   s.RunNow(id);   // run at once (or right after the run going on), then every interval
//   s.Stop();       // no new runs; runs in progress finish on their own
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/executor.h"

namespace kestrune::service {

namespace internal {
struct SchedulerCore;
}

class Scheduler {
 public:
  using Job = std::function<void()>;
  using JobId = uint64_t;
  using Interval = std::chrono::steady_clock::duration;

  // Runs are done by up to `workers` threads, started as runs need them.
  explicit Scheduler(int workers = 2);
  // Stops scheduling and waits for runs in progress (a run that destroys
  // its scheduler is not waited for).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts scheduling; a second call does nothing.
  void Start();
  bool IsRunning() const;
  // Stops scheduling (runs in progress go on).
  void Stop();

  // Adds a job; its first run is due at once. Jobs added before Start wait
  // for it.
  JobId Every(Interval interval, Job job);
  // Makes the job due at once, or right after its run in progress; later
  // runs follow every interval from that run. False when there is no such
  // job.
  bool RunNow(JobId id);
  size_t JobCount() const;

 private:
  // Shared with the runs, which may outlive the scheduler.
  std::shared_ptr<internal::SchedulerCore> core_;
  std::mutex startMu_;  // serialises Start and Stop; never taken by runs or RunNow
  Executor pool_;
};

}  // namespace kestrune::service
