// JSON strings, with encoding/json's escapes or log/slog's.
#include "base/text.h"
#include "json/internal/chars.h"
#include "json/json.h"

namespace kestrune::json {

void AppendString(std::string& out, std::string_view s, StringEscapes escapes) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escapes.escapeHTML)) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
        case '\f':
          if (escapes.namedBackspaceFormFeed) {
            out += b == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          out += "\\u00";
          out += detail::kHex[b >> 4];
          out += detail::kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    // Only a one-byte kRuneError result is replaced, one byte at a time; a longer result is copied
    // as it is.
    if (r == kRuneError && n == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two are escaped whatever the escapes ask for.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

}  // namespace kestrune::json
