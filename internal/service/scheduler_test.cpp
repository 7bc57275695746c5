#include "internal/service/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/wait.h"

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;

TEST(Scheduler, FirstRunAtOnceThenEveryIntervalAndRunNowRestarts) {
  Scheduler s;
  std::atomic<int> runs{0};
  auto id = s.Every(40ms, [&] { ++runs; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0) << "nothing runs before Start";
  s.Start();
  s.Start();  // idempotent
  ASSERT_TRUE(testing::WaitFor([&] { return runs.load() >= 1; }));
  ASSERT_TRUE(testing::WaitFor([&] { return runs.load() >= 3; }));
  int before = runs.load();
  EXPECT_TRUE(s.RunNow(id));
  ASSERT_TRUE(testing::WaitFor([&] { return runs.load() > before; }));
  EXPECT_FALSE(s.RunNow(id + 100));
  s.Stop();
  int stopped = runs.load();
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(runs.load(), stopped);
}

TEST(Scheduler, SlowRunDoesNotDelayTheNext) {
  Scheduler s;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  s.Every(20ms, [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  s.Start();
  EXPECT_TRUE(testing::WaitFor([&] { return started.load() >= 2; }));
  release = true;
  s.Stop();
}

}  // namespace
}  // namespace kestrune::service
