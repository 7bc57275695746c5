// The decoder behind Unmarshal and Decoder: a typed walk of the parsed tree
// that fills the destination and keeps Go's first error, with the untyped
// parts in json/decode.cpp, json/number.cpp and json/base64.cpp.
// Part of json/json.h, which includes it after its public declarations;
// not to be included on its own.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/internal/node.h"
#include "json/internal/record.h"
#include "json/internal/types.h"

namespace kestrune::json::detail {

// Shared by every decode call of one document: the source text, the flag that keeps numbers as
// text, the first error and the field path used in type errors.
struct DecodeState {
  std::string_view src;
  bool useNumber = false;
  Error err;                    // the first error kept while decoding goes on
  std::string_view structName;  // innermost record holding the current field
  // Pushed and popped by the Record branch of decode; typeError joins the entries with dots after
  // structName.
  std::vector<std::string_view> fieldStack;

  void save(Error e) {
    if (!err) err = std::move(e);
  }
  void typeError(std::string_view value, const std::string& type);
  // begin and end are offsets into src, so src must outlive the tree.
  std::string_view raw(const Node& n) const { return src.substr(n.begin, n.end - n.begin); }
};

const char* kindName(const Node& n);  // "string", "number", "bool", "array", "object"
Value toValue(DecodeState& st, const Node& n);
bool decodeBase64(DecodeState& st, std::string_view s, std::vector<uint8_t>& out);
// Go's ParseFloat rules: false when the literal is out of range.
bool parseFloat(std::string_view lit, double& out);
bool parseFloat32(std::string_view lit, float& out);

// Parses the whole text as int64 or uint64, then checks the range of I. "300" into int8 parses but
// exceeds 127; "-1" into an unsigned type fails in from_chars; fractions, exponents and trailing
// bytes leave r.ptr short and fail.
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

// The order of branches matters: custom UnmarshalJSON, raw messages, dynamic values, optionals and
// pointers see null themselves; other types meet the null branch before their own.
template <class T>
void decode(DecodeState& st, const Node& n, T& v) {
  using K = Node::Kind;
  if constexpr (HasUnmarshalJSON<T>) {
    // The method gets the raw source text, null included.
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
    // An existing pointee is decoded into; a new one is made only when the pointer is empty.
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
        // On failure v keeps its old bytes and decodeBase64 has saved the error; a byte vector
        // given an array falls through to the element loop.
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
    // A vector of 5 given an array of 3 has its first 3 elements decoded into and the last 2
    // dropped.
    if (v.size() > count) v.resize(count);
    for (size_t i = 0; i < count; ++i) {
      if (i >= v.size()) v.emplace_back();
      // Elements of std::vector<bool> are proxies, so each one goes through a local bool.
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
          // An integer key that fails to parse skips its entry; other entries are still decoded.
          continue;
        }
      }
      MV val{};
      decode(st, n.children[i], val);
      // Each value is decoded into a fresh MV and replaces any existing entry under that key.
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
      // Keys that match no field are ignored.
      if (idx < 0) continue;
      std::string_view savedStruct = st.structName;
      size_t depth = st.fieldStack.size();
      st.structName = info.typeName;
      // For a field n of a record reached through field in, the message reads "<inner
      // typeName>.in.n", since structName is the innermost record.
      st.fieldStack.push_back(info.meta[static_cast<size_t>(idx)].key);
      decodeFieldAt(st, n.children[i], v, info, static_cast<size_t>(idx),
                    std::make_index_sequence<nf>{});
      st.fieldStack.resize(depth);
      st.structName = savedStruct;
    }
  } else {
    // The condition depends on T, so it fires only for a type that reaches this branch.
    static_assert(sizeof(T) == 0, "type has no JSON form: declare it with KESTRUNE_JSON");
  }
}

}  // namespace kestrune::json::detail
