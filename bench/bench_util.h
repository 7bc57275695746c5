// Small helpers shared by the benchmark programs: latency samples and their
// percentiles, a process's threads and memory from /proc, CPU-burning
// children for runs on a busy machine, and table printing.
//
//   Samples s;  s.Add(Micros(t1 - t0));  s.Percentile(50);
//   ProcStat st = ReadProcStat(pid);      // threads, VmRSS, RssAnon
//   BusyLoops load(4);                    // four busy children until destroyed
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kestrune::bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// A set of measurements (any unit) with nearest-rank percentiles.
class Samples {
 public:
  void Add(double v) {
    values_.push_back(v);
    sorted_ = false;
  }
  size_t Size() const { return values_.size(); }
  bool Empty() const { return values_.empty(); }
  // p in (0, 100]; NaN when empty.
  double Percentile(double p) {
    if (values_.empty()) return NAN;
    if (!sorted_) {
      std::sort(values_.begin(), values_.end());
      sorted_ = true;
    }
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values_.size())));
    rank = std::clamp<size_t>(rank, 1, values_.size());
    return values_[rank - 1];
  }

 private:
  std::vector<double> values_;
  bool sorted_ = true;
};

// Threads and memory of one process (kB for memory); all 0 when it is gone.
struct ProcStat {
  int threads = 0;        // entries of /proc/PID/task
  int64_t vmRssKb = 0;    // VmRSS
  int64_t rssAnonKb = 0;  // RssAnon: private anonymous memory (heap, stacks)
};

inline int CountTasks(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

inline ProcStat ReadProcStat(pid_t pid) {
  ProcStat st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto value = [&](const char* key, int64_t& out) {
    size_t n = std::char_traits<char>::length(key);
    if (line.compare(0, n, key) == 0) out = std::atoll(line.c_str() + n);
  };
  while (std::getline(in, line)) {
    value("VmRSS:", st.vmRssKb);
    value("RssAnon:", st.rssAnonKb);
  }
  st.threads = CountTasks(pid);
  return st;
}

// The largest of each figure seen.
inline void KeepPeak(ProcStat& peak, const ProcStat& now) {
  peak.threads = std::max(peak.threads, now.threads);
  peak.vmRssKb = std::max(peak.vmRssKb, now.vmRssKb);
  peak.rssAnonKb = std::max(peak.rssAnonKb, now.rssAnonKb);
}

// N child processes that each spin on one CPU until this object goes (or
// this process dies: they are killed with it).
class BusyLoops {
 public:
  explicit BusyLoops(int n) {
    pid_t parent = ::getpid();
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  int Count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// "123 us", "1.2 ms" and the like for a duration in microseconds.
inline std::string FormatMicros(double us) {
  char buf[32];
  if (std::isnan(us)) return "-";
  if (us < 10000) {
    std::snprintf(buf, sizeof buf, "%.0f us", us);
  } else if (us < 10e6) {
    std::snprintf(buf, sizeof buf, "%.1f ms", us / 1000);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f s", us / 1e6);
  }
  return buf;
}

inline std::string FormatKb(int64_t kb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(kb) / 1024.0);
  return buf;
}

inline std::string FormatRatio(double r, int decimals = 2) {
  char buf[32];
  if (std::isnan(r) || std::isinf(r)) return "-";
  std::snprintf(buf, sizeof buf, "%.*fx", decimals, r);
  return buf;
}

// The machine as the report names it: CPU model and core count.
inline std::string MachineLine() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model = "unknown CPU";
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t c = line.find(':');
      if (c != std::string::npos) model = line.substr(c + 2);
      break;
    }
  }
  return model + ", " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores";
}

}  // namespace kestrune::bench
