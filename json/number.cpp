// Numbers as Go writes and reads them.
#include <charconv>
#include <cmath>

#include "json/internal/chars.h"
#include "json/json.h"

namespace kestrune::json::detail {
namespace {

// Decimal exponent of the first significant digit of a valid literal; used to
// tell overflow from underflow when the conversion is out of range.
bool literalIsHuge(std::string_view lit) {
  // Finds where the first significant digit sits relative to the decimal point and reports whether
  // that position is above zero, which separates overflow from underflow once the conversion has
  // reported the value out of range. For example, "12e400" gives 2 + 400 = 402, so it is huge,
  // while "0.0001e-400" gives -400 - 3 = -403, so it is tiny.
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long intDigits = 0;
  long leadingFracZeros = 0;
  bool sigInInt = false;
  for (; i < lit.size() && isDigit(lit[i]); ++i) {
    if (lit[i] != '0' || sigInInt) {
      sigInInt = true;
      ++intDigits;
    }
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    // Zeros after the point are counted only when the integer part had no significant digit.
    for (; i < lit.size() && lit[i] == '0' && !sigInInt; ++i) ++leadingFracZeros;
    while (i < lit.size() && isDigit(lit[i])) ++i;
  }
  long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // The exponent stops growing at a billion, so a very long exponent cannot overflow long. Its
      // sign is still applied.
      if (exp < 1000000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  long magnitude = sigInInt ? intDigits + exp : exp - leadingFracZeros;
  return magnitude > 0;
}

}  // namespace

// NaN and infinities set err and append nothing. Any other value is written in the shortest text
// that reads back exactly. Scientific form is used for magnitudes below 1e-6 or at least 1e21, and
// zero is always fixed.
void appendFloat(std::string& out, double f, int bits, Error& err) {
  if (std::isnan(f) || std::isinf(f)) {
    err = PlainError(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN"
                                                                 : f > 0       ? "+Inf"
                                                                               : "-Inf"));
    return;
  }
  double a = std::fabs(f);
  bool exp = false;
  if (a != 0) {
    if (bits == 64) {
      exp = a < 1e-6 || a >= 1e21;
    } else {
      // For 32-bit values the limits are compared in float, so a double that rounds to 1e21f is
      // already written in scientific form.
      float fa = static_cast<float>(a);
      exp = fa < 1e-6f || fa >= 1e21f;
    }
  }
  char buf[400];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), fmt)
                               : std::to_chars(buf, buf + sizeof buf, f, fmt);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Go writes e-7, not e-07.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

// An overflowing literal fails. An underflowing one becomes a zero with the literal's sign. Text
// left over after the number also fails, and out is written only on success.
bool parseFloat(std::string_view lit, double& out) {
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (literalIsHuge(lit)) return false;
    out = (!lit.empty() && lit[0] == '-') ? -0.0 : 0.0;
    return true;
  }
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return false;
  out = d;
  return true;
}

bool parseFloat32(std::string_view lit, float& out) {
  float f = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    if (literalIsHuge(lit)) return false;
    out = (!lit.empty() && lit[0] == '-') ? -0.0f : 0.0f;
    return true;
  }
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return false;
  out = f;
  return true;
}

}  // namespace kestrune::json::detail
