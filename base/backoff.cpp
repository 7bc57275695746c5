#include "base/backoff.h"

#include <algorithm>
#include <random>

namespace kestrune {

Backoff::Backoff(BackoffOptions o) : options_(o), current_(o.initial) {
  seed_ = std::random_device{}();
  if (seed_ == 0) seed_ = 0x9e3779b97f4a7c15ull;
}

Duration Backoff::Next() {
  // xorshift64: no lock and no shared generator, and good enough to spread
  // clients apart.
  seed_ ^= seed_ << 13;
  seed_ ^= seed_ >> 7;
  seed_ ^= seed_ << 17;
  double unit = double(seed_ >> 11) / double(uint64_t(1) << 53);  // [0, 1)
  double factor = 1.0 + options_.jitter * (2.0 * unit - 1.0);
  auto pause = Duration(int64_t(double(current_.count()) * factor));
  auto grown = Duration(int64_t(double(current_.count()) * options_.multiplier));
  current_ = std::min(grown, options_.max);
  return std::max(pause, Duration::zero());
}

}  // namespace kestrune
