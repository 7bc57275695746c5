// Arrival order of requests. Every request read from a request stream is
// numbered as it is read, from one counter for the whole process (both
// streams, every connection), and the number travels with the request in
// the Context that the relay service is called with. Requests run in
// parallel on the request pool and finish in any order; a relay service
// that keeps state from them compares the numbers, so that the request
// received last wins rather than the one whose thread came last.
//
//   Context ctx = WithArrival(base, NextArrival());   // as the request is read
//   std::optional<Arrival> n = ArrivalOf(ctx);        // in the relay service
//
// A request handed to a relay service directly (not read from a stream)
// carries no number.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/context.h"

namespace kestrune::data_relay {

// 1, 2, ... in the order requests were read.
using Arrival = uint64_t;

namespace arrivaldetail {
inline constexpr char keyTag = 0;  // its address is the context key
inline const ContextKey key{&keyTag};
}  // namespace arrivaldetail

// The number of the request read now; thread-safe. Reads one after the
// other (on one stream, or on streams of connections one after another) get
// increasing numbers; two reads at the same moment on the two streams get
// theirs in either order.
inline Arrival NextArrival() {
  static std::atomic<Arrival> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

inline Context WithArrival(const Context& parent, Arrival n) {
  return WithValue(parent, arrivaldetail::key, n);
}

// The request's number, or none for a request that was not read from a
// stream.
inline std::optional<Arrival> ArrivalOf(const Context& ctx) {
  const Arrival* n = ctx.ValueAs<Arrival>(arrivaldetail::key);
  return n ? std::optional<Arrival>(*n) : std::nullopt;
}

}  // namespace kestrune::data_relay
