/*
 * Parses and prints durations in the text form described in duration.h. ParseDuration reads the
 * text one number-and-unit group at a time: leadingInt and leadingFraction consume the digits, and
 * the units table scales them. It adds each group to an unsigned magnitude that may reach 2^63, so
 * the most negative int64 still fits before the sign is applied. FormatDuration picks a unit by
 * magnitude, lets fmtFrac take off the fractional digits, and splits whole seconds into hours,
 * minutes and seconds.
 */
#include "base/duration.h"

#include <cstdint>
#include <map>

namespace kestrune {

namespace {

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

Error invalid(std::string_view orig) { return PlainError("time: invalid duration " + quote(orig)); }

// 2^63 is the magnitude of the most negative int64, the largest value a negative result may reach;
// a positive result must stay one below it.
constexpr uint64_t kMaxNeg = uint64_t(1) << 63;

// Consumes leading [0-9]*; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // This check comes before the multiplication so that x*10 cannot wrap a uint64.
    if (x > kMaxNeg / 10) return false;
    x = x * 10 + uint64_t(c - '0');
    if (x > kMaxNeg) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading [0-9]* of a fraction; stops accumulating on overflow.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // After an overflow the remaining digits are still consumed, so they are not taken for a unit,
    // but they add no precision.
    if (overflow) continue;
    if (x > (kMaxNeg - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(c - '0');
    if (y > kMaxNeg) {
      overflow = true;
      continue;
    }
    x = y;
    // scale is 10 raised to the number of digits kept, so f/scale is the fraction's value; ".25"
    // gives x 25 and scale 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

const std::map<std::string_view, uint64_t>& units() {
  static const std::map<std::string_view, uint64_t> m = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", uint64_t(60) * 1000000000},
      {"h", uint64_t(3600) * 1000000000},
  };
  return m;
}

// Writes the fraction of v/10^prec without trailing zeros (and without the
// point when it is zero) in front of `tail`; returns v/10^prec.
uint64_t fmtFrac(std::string& tail, uint64_t v, int prec) {
  // Digits come out lowest first, and print stays false through trailing zeros; v 1500 with prec 3
  // emits only "5", writes ".5" before the unit and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

Error ParseDuration(std::string_view orig, Duration& out) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0", signed or not, is the only number accepted without a unit.
  if (s == "0") {
    out = Duration(0);
    return {};
  }
  if (s.empty()) return invalid(orig);
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    // Each group must start with a digit or a point, which also rejects a second sign or a text
    // that starts with a unit.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalid(orig);
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t b = s.size();
      leadingFraction(s, f, scale);
      post = b != s.size();
    }
    // A bare "." has neither integer nor fraction digits and is rejected, while "5." and ".5" are
    // accepted.
    if (!pre && !post) return invalid(orig);
    size_t i = 0;
    // The unit runs up to the next digit or point, so "1h30m" gives unit "h" and leaves "30m" for
    // the next group.
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return PlainError("time: missing unit in duration " + quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto it = units().find(u);
    if (it == units().end()) {
      return PlainError("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    }
    uint64_t unit = it->second;
    if (v > kMaxNeg / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in floating point: "1.5s" has v 1, f 5 and scale 10, so 5*(1e9/10)
      // = 500000000 is added to 1000000000.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxNeg) return invalid(orig);
    }
    d += v;
    if (d > kMaxNeg) return invalid(orig);
  }
  if (neg) {
    // Negating in unsigned arithmetic lets d equal to 2^63 become the most negative int64 without
    // signed overflow.
    out = Duration(static_cast<int64_t>(0 - d));
    return {};
  }
  // Exactly 2^63 is valid only for a negative duration.
  if (d > kMaxNeg - 1) return invalid(orig);
  out = Duration(static_cast<int64_t>(d));
  return {};
}

std::string FormatDuration(Duration dur) {
  int64_t n = dur.count();
  bool neg = n < 0;
  // The magnitude is taken as uint64, so negating the most negative duration does not overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail = unit;
    u = fmtFrac(tail, u, prec);
    out = std::to_string(u) + tail;
  } else {
    // From one second up, fmtFrac keeps nanoseconds after the point and whole seconds are split:
    // 90 s gives "1m30s", and once a larger unit is present the smaller ones print even when zero,
    // as in "1h0m0s" for 3600 s.
    std::string tail = "s";
    u = fmtFrac(tail, u, 9);
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace kestrune
