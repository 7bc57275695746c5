// Durations in the text form of Go's time package: operators write them in
// settings ("5s", "1m30s", "250ms") and the service prints them in logs and
// settings records ("10m0s"), the same way the platform's other services do.
//
//   Duration d;
//   if (Error e = ParseDuration("1h2m", d)) ...
//   FormatDuration(std::chrono::seconds(600));               // "10m0s"
//   p.field("Timeout", PrintedDuration{c.Timeout});          // in a record printer
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune {

// Go's time.ParseDuration: a signed sequence of decimal numbers, each with an
// optional fraction and a unit: "ns", "us" (or "µs", "μs"), "ms", "s", "m",
// "h". "0" needs no unit. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "5"`, `time: unknown unit "d" in duration "5d"`.
[[nodiscard]] Error ParseDuration(std::string_view text, Duration& out);

// Go's time.Duration.String: "0s", "1.5µs", "50ms", "10s", "10m0s", "1h0m0s".
std::string FormatDuration(Duration d);

// A duration that prints itself like FormatDuration inside "%v" and "%+v".
struct PrintedDuration {
  Duration d;
};
inline void goFormat(std::string& out, const PrintedDuration& p, bool) { out += FormatDuration(p.d); }

}  // namespace kestrune
