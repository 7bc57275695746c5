/*
 * Decodes, encodes, classifies and quotes UTF-8 text. AppendQuote drives the rest. It decodes each
 * rune with DecodeRune and escapes invalid bytes. Runes that IsPrint finds in the range table are
 * written back through AppendRune. Every other rune becomes an escape. Quote wraps AppendQuote in
 * a fresh string.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kestrune {
namespace {

// A closed range: lo and hi are both included.
struct Range {
  char32_t lo, hi;
};
// The binary search in IsPrint needs these ranges to ascend by lo and not overlap.
constexpr Range kPrintable[] = {
#include "base/internal/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` nibbles, highest first, zero-padded; v=0x7 with digits 2 gives "07",
// and bits above them are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  // Width 0 marks the end of input, which tells it apart from a bad byte (width 1).
  if (i >= s.size()) {
    *width = 0;
    return kRuneError;
  }
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  *width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms; bytes 0x80 to 0xC1 and 0xF5 and above fall to
  // the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    // A second byte of at least 0xA0 after 0xE0 rejects overlong three-byte forms.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    // 0x90 after 0xF0 rejects overlong forms, and 0x8F after 0xF4 keeps the rune at or below
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  if (i + n > s.size()) return kRuneError;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = at(i + k);
    // Only the second byte has the narrowed range; for example C3 A9 gives r=0x03, then
    // (0x03<<6)|0x29 = 0xE9 with width 2.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return kRuneError;
    r = (r << 6) | (c & 0x3F);
  }
  *width = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  // ASCII fast path: the space is printable, but DEL and the control characters are not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range whose lo is above r; only the range just before it can hold r, and none
  // exists when r is below the first lo.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

void AppendQuote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // Only a bad byte gives kRuneError with width 1; a real U+FFFD in the input has width 3 and is
    // handled as a printable rune.
    if (r == kRuneError && w == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += w;
    // The quote and the backslash are printable, so they must be escaped before the IsPrint test.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // For example, 0x01 gives \x01 and DEL gives \x7f.
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the two quotes and the input; escapes may grow the string further.
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

}  // namespace kestrune
