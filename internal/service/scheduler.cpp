#include "internal/service/scheduler.h"

#include <map>
#include <vector>
#include <utility>

#include "base/context.h"
#include "logger/logger.h"

namespace kestrune::service {

namespace internal {

// The jobs and their timing. A job's next run is a deadline of the process's
// deadline timer (the one thread that fires every Context deadline), so the
// scheduler keeps no thread of its own that only sleeps; the timer's call
// posts the run to the pool and arms the next one.
struct SchedulerCore : std::enable_shared_from_this<SchedulerCore> {
  struct Timer {
    Context::Registration fire;  // dropped first: the call is then never made
    CancelFunc cancel;           // then the deadline leaves the timer
  };
  struct Entry {
    Scheduler::Interval interval;
    Scheduler::Job job;
    std::chrono::steady_clock::time_point next;
    bool running = false;  // a run is posted or going on
    bool started = false;  // ... and has begun
    bool again = false;    // RunNow came after it began
    uint64_t generation = 0;  // of the timer armed for `next`; older ones are stale
    Timer timer;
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
    bool rerun = false;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = jobs.find(id);
      if (it == jobs.end()) return false;
      Entry& e = it->second;
      e.started = false;
      if (e.again && scheduling) {
        e.again = false;
        e.next = std::chrono::steady_clock::now() + e.interval;
        rerun = true;
      } else {
        e.again = false;
        e.running = false;
        return false;
      }
    }
    arm(id);
    return rerun;
  }

  // Runs the job on the pool; the entry is already marked running.
  void post(Scheduler::JobId id, Scheduler::Job job) {
    auto run = [core = shared_from_this(), id, job = std::move(job)] {
      do {
        core->begun(id);
        job();
      } while (core->finished(id));
    };
    if (Error err = pool->Post(std::move(run))) {
      logger::Errorf("定时任务无法运行: %s", err.Text());
      finished(id);
    }
  }

  // Arms the job's timer for its next time, replacing the one armed before.
  // Never called under mu: the timer may call back at once, and letting go
  // of the replaced timer waits while it is calling back (which takes mu).
  void arm(Scheduler::JobId id) {
    uint64_t generation;
    std::chrono::steady_clock::time_point when;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = jobs.find(id);
      if (it == jobs.end() || !scheduling) return;
      generation = ++it->second.generation;
      when = it->second.next;
    }
    auto [ctx, cancel] = WithDeadline(Background(), when);
    Timer timer{ctx.OnDone([w = weak_from_this(), id, generation] {
                  if (auto core = w.lock()) core->due(id, generation);
                }),
                cancel};
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = jobs.find(id);
      // A later arm (or Stop) came first: this timer is the stale one.
      if (it != jobs.end() && it->second.generation == generation && scheduling) {
        std::swap(it->second.timer, timer);
      }
    }
    release(std::move(timer));
  }

  // The timer of `generation` came due: runs the job unless its run is still
  // going (that interval is skipped; the next one catches up), and arms the
  // next interval.
  void due(Scheduler::JobId id, uint64_t generation) {
    Scheduler::Job job;
    {
      std::lock_guard<std::mutex> l(mu);
      auto it = jobs.find(id);
      if (it == jobs.end() || !scheduling || it->second.generation != generation) return;
      Entry& e = it->second;
      e.next = std::chrono::steady_clock::now() + e.interval;
      if (!e.running) {
        e.running = true;
        job = e.job;
      }
    }
    // Posted outside the lock: posting may start a worker.
    if (job) post(id, std::move(job));
    arm(id);
  }

  static void release(Timer t) {
    t.fire.reset();
    if (t.cancel) t.cancel();
  }

  std::mutex mu;
  std::map<Scheduler::JobId, Entry> jobs;
  Scheduler::JobId nextId = 1;
  bool scheduling = false;  // between Start and Stop
  Executor* pool = nullptr;
};

}  // namespace internal

Scheduler::Scheduler(int workers)
    : core_(std::make_shared<internal::SchedulerCore>()), pool_(workers) {
  core_->pool = &pool_;
}

Scheduler::~Scheduler() {
  Stop();
  pool_.Stop();
}

void Scheduler::Start() {
  std::lock_guard<std::mutex> s(startMu_);
  std::vector<JobId> ids;
  {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->scheduling) return;
    core_->scheduling = true;
    for (auto& [id, e] : core_->jobs) ids.push_back(id);
  }
  for (JobId id : ids) core_->arm(id);
}

bool Scheduler::IsRunning() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->scheduling;
}

void Scheduler::Stop() {
  std::lock_guard<std::mutex> s(startMu_);
  std::vector<internal::SchedulerCore::Timer> timers;
  {
    std::lock_guard<std::mutex> l(core_->mu);
    if (!core_->scheduling) return;
    core_->scheduling = false;
    for (auto& [id, e] : core_->jobs) {
      ++e.generation;
      timers.push_back(std::move(e.timer));
      e.timer = {};
    }
  }
  // Outside the lock: letting go of a timer waits while it calls back.
  for (auto& t : timers) internal::SchedulerCore::release(std::move(t));
}

Scheduler::JobId Scheduler::Every(Interval interval, Job job) {
  JobId id;
  {
    std::lock_guard<std::mutex> l(core_->mu);
    id = core_->nextId++;
    auto& e = core_->jobs[id];
    e.interval = interval;
    e.job = std::move(job);
    e.next = std::chrono::steady_clock::now();
  }
  core_->arm(id);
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
    e.next = std::chrono::steady_clock::now();
    // Not scheduling: due as soon as it is started again.
    if (!core_->scheduling) return true;
    // Posted from here rather than through the timer, which would only add
    // a wake-up to the way of a new setting; later runs follow every
    // interval from this one.
    e.running = true;
    e.next += e.interval;
    job = e.job;
  }
  core_->post(id, std::move(job));
  core_->arm(id);
  return true;
}

size_t Scheduler::JobCount() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->jobs.size();
}

}  // namespace kestrune::service
