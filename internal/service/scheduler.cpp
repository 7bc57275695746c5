#include "internal/service/scheduler.h"

namespace kestrune::service {

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

bool Scheduler::IsRunning() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> l(mu_);
  running_ = false;
}

Scheduler::JobId Scheduler::Every(Interval interval, Job job) {
  JobId id;
  {
    std::lock_guard<std::mutex> l(mu_);
    id = nextId_++;
    jobs_[id] = Entry{interval, std::move(job), std::chrono::steady_clock::now()};
  }
  cv_.notify_all();
  return id;
}

bool Scheduler::RunNow(JobId id) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    it->second.next = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
  return true;
}

size_t Scheduler::JobCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return jobs_.size();
}

void Scheduler::loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    auto wake = now + std::chrono::hours(1);
    for (auto& [id, e] : jobs_) {
      if (e.next <= now) {
        // Each run in a thread of its own; runs may overlap.
        std::thread(e.job).detach();
        e.next = now + e.interval;
      }
      if (e.next < wake) wake = e.next;
    }
    cv_.wait_until(l, wake);
  }
}

}  // namespace kestrune::service
