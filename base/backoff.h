// Backoff: the growing pause between tries of something that keeps failing
// (a login the store refuses, a broker that is down), so that a lasting
// failure costs the peer a few tries a minute at first and then about one
// every couple of minutes, instead of one a second for ever. The shape is
// gRPC's connection back-off: the first pause, then each one 1.6 times the
// last, up to a ceiling, each spread by +/- 20 % so that many clients that
// failed together do not all come back in the same instant. The spread
// comes after the ceiling: once grown, a pause is the ceiling +/- 20 % (96
// to 144 s for the default 120 s).
//
//   Backoff backoff;                      // 1 s, x1.6, up to 120 s, each +/-20 %
//   while (Error e = tryIt()) {
//     if (ctx.Wait(backoff.Next())) return ctx.Err();
//   }
//   backoff.Reset();                      // a success starts again from 1 s
//
// Not safe for concurrent use: each retrying loop owns its own.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"

namespace kestrune {

struct BackoffOptions {
  Duration initial = std::chrono::seconds(1);
  double multiplier = 1.6;
  double jitter = 0.2;  // each pause is drawn from [p * (1 - jitter), p * (1 + jitter)]
  Duration max = std::chrono::seconds(120);
};

class Backoff {
 public:
  Backoff() : Backoff(BackoffOptions{}) {}
  explicit Backoff(BackoffOptions o);

  // The pause before the next try; each call grows the one after it.
  Duration Next();
  // After a success: the next pause is the first one again.
  void Reset() { current_ = options_.initial; }

 private:
  BackoffOptions options_;
  Duration current_;
  uint64_t seed_;
};

}  // namespace kestrune
