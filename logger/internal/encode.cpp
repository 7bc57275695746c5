#include "logger/internal/encode.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace kestrune::logger::internal {
namespace {

struct Range {
  char32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "logger/internal/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

struct Broken {
  std::tm tm{};
  long offset = 0;    // seconds east of UTC
  int64_t nanos = 0;  // fraction of the second
};

Broken breakDown(TimePoint t, bool local) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  Broken b;
  b.nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (local) {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &b.tm);
  }
  return b;
}

void appendNum(std::string& out, long v, int digits) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", digits, v);
  out.append(buf, static_cast<size_t>(n));
}

void appendDateTime(std::string& out, const std::tm& tm, char dateSep, char mid, char timeSep) {
  appendNum(out, tm.tm_year + 1900L, 4);
  out += dateSep;
  appendNum(out, tm.tm_mon + 1, 2);
  out += dateSep;
  appendNum(out, tm.tm_mday, 2);
  out += mid;
  appendNum(out, tm.tm_hour, 2);
  out += timeSep;
  appendNum(out, tm.tm_min, 2);
  out += timeSep;
  appendNum(out, tm.tm_sec, 2);
}

void appendOffset(std::string& out, long offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  long minutes = offset / 60;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  appendNum(out, minutes / 60, 2);
  out += ':';
  appendNum(out, minutes % 60, 2);
}

void appendRuneBytes(std::string& out, char32_t r) {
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

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void appendRFC3339Nano(std::string& out, TimePoint t) {
  Broken b = breakDown(t, true);
  appendDateTime(out, b.tm, '-', 'T', ':');
  if (b.nanos != 0) {
    char frac[16];
    int n = std::snprintf(frac, sizeof frac, ".%09ld", static_cast<long>(b.nanos));
    while (n > 1 && frac[n - 1] == '0') --n;
    out.append(frac, static_cast<size_t>(n));
  }
  appendOffset(out, b.offset);
}

void appendRFC3339Millis(std::string& out, TimePoint t) {
  Broken b = breakDown(t, true);
  appendDateTime(out, b.tm, '-', 'T', ':');
  out += '.';
  appendNum(out, static_cast<long>(b.nanos / 1000000), 3);
  appendOffset(out, b.offset);
}

void appendLogDate(std::string& out, TimePoint t) {
  Broken b = breakDown(t, true);
  appendDateTime(out, b.tm, '/', ' ', ':');
}

std::string backupTimestamp(TimePoint t) {
  Broken b = breakDown(t, false);
  std::string out;
  appendDateTime(out, b.tm, '-', 'T', '-');
  out += '.';
  appendNum(out, static_cast<long>(b.nanos / 1000000), 3);
  return out;
}

char32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  *width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  *width = n;
  return r;
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

void appendJSONString(std::string& out, std::string_view s) {
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      flush(i);
      out += '\\';
      switch (b) {
        case '\\':
        case '"':
          out += static_cast<char>(b);
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          appendHex(out, b, 2);
      }
      start = ++i;
      continue;
    }
    size_t w;
    char32_t r = decodeRune(s, i, &w);
    if (r == 0xFFFD && w == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += "\\u202";
      out += kHex[r & 0xF];
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  flush(s.size());
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t w;
    char32_t r = decodeRune(s, i, &w);
    if (r == 0xFFFD || !isPrint(r)) return true;
    i += w;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decodeRune(s, i, &w);
    if (r == 0xFFFD && w == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    i += w;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      appendRuneBytes(out, r);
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

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

}  // namespace kestrune::logger::internal
