#include "sdk/etcd/config.h"

#include <cstdint>

#include "base/format.h"

namespace kestrune::etcd {
namespace {

// "d/div" with the remainder as a fraction without trailing zeros.
std::string withFraction(uint64_t v, uint64_t div) {
  std::string s = std::to_string(v / div);
  uint64_t rem = v % div;
  if (rem == 0) return s;
  std::string frac;
  for (uint64_t d = div / 10; d > 0; d /= 10) {
    frac += static_cast<char>('0' + rem / d % 10);
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return s + "." + frac;
}

// Go's time.Duration text: "0s", "250ms", "1.5s", "1m0s", "1h0m0s".
std::string goDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + withFraction(u, 1000) + "µs";
  if (u < 1000000000) return sign + withFraction(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += withFraction(secs % 60 * 1000000000 + u % 1000000000, 1000000000) + "s";
  return out;
}

}  // namespace

void goFormat(std::string& out, const Config& c, bool plus) {
  RecordPrinter p(out, plus);
  p.field("Endpoints", c.Endpoints)
      .field("DialTimeout", c.DialTimeout)
      .field("Username", c.Username)
      .field("Password", Raw{c.Password.empty() ? std::string() : std::string("******")})
      .field("AutoSyncInterval", Raw{goDuration(c.AutoSyncInterval)});
  p.end();
}

}  // namespace kestrune::etcd
