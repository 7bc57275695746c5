// A small job scheduler: each job runs at once when added (or rescheduled)
// and then every `interval`, each run in a thread of its own so a slow run
// never delays the next one or another job. Intervals are wall-clock steps
// in the local time zone's sense of "every N minutes"; the caller picks the
// interval, so tests can use milliseconds while the product uses a minute.
//
//   Scheduler s;
//   s.Start();
//   auto id = s.Every(std::chrono::minutes(1), [] { publish(); });
//   s.RunNow(id);   // run at once, then every interval from now
//   s.Stop();       // no new runs; runs in progress finish on their own
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kestrune::service {

class Scheduler {
 public:
  using Job = std::function<void()>;
  using JobId = uint64_t;
  using Interval = std::chrono::steady_clock::duration;

  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the scheduling thread; a second call does nothing.
  void Start();
  bool IsRunning() const;
  // Stops scheduling and waits for the scheduling thread (not for runs).
  void Stop();

  // Adds a job; its first run is due at once. Jobs added before Start wait
  // for it.
  JobId Every(Interval interval, Job job);
  // Makes the job due at once; later runs follow every interval from now.
  // False when there is no such job.
  bool RunNow(JobId id);
  size_t JobCount() const;

 private:
  struct Entry {
    Interval interval;
    Job job;
    std::chrono::steady_clock::time_point next;
  };
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<JobId, Entry> jobs_;
  JobId nextId_ = 1;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrune::service
