/*
 * Turns time points into the date-time texts of log records, and writes string values as JSON or
 * as key=value text. breakDown splits a time into calendar fields, nanoseconds within the second
 * and, for local time, the UTC offset. Each time appender then combines appendDateTime with its
 * own fraction and, except for the log date and the backup stamp, appendOffset. String values go
 * to json::AppendString or, when needsQuoting says so, to AppendQuote.
 */
#include "logger/internal/encode.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "json/json.h"

namespace kestrune::logger::internal {
namespace {

struct Broken {
  std::tm tm{};
  long offset = 0;    // seconds east of UTC
  int64_t nanos = 0;  // fraction of the second
};

Broken breakDown(TimePoint t, bool local) {
  using namespace std::chrono;
  // floor rounds toward the past, so times before the epoch still get a nonnegative fraction:
  // -0.5s gives second -1 and 500000000 nanoseconds.
  auto secs = floor<seconds>(t);
  Broken b;
  b.nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (local) {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  } else {
    // For UTC the offset stays 0, which appendOffset writes as "Z".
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
  // Seconds of the offset are dropped, so -19800 gives -330 minutes and is written "-05:30".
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

}  // namespace

void appendRFC3339Nano(std::string& out, TimePoint t) {
  Broken b = breakDown(t, true);
  appendDateTime(out, b.tm, '-', 'T', ':');
  if (b.nanos != 0) {
    char frac[16];
    // All nine digits are written, then trailing zeros are trimmed: 120000000 gives ".12". The
    // nonzero fraction keeps the trimming from reaching the dot.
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
  // The milliseconds are truncated, not rounded, so 999999999 nanoseconds gives ".999".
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
  // The time uses hyphens instead of colons and carries no offset, since the time is UTC.
  appendDateTime(out, b.tm, '-', 'T', '-');
  out += '.';
  appendNum(out, static_cast<long>(b.nanos / 1000000), 3);
  return out;
}

void appendJSONString(std::string& out, std::string_view s) {
  json::AppendString(out, s, {.escapeHTML = false, .namedBackspaceFormFeed = false});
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
    char32_t r = DecodeRune(s, i, &w);
    // A decode error or an unprintable rune forces quoting.
    if (r == kRuneError || !IsPrint(r)) return true;
    i += w;
  }
  return false;
}

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    AppendQuote(out, s);
  } else {
    out.append(s);
  }
}

}  // namespace kestrune::logger::internal
