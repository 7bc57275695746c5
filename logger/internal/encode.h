// Text encodings of log records: the time stamps, JSON strings and the
// quoting rule of key=value text. They follow the forms that the service's
// operators and log collectors already parse (RFC 3339 times, JSON strings
// without HTML escaping, Go-style quoted literals).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::logger::internal {

using TimePoint = std::chrono::system_clock::time_point;

// Local time, RFC 3339 with nanoseconds, trailing zeros of the fraction
// dropped ("2024-03-05T08:09:10.12+08:00", "Z" for a zero offset).
void appendRFC3339Nano(std::string& out, TimePoint t);
// Local time, RFC 3339 with exactly three (truncated) millisecond digits.
void appendRFC3339Millis(std::string& out, TimePoint t);
// Local "2006/01/02 15:04:05" (the plain line logger's prefix).
void appendLogDate(std::string& out, TimePoint t);
// UTC "2006-01-02T15-04-05.000" (rotated log file names).
std::string backupTimestamp(TimePoint t);

// s as a JSON string, quotes included, as log/slog writes it: controls,
// quote and backslash escaped, invalid UTF-8 as \ufffd, U+2028 and U+2029
// escaped; "<", ">" and "&" are kept.
void appendJSONString(std::string& out, std::string_view s);
// Whether a text value must be written quoted: empty, or holding a blank,
// "=", a double quote, a control or any unprintable or invalid character.
bool needsQuoting(std::string_view s);
// s as it appears as a key or value in key=value text: as it is, or when it
// needs quoting as Go's strconv.Quote writes it.
void appendTextValue(std::string& out, std::string_view s);

}  // namespace kestrune::logger::internal
