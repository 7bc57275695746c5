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
  enum Kind { failed, connected, held };
  struct Step {
    std::chrono::milliseconds when;
    Kind kind;
    std::string failure;  // for failed
    std::string want;     // regex of the line written; empty: none
  } steps[] = {
      {0s, failed, "A", "A"},
      {8s, failed, "A", ""},
      {50s, failed, "A", ""},
      {55s, failed, "B", "B"},  // a different failure is written when it first appears
      {70s, failed, "A", ""},   // a minute has not passed since the last line
      {115s, failed, "B",
       "rabbitmq still not connected: 6 tries failed since "
       "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(1m55s\\), the last: B"},
      {125s, failed, "A", ""},
      {130500ms, connected, "", "rabbitmq connected again after 2m15.5s down \\(7 tries failed\\)"},
      {160500ms, held, "", ""},  // nothing failed since: the outage ends quietly
      // The next outage starts afresh.
      {200s, failed, "A", "A"},
      {210s, connected, "", "rabbitmq connected again after 10s down \\(1 try failed\\)"},
      // Connections that do not stay up are failed tries of the same outage:
      // each failure written once, the reconnections not again until one
      // holds.
      {211s, failed, "lost: C", "lost: C"},
      {213s, connected, "", ""},
      {214s, failed, "lost: C", ""},
      {217s, connected, "", ""},
      {247s, held, "", "rabbitmq connected again after 17s down \\(3 tries failed\\)"},
      {300s, failed, "A", "A"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.when.count());
    std::optional<std::string> got;
    switch (s.kind) {
      case failed:
        got = log.Failed(s.failure, at(s.when));
        break;
      case connected:
        got = log.Connected(at(s.when));
        break;
      case held:
        got = log.Held();
        break;
    }
    if (s.want.empty()) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_THAT(*got, MatchesRegex(s.want));
    }
  }
  EXPECT_EQ(log.Connected(at(301s)), "rabbitmq connected again after 1s down (1 try failed)");
  EXPECT_FALSE(log.Held());
  // A loss mended by the first try.
  log.Lost(at(400s));
  EXPECT_EQ(log.Connected(at(400s + 260ms)), "rabbitmq connected again after 300ms down");
  EXPECT_FALSE(log.Held());
  // No outage: nothing to write.
  EXPECT_FALSE(log.Connected(at(500s)));
  EXPECT_FALSE(log.Held());
}

}  // namespace
}  // namespace kestrune::mq::internal
