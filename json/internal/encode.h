// The encoder behind Marshal: a typed walk of the value that appends its
// JSON text, with the untyped parts in json/encode.cpp, json/number.cpp and
// json/base64.cpp.
// Part of json/json.h, which includes it after its public declarations;
// not to be included on its own.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/internal/record.h"
#include "json/internal/types.h"

namespace kestrune::json::detail {

void appendBase64(std::string& out, const uint8_t* p, size_t n);
void appendFloat(std::string& out, double f, int bits, Error& err);
void appendValue(std::string& out, const Value& v, Error& err);
// Appends the output of a MarshalJSON method compacted, or sets err.
void appendMarshaled(std::string& out, std::string_view raw, std::string_view typeName, Error& err);
void appendNumber(std::string& out, const Number& n, Error& err);

// 24 bytes hold the decimal form of any 64-bit value; the longest, the minimum int64, is 20
// characters.
template <class T>
void appendInt(std::string& out, T v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// Holds the text built so far and the first error; after a failure every encode step returns at
// once, leaving out partial.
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

// Writes an object whose keys come out in the byte order of their text; integer keys are turned
// into decimal text first, and every key is quoted and escaped by AppendString.
template <class M>
void encodeMap(Encoder& e, const M& m) {
  using K = typename M::key_type;
  e.out += '{';
  // Matches only a std::map with the default comparator and allocator and std::string keys.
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
    // std::string's < compares bytes, and distinct keys give distinct texts, so no two items tie.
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
  // An earlier failure leaves err set, and this check makes the rest of the walk append nothing.
  if (e.err) return;
  // A MarshalJSON method wins over every rule below, even for a record or a container.
  if constexpr (HasMarshalJSON<T>) {
    MarshalResult r = v.MarshalJSON();
    if (r.err) {
      e.err = PlainError("json: error calling MarshalJSON for type " + goTypeName<T>() + ": " +
                         r.err.Text());
      return;
    }
    // The output is parsed and compacted before it is appended; invalid output sets err with this
    // type's Go name.
    appendMarshaled(e.out, r.data, goTypeName<T>(), e.err);
  } else if constexpr (std::is_same_v<T, bool>) {
    e.out += v ? "true" : "false";
  } else if constexpr (isInt<T>) {
    // One-byte integers are widened to int so they print as numbers: a uint8_t of 200 writes 200.
    if constexpr (sizeof(T) == 1) {
      appendInt(e.out, static_cast<int>(v));
    } else {
      appendInt(e.out, v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // bits picks the shortest float32 or float64 form, so 0.1f writes 0.1.
    appendFloat(e.out, static_cast<double>(v), std::is_same_v<T, float> ? 32 : 64, e.err);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(e.out, v);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    // A null C string writes "", not null.
    AppendString(e.out, v ? std::string_view(v) : std::string_view());
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    AppendString(e.out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, Number>) {
    appendNumber(e.out, v, e.err);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    // An empty RawMessage writes null; any other one is checked and compacted like MarshalJSON
    // output.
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
    // An empty optional or a null smart pointer writes null; otherwise the held value follows its
    // own rules.
    if (!v) {
      e.out += "null";
    } else {
      encode(e, *v);
    }
  } else if constexpr (Record<T>) {
    // Fields go in declaration order; i walks info.meta in step with the tuple of defs, since the
    // comma fold runs its lambdas left to right.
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
                // A field skipped by omitempty, or any field after an error, writes neither a key
                // nor a comma, so first stays true until a field is actually written.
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
    // sizeof(T) == 0 is always false but depends on T, so compilation stops only for a type that
    // reaches this branch.
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with KESTRUNE_JSON");
  }
}

}  // namespace kestrune::json::detail
