// Byte classes and hex digits shared by the parser, the number reader and
// the string encoders.
#pragma once

namespace kestrune::json::detail {

inline constexpr char kHex[] = "0123456789abcdef";

inline bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace kestrune::json::detail
