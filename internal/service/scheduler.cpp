#include "internal/service/scheduler.h"

#include <condition_variable>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "logger/logger.h"

namespace kestrune::service {

namespace internal {

struct SchedulerCore {
  struct Entry {
    Scheduler::Interval interval;
    Scheduler::Job job;
    std::chrono::steady_clock::time_point next;
    bool running = false;  // a run is posted or going on
    bool started = false;  // ... and has begun
    bool again = false;    // RunNow came after it began
  };

  void begun(Scheduler::JobId id) {
    std::lock_guard<std::mutex> l(mu);
    auto it = jobs.find(id);
    if (it != jobs.end()) it->second.started = true;
  }
  // The run is over (or could not be posted). True when a RunNow came during
  // it: the job is still marked running, and the same worker runs it once
  // more at once (a hand-over to another thread would only add a wait).
  bool finished(Scheduler::JobId id) {
    std::lock_guard<std::mutex> l(mu);
    auto it = jobs.find(id);
    if (it == jobs.end()) return false;
    Entry& e = it->second;
    e.started = false;
    if (e.again && !stopping) {
      e.again = false;
      e.next = std::chrono::steady_clock::now() + e.interval;
      return true;
    }
    e.again = false;
    e.running = false;
    return false;
  }

  // Runs the job on the pool; the entry is already marked running.
  static void post(const std::shared_ptr<SchedulerCore>& core, Executor& pool, Scheduler::JobId id,
                   Scheduler::Job job) {
    Error err = pool.Post([core, id, job = std::move(job)] {
      do {
        core->begun(id);
        job();
      } while (core->finished(id));
    });
    if (err) {
      logger::Errorf("定时任务无法运行: %s", err.Text());
      core->finished(id);
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<Scheduler::JobId, Entry> jobs;
  Scheduler::JobId nextId = 1;
  bool running = false;
  bool stopping = false;
};

}  // namespace internal

Scheduler::Scheduler(int workers)
    : core_(std::make_shared<internal::SchedulerCore>()), pool_(workers) {}

Scheduler::~Scheduler() {
  Stop();
  pool_.Stop();
}

Error Scheduler::Start() {
  std::lock_guard<std::mutex> s(startMu_);
  {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->running) return {};
    core_->stopping = false;
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    return PlainError(e.what());
  }
  std::lock_guard<std::mutex> l(core_->mu);
  core_->running = true;
  return {};
}

bool Scheduler::IsRunning() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->running;
}

void Scheduler::Stop() {
  std::lock_guard<std::mutex> s(startMu_);
  {
    std::lock_guard<std::mutex> l(core_->mu);
    if (!core_->running) return;
    core_->stopping = true;
  }
  core_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> l(core_->mu);
  core_->running = false;
}

Scheduler::JobId Scheduler::Every(Interval interval, Job job) {
  JobId id;
  {
    std::lock_guard<std::mutex> l(core_->mu);
    id = core_->nextId++;
    core_->jobs[id] =
        internal::SchedulerCore::Entry{interval, std::move(job), std::chrono::steady_clock::now()};
  }
  core_->cv.notify_all();
  return id;
}

bool Scheduler::RunNow(JobId id) {
  Job job;
  {
    std::lock_guard<std::mutex> l(core_->mu);
    auto it = core_->jobs.find(id);
    if (it == core_->jobs.end()) return false;
    auto& e = it->second;
    if (e.running) {
      // A run that has not begun yet sees the newest state anyway.
      if (e.started) e.again = true;
      return true;
    }
    if (!core_->running || core_->stopping) {
      // Not scheduling: due as soon as it is started again.
      e.next = std::chrono::steady_clock::now();
      return true;
    }
    // Posted from here rather than through the scheduling thread, which
    // would only add a wake-up to the way of a new setting; the timing
    // thread sees the new next time when it wakes.
    e.running = true;
    e.next = std::chrono::steady_clock::now() + e.interval;
    job = e.job;
  }
  internal::SchedulerCore::post(core_, pool_, id, std::move(job));
  return true;
}

size_t Scheduler::JobCount() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->jobs.size();
}

void Scheduler::loop() {
  internal::SchedulerCore& c = *core_;
  std::unique_lock<std::mutex> l(c.mu);
  while (!c.stopping) {
    auto now = std::chrono::steady_clock::now();
    auto wake = now + std::chrono::hours(1);
    std::vector<std::pair<JobId, Job>> due;
    for (auto& [id, e] : c.jobs) {
      if (e.next <= now) {
        // While a run is still going this one is skipped; the next
        // interval catches up.
        if (!e.running) {
          e.running = true;
          due.emplace_back(id, e.job);
        }
        e.next = now + e.interval;
      }
      if (e.next < wake) wake = e.next;
    }
    if (due.empty()) {
      c.cv.wait_until(l, wake);
      continue;
    }
    // Posted outside the lock: posting may start a worker.
    l.unlock();
    for (auto& [id, job] : due) internal::SchedulerCore::post(core_, pool_, id, std::move(job));
    l.lock();
  }
}

}  // namespace kestrune::service
