/*
 * Checks the scheduler's promises by watching jobs from the test thread: nothing runs before
 * Start, the first run comes at once and then one per interval, intervals that fall during a run
 * are skipped, RunNow calls made during a run fold into one run right after it, runs happen on a
 * worker thread, and a failure to get a thread is logged while the job stays usable. GatedJob
 * holds a run open so the test controls when it ends. Timing rests on short sleeps and on polling
 * with testing::WaitFor.
 */
#include "internal/service/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/executor.h"
#include "logger/logger.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;

TEST(Scheduler, FirstRunAtOnceThenEveryIntervalAndRunNowRestarts) {
  Scheduler s;
  std::atomic<int> runs{0};
  auto id = s.Every(40ms, [&] { ++runs; });
  // 20ms is half the interval; Every arms no timer while not scheduling, so nothing may run yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0) << "nothing runs before Start";
  s.Start();
  // The second Start sees scheduling already set and returns.
  s.Start();  // idempotent
  ASSERT_TRUE(testing::WaitFor([&] { return runs.load() >= 1; }));
  ASSERT_TRUE(testing::WaitFor([&] { return runs.load() >= 3; }));
  int before = runs.load();
  EXPECT_TRUE(s.RunNow(id));
  ASSERT_TRUE(testing::WaitFor([&] { return runs.load() > before; }));
  // Only one job was added, so id + 100 is no job and RunNow reports false.
  EXPECT_FALSE(s.RunNow(id + 100));
  s.Stop();
  int stopped = runs.load();
  // Three intervals of 40ms pass; Stop made every armed timer stale, so the count must not move.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(runs.load(), stopped);
}

// A job whose runs wait at a gate until the test opens it; counts the runs
// begun and the most that were going at once.
struct GatedJob {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0, going = 0, most = 0;

  // Once release has opened the gate, every later run passes straight through; the 10s cap keeps a
  // failed test from hanging.
  void run() {
    std::unique_lock<std::mutex> l(mu);
    ++started;
    most = std::max(most, ++going);
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return open; });
    --going;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  int runs() {
    std::lock_guard<std::mutex> l(mu);
    return started;
  }
};

TEST(Scheduler, IntervalsDuringARunAreSkipped) {
  Scheduler s;
  GatedJob job;
  s.Every(10ms, [&] { job.run(); });
  s.Start();
  // The first run is due at once and stays held at the gate.
  ASSERT_TRUE(testing::WaitFor([&] { return job.runs() == 1; }));
  // Ten intervals pass while the first run waits: none of them runs.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(job.runs(), 1);
  job.release();
  ASSERT_TRUE(testing::WaitFor([&] { return job.runs() >= 3; })) << "intervals go on after it";
  s.Stop();
  // Runs may still be going after Stop, so most is read under the job's own lock.
  std::lock_guard<std::mutex> l(job.mu);
  EXPECT_EQ(job.most, 1) << "two runs of one job at once";
}

TEST(Scheduler, RunNowDuringARunMakesExactlyOneRunRightAfterIt) {
  Scheduler s;
  GatedJob job;
  // With a 10-minute interval, only the first run and the RunNow runs fall inside the test.
  auto id = s.Every(10min, [&] { job.run(); });  // only the runs asked for
  s.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return job.runs() == 1; }));
  // The run has begun, because begun is called before the job, so each RunNow only sets the same
  // again flag.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.RunNow(id));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(job.runs(), 1) << "no run beside the one going on";
  job.release();
  ASSERT_TRUE(testing::WaitFor([&] { return job.runs() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(job.runs(), 2) << "three RunNow during one run make one run";
  // When idle, RunNow runs at once.
  EXPECT_TRUE(s.RunNow(id));
  EXPECT_TRUE(testing::WaitFor([&] { return job.runs() == 3; }));
  s.Stop();
  std::lock_guard<std::mutex> l(job.mu);
  EXPECT_EQ(job.most, 1);
}

// Where a run happens is the scheduler's alone: RunNow returns at once,
// whatever the run does, and the run is on one of the scheduler's workers.
TEST(Scheduler, RunNowNeverRunsTheJobOnTheCallersThread) {
  Scheduler s;
  GatedJob job;
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  auto id = s.Every(1h, [&] {
    onCaller = onCaller || std::this_thread::get_id() == caller;
    job.run();
  });
  s.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return job.runs() == 1; }));
  // Opened first so the RunNow run does not wait at the gate.
  job.release();
  EXPECT_TRUE(s.RunNow(id));
  ASSERT_TRUE(testing::WaitFor([&] { return job.runs() == 2; }));
  EXPECT_FALSE(onCaller.load());
  s.Stop();
}

TEST(Scheduler, RunThatCannotGetAThreadIsLoggedAndTheJobRunsLater) {
  testing::TempDir dir("scheduler");
  logger::Config lc;
  lc.Level = logger::DebugLevel;
  lc.Format = "json";
  lc.Output = "file";
  lc.OutputFile = dir.File("log");
  ASSERT_FALSE(logger::InitLogger(lc));
  struct RestoreFactory {
    // Resets the factory on every way out of the test, a failed ASSERT included.
    ~RestoreFactory() { Executor::SetThreadFactoryForTest(nullptr); }
  } restore;
  // Every attempt to start a worker throws, so Post fails and the run is never started.
  Executor::SetThreadFactoryForTest([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const std::string reason =
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();

  Scheduler s;
  std::atomic<int> runs{0};
  auto id = s.Every(10min, [&] { ++runs; });
  s.Start();
  // The test expects the error text logged by post to be the exception's what().
  const std::string line = "定时任务无法运行: " + reason;
  ASSERT_TRUE(testing::WaitFor([&] {
    return testing::ReadFile(dir.File("log")).find(line) != std::string::npos;
  })) << testing::ReadFile(dir.File("log"));
  EXPECT_NE(testing::ReadFile(dir.File("log")).find(R"("level":"ERROR")"), std::string::npos);
  EXPECT_EQ(runs.load(), 0);

  // With the factory back, the RunNow run can get a thread; post's failure path had cleared
  // running, so RunNow posts again.
  Executor::SetThreadFactoryForTest(nullptr);
  EXPECT_TRUE(s.RunNow(id));
  EXPECT_TRUE(testing::WaitFor([&] { return runs.load() == 1; }));
  s.Stop();
}

}  // namespace
}  // namespace kestrune::service
