// Waiting in tests for something that happens on another thread: the
// condition is polled every few milliseconds until it holds or a generous
// bound has passed, so a slow machine only makes the test slower.
//
//   ASSERT_TRUE(testing::WaitFor([&] { return app.q->count() >= 3; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestrune::testing {

// Whether cond() held within bound; it is asked once more when time is up.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace kestrune::testing
