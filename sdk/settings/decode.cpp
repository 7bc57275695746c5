/*
 * Text helpers for settings decoding: an integer parser with Go's base-0 prefixes and overflow
 * checks, Go's bool spellings, duration text in which a bare integer counts nanoseconds, and the
 * combined message listing every failed field.
 */
#include "sdk/settings/decode.h"

#include <algorithm>

#include "base/duration.h"

namespace kestrune::settings::detail {

bool parseInteger(std::string_view s, bool& negative, uint64_t& magnitude) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16;
    else if (p == 'o' || p == 'O')
      base = 8;
    else if (p == 'b' || p == 'B')
      base = 2;
    if (base != 10) {
      s.remove_prefix(2);
    } else {
      // For example, "017" reads as 15 and "09" fails. A lone "0" is shorter than two characters,
      // so it stays decimal zero.
      base = 8;  // a leading zero means octal
      s.remove_prefix(1);
    }
  }
  // A sign or prefix with no digits after it, such as "-" or "0x", is rejected here.
  if (s.empty()) return false;
  uint64_t x = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    // Checks before multiplying that x*base+d still fits in 64 bits. In base 10, any x above
    // (UINT64_MAX-d)/10 would overflow.
    if (x > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return false;
    x = x * uint64_t(base) + uint64_t(d);
  }
  magnitude = x;
  return true;
}

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

Error parseDurationText(std::string_view text, Duration& out) {
  bool neg = false;
  uint64_t mag = 0;
  // Only text made of signs and digits takes this branch. parseInteger screens it first, then the
  // digits are read again in decimal, so "010" is 10 ns rather than octal 8.
  if (!text.empty() && text.find_first_not_of("+-0123456789") == std::string_view::npos &&
      parseInteger(text, neg, mag)) {
    // A bare number counts nanoseconds (leading zeros stay decimal here).
    std::string_view digits = text;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    uint64_t x = 0;
    for (char c : digits) {
      // Caps the magnitude at INT64_MAX, so negating it on the next step cannot overflow.
      if (c < '0' || c > '9' || x > (uint64_t(INT64_MAX) - uint64_t(c - '0')) / 10) {
        return PlainError("time: invalid duration \"" + std::string(text) + "\"");
      }
      x = x * 10 + uint64_t(c - '0');
    }
    out = Duration(neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x));
    return {};
  }
  return ParseDuration(text, out);
}

Error decodeError(std::vector<std::string> errs) {
  // Sorting makes the message independent of the order in which fields were visited.
  std::sort(errs.begin(), errs.end());
  std::string text = std::to_string(errs.size()) + " error(s) decoding:\n";
  for (const auto& e : errs) text += "\n* " + e;
  return PlainError(std::move(text));
}

}  // namespace kestrune::settings::detail
