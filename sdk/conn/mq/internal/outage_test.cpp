#include "sdk/conn/mq/internal/outage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::mq::internal {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// One outage after another, as the link's thread reports them: what is
// written at each step (an empty pattern: nothing).
TEST(OutageLog, WritesEachFailureOnceThenAMinutelySummaryAndTheDowntime) {
  OutageLog log("rabbitmq");
  const auto t0 = OutageLog::Clock::time_point{} + 1h;
  auto at = [&](std::chrono::milliseconds d) { return t0 + d; };
  log.Lost(at(-5s));
  struct Step {
    std::chrono::milliseconds when;
    std::string failure;  // empty: the try succeeded
    std::string want;     // regex of the line written; empty: none
  } steps[] = {
      {0s, "A", "A"},
      {8s, "A", ""},
      {50s, "A", ""},
      {55s, "B", "B"},  // a different failure is written when it first appears
      {70s, "A", ""},   // a minute has not passed since the last line
      {115s, "B",
       "rabbitmq still not connected: 6 tries failed since "
       "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(1m55s\\), the last: B"},
      {125s, "A", ""},
      {130500ms, "", "rabbitmq connected again after 2m15.5s down \\(7 tries failed\\)"},
      // The next outage starts afresh.
      {200s, "A", "A"},
      {210s, "", "rabbitmq connected again after 10s down \\(1 try failed\\)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.when.count());
    std::optional<std::string> got;
    if (s.failure.empty()) {
      got = log.Connected(at(s.when));
    } else {
      got = log.Failed(s.failure, at(s.when));
    }
    if (s.want.empty()) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_THAT(*got, MatchesRegex(s.want));
    }
  }
  // A loss mended by the first try.
  log.Lost(at(300s));
  EXPECT_EQ(log.Connected(at(300s + 260ms)), "rabbitmq connected again after 300ms down");
}

}  // namespace
}  // namespace kestrune::mq::internal
