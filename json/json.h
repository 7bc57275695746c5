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
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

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

// Marks a record field as a secret: KESTRUNE_JSON(T, (Password, "password", json::Secret)).
struct SecretField {};
inline constexpr SecretField Secret{};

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

// ---------------------------------------------------------------------------
// Implementation details shared by the templates below.
namespace detail {

// Parsed JSON text: the tree the typed decoders walk.
struct Node {
  enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;               // String: unescaped; Number: the literal
  std::vector<Node> children;     // Array elements; Object values
  std::vector<std::string> keys;  // Object keys, same order as children
  size_t begin = 0, end = 0;      // the value's bytes in the source

  Node() = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  // Takes the tree apart without recursion: input may nest 10,000 deep.
  ~Node();
};

// Parses one complete JSON text (trailing blanks allowed).
Error parseAll(std::string_view data, Node& out);
// Parses the next value from a stream; `buf` receives the bytes read.
Error parseStream(std::streambuf* sb, std::string& buf, Node& out);
// Whether s is exactly one JSON number literal.
bool isValidNumber(std::string_view s);

void appendBase64(std::string& out, const uint8_t* p, size_t n);
void appendFloat(std::string& out, double f, int bits, Error& err);
void appendValue(std::string& out, const Value& v, Error& err);
// Appends the output of a MarshalJSON method compacted, or sets err.
void appendMarshaled(std::string& out, std::string_view raw, std::string_view typeName, Error& err);
void appendNumber(std::string& out, const Number& n, Error& err);

template <class T>
void appendInt(std::string& out, T v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// Go's record field metadata, from the tag, and the field's own name.
struct FieldMeta {
  std::string key;
  bool omitEmpty = false;
  std::string_view name;  // the C++ field's name, which "%+v" prints
  bool secret = false;    // "%+v" prints it masked
};
FieldMeta parseTag(std::string_view fieldName, const char* tag);
std::string_view lastName(std::string_view qualified);
// The unqualified C++ name of a type without a Go counterpart.
std::string typeName(const std::type_info& t);

template <class T, class M>
struct FieldDef {
  M T::*ptr;
  const char* name;
  const char* tag;
  bool secret = false;
};

template <class T, class M>
constexpr FieldDef<T, M> field(M T::*p, const char* name, const char* tag = nullptr) {
  return {p, name, tag};
}

template <class T, class M>
constexpr FieldDef<T, M> field(M T::*p, const char* name, const char* tag, SecretField) {
  static_assert(std::is_same_v<M, std::string>, "a secret is a text field");
  return {p, name, tag, true};
}

template <class T, class M>
FieldMeta fieldMeta(const FieldDef<T, M>& def) {
  FieldMeta m = parseTag(def.name, def.tag);
  m.secret = def.secret;
  return m;
}

template <class T, class... M>
struct RecordInfo {
  std::string_view typeName;
  std::tuple<FieldDef<T, M>...> defs;
  std::array<FieldMeta, sizeof...(M)> meta;
};

template <class T, class... M>
RecordInfo<T, M...> makeRecord(std::string_view typeName, FieldDef<T, M>... defs) {
  return {lastName(typeName), {defs...}, {fieldMeta(defs)...}};
}

// Index of the field a key names: exact match first, then ASCII case-folded.
int findField(const FieldMeta* meta, size_t n, std::string_view key);

template <class T>
concept Record = requires(const T* p) {
  kestruneJsonRecord(p);
};

template <class T>
const auto& recordInfo() {
  return kestruneJsonRecord(static_cast<const T*>(nullptr));
}

template <class T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<MarshalResult>;
};
template <class T>
concept HasUnmarshalJSON = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<Error>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPtr : std::false_type {};
template <class T>
struct IsPtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
inline constexpr bool isDynamic = nlohmann::detail::is_basic_json<T>::value;
template <class T>
inline constexpr bool isBytes = std::is_same_v<T, std::vector<uint8_t>>;

template <class T>
inline constexpr bool isInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Go's name of the type T stands for, as decoding errors print it.
template <class T>
std::string goTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (isInt<T>) {
    std::string n = std::is_signed_v<T> ? "int" : "uint";
    if constexpr (sizeof(T) == 1) return n + "8";
    if constexpr (sizeof(T) == 2) return n + "16";
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>) return n;
    if constexpr (sizeof(T) == 4) return n + "32";
    return n + "64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "json.Number";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, Error>) {
    return "error";
  } else if constexpr (isDynamic<T>) {
    return "interface {}";
  } else if constexpr (isBytes<T>) {
    return "[]uint8";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + goTypeName<typename T::key_type>() + "]" +
           goTypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return goTypeName<typename T::value_type>();
  } else if constexpr (IsPtr<T>::value) {
    return goTypeName<std::remove_cv_t<typename T::element_type>>();
  } else if constexpr (Record<T>) {
    return std::string(recordInfo<T>().typeName);
  } else {
    return typeName(typeid(T));
  }
}
// Go's isEmptyValue, for omitempty.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value || IsMap<typename T::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (IsPtr<T>::value) {
    return !v;
  } else if constexpr (isDynamic<T>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, Error>) {
    return !v;
  } else if constexpr (std::is_same_v<T, Number>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.data.empty();
  } else if constexpr (!Record<T> && requires {
                         { v.empty() } -> std::convertible_to<bool>;
                       }) {
    // A list or map type of one's own (Go's named slice or map type with
    // methods, such as its own MarshalJSON) is empty as its contents are.
    return v.empty();
  } else {
    return false;
  }
}

struct Encoder {
  std::string out;
  Error err;
};

template <class T>
void encode(Encoder& e, const T& v);

template <class T>
void appendKey(std::string& out, const T& k) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, k);
  } else {
    static_assert(isInt<T>, "map keys must be text or integers");
    out += '"';
    appendInt(out, k);
    out += '"';
  }
}

template <class M>
void encodeMap(Encoder& e, const M& m) {
  using K = typename M::key_type;
  e.out += '{';
  if constexpr (std::is_same_v<M, std::map<std::string, typename M::mapped_type>>) {
    // Already in byte order.
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) e.out += ',';
      first = false;
      AppendString(e.out, k);
      e.out += ':';
      encode(e, v);
      if (e.err) return;
    }
  } else {
    // Go sorts by the key's text (so integer keys sort as text: "1" "10" "2").
    std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) {
      std::string ks;
      if constexpr (std::is_same_v<K, std::string>) {
        ks = k;
      } else {
        appendInt(ks, k);
      }
      items.emplace_back(std::move(ks), &v);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, v] : items) {
      if (!first) e.out += ',';
      first = false;
      AppendString(e.out, k);
      e.out += ':';
      encode(e, *v);
      if (e.err) return;
    }
  }
  e.out += '}';
}

template <class T>
void encode(Encoder& e, const T& v) {
  if (e.err) return;
  if constexpr (HasMarshalJSON<T>) {
    MarshalResult r = v.MarshalJSON();
    if (r.err) {
      e.err = PlainError("json: error calling MarshalJSON for type " + goTypeName<T>() + ": " +
                         r.err.Text());
      return;
    }
    appendMarshaled(e.out, r.data, goTypeName<T>(), e.err);
  } else if constexpr (std::is_same_v<T, bool>) {
    e.out += v ? "true" : "false";
  } else if constexpr (isInt<T>) {
    if constexpr (sizeof(T) == 1) {
      appendInt(e.out, static_cast<int>(v));
    } else {
      appendInt(e.out, v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    appendFloat(e.out, static_cast<double>(v), std::is_same_v<T, float> ? 32 : 64, e.err);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(e.out, v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    AppendString(e.out, v ? std::string_view(v) : std::string_view());
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    AppendString(e.out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, Number>) {
    appendNumber(e.out, v, e.err);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.data.empty()) {
      e.out += "null";
    } else {
      appendMarshaled(e.out, v.data, "json.RawMessage", e.err);
    }
  } else if constexpr (std::is_same_v<T, Error>) {
    // Go's error values carry no exported fields.
    e.out += v ? "{}" : "null";
  } else if constexpr (isDynamic<T>) {
    if constexpr (std::is_same_v<T, Value>) {
      appendValue(e.out, v, e.err);
    } else {
      appendValue(e.out, Value(v), e.err);
    }
  } else if constexpr (isBytes<T>) {
    e.out += '"';
    appendBase64(e.out, v.data(), v.size());
    e.out += '"';
  } else if constexpr (IsVector<T>::value) {
    e.out += '[';
    bool first = true;
    for (const typename T::value_type& x : v) {
      if (!first) e.out += ',';
      first = false;
      encode(e, x);
      if (e.err) return;
    }
    e.out += ']';
  } else if constexpr (IsMap<T>::value) {
    encodeMap(e, v);
  } else if constexpr (IsOptional<T>::value || IsPtr<T>::value) {
    if (!v) {
      e.out += "null";
    } else {
      encode(e, *v);
    }
  } else if constexpr (Record<T>) {
    const auto& info = recordInfo<T>();
    e.out += '{';
    bool first = true;
    size_t i = 0;
    std::apply(
        [&](const auto&... defs) {
          (
              [&](const auto& def) {
                const FieldMeta& m = info.meta[i++];
                const auto& fv = v.*(def.ptr);
                if (e.err || (m.omitEmpty && isEmpty(fv))) return;
                if (!first) e.out += ',';
                first = false;
                AppendString(e.out, m.key);
                e.out += ':';
                encode(e, fv);
              }(defs),
              ...);
        },
        info.defs);
    e.out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with KESTRUNE_JSON");
  }
}

// Decoding.
struct DecodeState {
  std::string_view src;
  bool useNumber = false;
  Error err;                    // the first error kept while decoding goes on
  std::string_view structName;  // innermost record holding the current field
  std::vector<std::string_view> fieldStack;

  void save(Error e) {
    if (!err) err = std::move(e);
  }
  void typeError(std::string_view value, const std::string& type);
  std::string_view raw(const Node& n) const { return src.substr(n.begin, n.end - n.begin); }
};

const char* kindName(const Node& n);  // "string", "number", "bool", "array", "object"
Value toValue(DecodeState& st, const Node& n);
bool decodeBase64(DecodeState& st, std::string_view s, std::vector<uint8_t>& out);
// Go's ParseFloat rules: false when the literal is out of range.
bool parseFloat(std::string_view lit, double& out);
bool parseFloat32(std::string_view lit, float& out);

template <class I>
bool parseInt(std::string_view s, I& out) {
  using W = std::conditional_t<std::is_signed_v<I>, int64_t, uint64_t>;
  W w{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), w);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (w < static_cast<W>(std::numeric_limits<I>::min()) ||
      w > static_cast<W>(std::numeric_limits<I>::max())) {
    return false;
  }
  out = static_cast<I>(w);
  return true;
}

template <class T>
void decode(DecodeState& st, const Node& n, T& v);

template <class T, class Info, size_t... I>
void decodeFieldAt(DecodeState& st, const Node& n, T& v, const Info& info, size_t idx,
                   std::index_sequence<I...>) {
  ((idx == I ? decode(st, n, v.*(std::get<I>(info.defs).ptr)) : void()), ...);
}

template <class T>
void decode(DecodeState& st, const Node& n, T& v) {
  using K = Node::Kind;
  if constexpr (HasUnmarshalJSON<T>) {
    Error e = v.UnmarshalJSON(st.raw(n));
    if (e) st.save(e);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v.data = std::string(st.raw(n));
  } else if constexpr (isDynamic<T>) {
    v = toValue(st, n);
  } else if constexpr (IsOptional<T>::value) {
    if (n.kind == K::Null) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    decode(st, n, *v);
  } else if constexpr (IsPtr<T>::value) {
    using E = typename T::element_type;
    if (n.kind == K::Null) {
      v.reset();
      return;
    }
    if (!v) {
      if constexpr (std::is_same_v<T, std::unique_ptr<E>>) {
        v = std::make_unique<E>();
      } else {
        v = std::make_shared<E>();
      }
    }
    decode(st, n, *v);
  } else if (n.kind == K::Null) {
    // Go: null empties slices, maps and interfaces and leaves the rest alone.
    if constexpr (IsVector<T>::value || IsMap<T>::value) {
      v.clear();
    } else if constexpr (std::is_same_v<T, Error>) {
      v = Error();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind == K::True || n.kind == K::False) {
      v = n.kind == K::True;
    } else {
      st.typeError(kindName(n), goTypeName<T>());
    }
  } else if constexpr (isInt<T>) {
    if (n.kind != K::Number) {
      st.typeError(kindName(n), goTypeName<T>());
    } else if (!parseInt(n.text, v)) {
      st.typeError("number " + n.text, goTypeName<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind != K::Number) {
      st.typeError(kindName(n), goTypeName<T>());
      return;
    }
    bool ok;
    if constexpr (std::is_same_v<T, float>) {
      ok = parseFloat32(n.text, v);
    } else {
      double d = 0;
      ok = parseFloat(n.text, d);
      if (ok) v = static_cast<T>(d);
    }
    if (!ok) st.typeError("number " + n.text, goTypeName<T>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind == K::String) {
      v = n.text;
    } else {
      st.typeError(kindName(n), goTypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, Number>) {
    if (n.kind == K::Number) {
      v.text = n.text;
    } else if (n.kind == K::String && isValidNumber(n.text)) {
      v.text = n.text;
    } else if (n.kind == K::String) {
      st.save(PlainError("json: invalid number literal, trying to unmarshal " +
                         std::string(st.raw(n)) + " into Number"));
    } else {
      st.typeError(kindName(n), goTypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, Error>) {
    st.typeError(kindName(n), goTypeName<T>());
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (isBytes<T>) {
      if (n.kind == K::String) {
        std::vector<uint8_t> out;
        if (decodeBase64(st, n.text, out)) v = std::move(out);
        return;
      }
    }
    if (n.kind != K::Array) {
      st.typeError(kindName(n), goTypeName<T>());
      return;
    }
    // Go decodes into the elements already there and drops the rest.
    size_t count = n.children.size();
    if (v.size() > count) v.resize(count);
    for (size_t i = 0; i < count; ++i) {
      if (i >= v.size()) v.emplace_back();
      if constexpr (std::is_same_v<E, bool>) {
        bool b = v[i];
        decode(st, n.children[i], b);
        v[i] = b;
      } else {
        decode(st, n.children[i], v[i]);
      }
    }
  } else if constexpr (IsMap<T>::value) {
    using MK = typename T::key_type;
    using MV = typename T::mapped_type;
    if (n.kind != K::Object) {
      st.typeError(kindName(n), goTypeName<T>());
      return;
    }
    for (size_t i = 0; i < n.keys.size(); ++i) {
      MK key{};
      if constexpr (std::is_same_v<MK, std::string>) {
        key = n.keys[i];
      } else {
        static_assert(isInt<MK>, "map keys must be text or integers");
        if (!parseInt(n.keys[i], key)) {
          st.typeError("number " + n.keys[i], goTypeName<MK>());
          continue;
        }
      }
      MV val{};
      decode(st, n.children[i], val);
      v[std::move(key)] = std::move(val);
    }
  } else if constexpr (Record<T>) {
    if (n.kind != K::Object) {
      st.typeError(kindName(n), goTypeName<T>());
      return;
    }
    const auto& info = recordInfo<T>();
    constexpr size_t nf = std::tuple_size_v<std::decay_t<decltype(info.defs)>>;
    for (size_t i = 0; i < n.keys.size(); ++i) {
      int idx = findField(info.meta.data(), nf, n.keys[i]);
      if (idx < 0) continue;
      std::string_view savedStruct = st.structName;
      size_t depth = st.fieldStack.size();
      st.structName = info.typeName;
      st.fieldStack.push_back(info.meta[static_cast<size_t>(idx)].key);
      decodeFieldAt(st, n.children[i], v, info, static_cast<size_t>(idx),
                    std::make_index_sequence<nf>{});
      st.fieldStack.resize(depth);
      st.structName = savedStruct;
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with KESTRUNE_JSON");
  }
}

}  // namespace detail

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

namespace detail {
// forEachField with each field's metadata: f(const FieldMeta&, field).
template <class T, class F>
void forEachFieldMeta(T& obj, F&& f) {
  const auto& info = recordInfo<std::remove_const_t<T>>();
  size_t i = 0;
  std::apply([&](const auto&... defs) { (f(info.meta[i++], obj.*(defs.ptr)), ...); }, info.defs);
}
}  // namespace detail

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

#define KESTRUNE_JSON_FIELD_(Type, tuple) \
  KESTRUNE_JSON_CALL_(KESTRUNE_JSON_FIELD_I_, Type, KESTRUNE_JSON_STRIP_ tuple)
#define KESTRUNE_JSON_FIELD_I_(Type, f, ...) \
  , ::kestrune::json::detail::field(&Type::f, #f __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUNE_JSON_STRIP_(...) __VA_ARGS__
#define KESTRUNE_JSON_CALL_(m, ...) m(__VA_ARGS__)

#define KESTRUNE_JSON_PARENS_ ()
// Each level rescans four times the one below: up to 256 fields per record.
#define KESTRUNE_JSON_EXPAND_(...) \
  KESTRUNE_JSON_EXPAND4_(          \
      KESTRUNE_JSON_EXPAND4_(KESTRUNE_JSON_EXPAND4_(KESTRUNE_JSON_EXPAND4_(__VA_ARGS__))))
#define KESTRUNE_JSON_EXPAND4_(...) \
  KESTRUNE_JSON_EXPAND3_(           \
      KESTRUNE_JSON_EXPAND3_(KESTRUNE_JSON_EXPAND3_(KESTRUNE_JSON_EXPAND3_(__VA_ARGS__))))
#define KESTRUNE_JSON_EXPAND3_(...) \
  KESTRUNE_JSON_EXPAND2_(           \
      KESTRUNE_JSON_EXPAND2_(KESTRUNE_JSON_EXPAND2_(KESTRUNE_JSON_EXPAND2_(__VA_ARGS__))))
#define KESTRUNE_JSON_EXPAND2_(...) \
  KESTRUNE_JSON_EXPAND1_(           \
      KESTRUNE_JSON_EXPAND1_(KESTRUNE_JSON_EXPAND1_(KESTRUNE_JSON_EXPAND1_(__VA_ARGS__))))
#define KESTRUNE_JSON_EXPAND1_(...) __VA_ARGS__
#define KESTRUNE_JSON_FOR_EACH_(m, d, ...) \
  __VA_OPT__(KESTRUNE_JSON_EXPAND_(KESTRUNE_JSON_FE_(m, d, __VA_ARGS__)))
#define KESTRUNE_JSON_FE_(m, d, a, ...) \
  m(d, a) __VA_OPT__(KESTRUNE_JSON_FE_AGAIN_ KESTRUNE_JSON_PARENS_(m, d, __VA_ARGS__))
#define KESTRUNE_JSON_FE_AGAIN_() KESTRUNE_JSON_FE_
