// What tests may observe of the context machinery's one timer thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::ctxdetail {

// Deadlines the timer thread still holds an entry for.
size_t PendingDeadlinesForTest();
// How often a new deadline woke the timer thread (because it came first).
uint64_t TimerWakesForTest();

}  // namespace kestrune::ctxdetail
