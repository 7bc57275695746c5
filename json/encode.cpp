// The encoder's untyped parts: json::Value, MarshalJSON output, json::Number.
#include <algorithm>

#include "json/internal/chars.h"
#include "json/json.h"

namespace kestrune::json::detail {

// Does nothing once err is set and stops after the first element that sets it, leaving the output
// unclosed.
void appendValue(std::string& out, const Value& v, Error& err) {
  if (err) return;
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      appendInt(out, v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      appendInt(out, v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      appendFloat(out, v.get<double>(), 64, err);
      break;
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    // Binary values are written as a base64 string, the form used for bytes.
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      out += '"';
      appendBase64(out, b.data(), b.size());
      out += '"';
      break;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e, err);
        if (err) return;
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      // An untyped object is Go's map[string]interface{}: keys in sorted order.
      std::vector<std::pair<const std::string*, const Value*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      // Compares whole std::string keys, so the order is by bytes.
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) out += ',';
        first = false;
        AppendString(out, *k);
        out += ':';
        appendValue(out, *e, err);
        if (err) return;
      }
      out += '}';
      break;
    }
  }
}

// Nothing is appended unless raw parses as one JSON value; then it is copied with whitespace
// outside strings dropped.
void appendMarshaled(std::string& out, std::string_view raw, std::string_view typeName,
                     Error& err) {
  Node check;
  if (Error e = parseAll(raw, check)) {
    err = PlainError("json: error calling MarshalJSON for type " + std::string(typeName) + ": " +
                     e.Text());
    return;
  }
  // Compact, with the same HTML-safe escapes as our own strings.
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (isSpace(static_cast<uint8_t>(c))) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    // The escaped character is copied as it is, so an escaped quote does not end the string; the
    // parse check ensures one follows.
    if (c == '\\') {
      out += c;
      out += raw[++i];
      continue;
    }
    if (c == '"') inString = false;
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<uint8_t>(c) >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
        (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
}

void appendNumber(std::string& out, const Number& n, Error& err) {
  // An empty Number is written as 0; any other text must be a valid literal, or err is set and
  // nothing is written.
  std::string_view t = n.text.empty() ? std::string_view("0") : std::string_view(n.text);
  if (!isValidNumber(t)) {
    err = PlainError("json: invalid number literal \"" + n.text + "\"");
    return;
  }
  out += t;
}

}  // namespace kestrune::json::detail
