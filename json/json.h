// JSON for the whole service, written and read with the rules of Go's
// encoding/json, because the platform's services and the relay's consumers
// compare our bytes and our error texts with theirs.
//
//   struct Table { std::string Id; std::string Title; };
//   KESTRUNE_JSON(Table, (Id, "id"), (Title, "title"))   // after the struct, same namespace
//
//   auto [text, err] = json::Marshal(table);           // {"id":"t1","title":"x"}
//   Error e = json::Unmarshal(text, table);
//
// Records: KESTRUNE_JSON(Type, (Field, "tag"), ...) lists the public fields
// in the order they are written. The tag is Go's json tag: "key",
// "key,omitempty" (left out when empty), ",omitempty" (the field's own name),
// or no tag at all, `(Field)`, which uses the field's name as key. A text
// field that holds a secret says so after its tag, `(Password, "password",
// json::Secret)`: JSON keeps it as it is, "%+v" (json/print.h) masks it.
// The same list serves reflection:
//   json::forEachField(obj, [](std::string_view key, auto& field) { ... });
// visits the fields in order with their keys (const obj gives const fields);
// the settings loader decodes records through it and json::PrintRecord
// prints them, so a settings record lists its fields once.
//
// Types and their JSON forms:
//   bool, integers, float/double       true, 12, 1.5 (floats like Go: shortest
//                                      form, exponent below 1e-6 and from 1e21)
//   std::string                        "text" (<, >, & as \u003c \u003e \u0026;
//                                      invalid UTF-8 as \ufffd)
//   std::vector<uint8_t>               base64 text (Go's []byte)
//   std::vector<T>                     [...]; never null: an empty vector is []
//   std::optional<std::vector<T>>      null when absent, [] when present and empty
//                                      (this is how Go's nil slice is spelled)
//   std::optional<T>, std::unique_ptr<T>, std::shared_ptr<T>
//                                      null when absent (Go's pointers)
//   std::map / std::unordered_map      object, keys sorted; keys text or integer
//   json::Value (nlohmann ordered_json) any value (Go's interface{}); objects are
//                                      written with sorted keys as Go does
//   kestrune::Error                    null for no error, {} otherwise
//   json::Number, json::RawMessage     Go's json.Number and json.RawMessage
//   a type with members                `MarshalResult MarshalJSON() const` and/or
//                                      `Error UnmarshalJSON(std::string_view)`
//                                      writes/reads itself.
//
// Decoding follows Go too: keys match record keys exactly first, then without
// regard to case; unknown keys are ignored; missing keys keep the destination's
// values; null leaves a value unchanged, empties optionals, pointers, vectors and
// maps; numbers landing in a json::Value become doubles (with UseNumber: their
// decimal text, as a JSON string); a value of the wrong kind is reported as
// "json: cannot unmarshal string into Go struct field ReceiveConfig.port of type int"
// while the rest of the input is still decoded (the first such error is returned).
//
// Behind this header: json/internal/ holds what the templates need (the record
// metadata the macro builds, the typed encoder and decoder, the parse tree),
// and the sources hold one job each: parse, decode, encode, number, base64,
// escape (AppendString) and record (tags and key look-up).
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "json/internal/record.h"

namespace kestrune::json {

// Go's interface{} as a JSON value.
using Value = nlohmann::ordered_json;

// Result of Marshal: `auto [data, err] = json::Marshal(v);`
struct [[nodiscard]] MarshalResult {
  std::string data;
  Error err;
};

// Go's json.Number: a number kept as its decimal text.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

// Go's json.RawMessage: JSON text taken and given unchanged (compacted when
// written). Empty data is written as null.
struct RawMessage {
  std::string data;
  bool operator==(const RawMessage&) const = default;
};

template <class T>
MarshalResult Marshal(const T& v);
template <class T>
[[nodiscard]] Error Unmarshal(std::string_view data, T& dest);

// Copies src into dst through JSON: Marshal(*src), then Unmarshal into *dst.
// A null pointer is an absent value ("dst cannot be nil", "src cannot be nil").
template <class D, class S>
[[nodiscard]] Error CopyByJson(D* dst, const S* src);

// A streaming decoder: each Decode reads the next JSON value from the stream
// and nothing after it.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(&in) {}
  // Numbers decoded into json::Value keep their decimal text (a JSON string
  // in the Value) instead of becoming doubles.
  void UseNumber() { useNumber_ = true; }
  // "EOF" when the stream holds no further value, "unexpected EOF" when it
  // ends inside one.
  template <class T>
  [[nodiscard]] Error Decode(T& dest);

 private:
  std::istream* in_;
  bool useNumber_ = false;
  Error err_;  // a syntax or end-of-stream error sticks, as in Go
  std::string buf_;
};

inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }

// How AppendString escapes. The defaults are encoding/json's, which Marshal
// uses; log/slog's JSON records, for one, keep "<", ">" and "&" and write
// backspace and form feed as \u0008 and \u000c.
struct StringEscapes {
  bool escapeHTML = true;              // "<", ">", "&" as \u003c, \u003e, \u0026
  bool namedBackspaceFormFeed = true;  // \b and \f rather than \u0008 and \u000c
};

// s as a JSON string, quotes included: quote, backslash and the other
// controls escaped (\n, \r, \t by name), each invalid UTF-8 byte as \ufffd,
// U+2028 and U+2029 escaped (JavaScript ends lines there).
void AppendString(std::string& out, std::string_view s, StringEscapes escapes = {});

}  // namespace kestrune::json

// The encoder and the decoder behind the templates below.
#include "json/internal/decode.h"
#include "json/internal/encode.h"

namespace kestrune::json {

// The fields of a record in declaration order with their JSON keys.
template <class T, class F>
void forEachField(T& obj, F&& f) {
  using R = std::remove_const_t<T>;
  const auto& info = detail::recordInfo<R>();
  size_t i = 0;
  std::apply(
      [&](const auto&... defs) { (f(std::string_view(info.meta[i++].key), obj.*(defs.ptr)), ...); },
      info.defs);
}

// Whether T was declared with KESTRUNE_JSON.
template <class T>
inline constexpr bool IsRecord = detail::Record<T>;

// The record's name as decoding errors print it.
template <class T>
std::string_view RecordName() {
  return detail::recordInfo<T>().typeName;
}

template <class T>
MarshalResult Marshal(const T& v) {
  detail::Encoder e;
  detail::encode(e, v);
  if (e.err) return {std::string(), e.err};
  return {std::move(e.out), Error()};
}

template <class T>
Error Unmarshal(std::string_view data, T& dest) {
  detail::Node root;
  if (Error e = detail::parseAll(data, root)) return e;
  detail::DecodeState st;
  st.src = data;
  detail::decode(st, root, dest);
  return st.err;
}

template <class T>
Error Decoder::Decode(T& dest) {
  if (err_) return err_;
  buf_.clear();
  detail::Node root;
  if (Error e = detail::parseStream(in_->rdbuf(), buf_, root)) {
    err_ = e;
    return e;
  }
  detail::DecodeState st;
  st.src = buf_;
  st.useNumber = useNumber_;
  detail::decode(st, root, dest);
  return st.err;
}

template <class D, class S>
Error CopyByJson(D* dst, const S* src) {
  if (dst == nullptr) return PlainError("dst cannot be nil");
  if (src == nullptr) return PlainError("src cannot be nil");
  auto [data, err] = Marshal(*src);
  if (err) return PlainError("unable to marshal src: " + err.Text());
  if (Error e = Unmarshal(data, *dst))
    return PlainError("unable to unmarshal into dst: " + e.Text());
  return Error();
}
template <class S>
[[nodiscard]] Error CopyByJson(std::nullptr_t, const S*) {
  return PlainError("dst cannot be nil");
}
template <class D>
[[nodiscard]] Error CopyByJson(D* dst, std::nullptr_t) {
  return PlainError(dst == nullptr ? "dst cannot be nil" : "src cannot be nil");
}
[[nodiscard]] inline Error CopyByJson(std::nullptr_t, std::nullptr_t) {
  return PlainError("dst cannot be nil");
}

}  // namespace kestrune::json

// ---------------------------------------------------------------------------
// KESTRUNE_JSON(Type, (Field, "tag"), (Field2), ...): see the top of the file.
// Expands to one inline function found by argument-dependent lookup, so it must
// stand in the namespace of Type.
#define KESTRUNE_JSON(Type, ...)                                                 \
  [[maybe_unused]] inline const auto& kestruneJsonRecord(const Type*) {          \
    static const auto info = ::kestrune::json::detail::makeRecord<Type>(         \
        #Type KESTRUNE_JSON_FOR_EACH_(KESTRUNE_JSON_FIELD_, Type, __VA_ARGS__)); \
    return info;                                                                 \
  }
