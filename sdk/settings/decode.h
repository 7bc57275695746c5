// Typed decoding of settings into records.
//
// A record takes part by its JSON field list (KESTRUNE_JSON, json/json.h):
// each field's settings are found under its JSON key, matched without regard
// to case, so the one list also gives the record its JSON form and its "%+v"
// print (json/print.h):
//
//   KESTRUNE_JSON(Config, (Host, "host"), (Port, "port"))   // "mq.mqtt.host", ...
//
// Field types: text, bool, integers, Duration, std::vector<T>, std::map of
// text to T, std::optional<T> and records. Values are converted the way
// operators expect from text sources: "9232" fills a number, "true" a bool,
// "5s" a duration (a bare number counts nanoseconds), "a,b" a list (the
// empty text an empty list). A value that cannot be converted is an error;
// all of them are collected and reported together.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "sdk/settings/value.h"

namespace kestrune::settings {

template <class T>
concept SettingsRecord = json::IsRecord<T>;

// Where decoding finds its values: a leaf setting (a scalar, a list or a map
// field, taken whole) or the group value at a record's key (for type checks).
class DecodeView {
 public:
  virtual ~DecodeView() = default;
  // `key` is the lower-case dotted key. `envAllowed` is false for map fields.
  virtual std::optional<Value> Leaf(const std::string& key, bool envAllowed) const = 0;
  virtual const Value* Group(const std::string& key) const = 0;
};

// A view over one value tree (used for record values inside maps and lists,
// and to decode a plain document).
class TreeView : public DecodeView {
 public:
  explicit TreeView(const Value& root) : root_(root) {}
  std::optional<Value> Leaf(const std::string& key, bool) const override {
    const Value* v = root_.Find(key);
    if (!v) return std::nullopt;
    return *v;
  }
  const Value* Group(const std::string& key) const override { return root_.Find(key); }

 private:
  const Value& root_;
};

namespace detail {

struct DecodeState {
  std::vector<std::string> errors;
  void fail(std::string e) { errors.push_back(std::move(e)); }
};

// Calls f(key, member) for every field of a record, under its JSON key.
template <class T, class F>
void visitFields(T& r, F& f) {
  json::forEachField(r, f);
}

inline std::string joinKey(const std::string& prefix, std::string_view name) {
  std::string n = Lower(name);
  return prefix.empty() ? n : prefix + "." + n;
}

// Parses an integer the way Go's strconv does with base 0 ("0x1f", "0o17",
// "017", "0b101", "-5"). False when the text is not an integer or it does not
// fit the 64-bit range of its sign.
bool parseInteger(std::string_view text, bool& negative, uint64_t& magnitude);
// Go's strconv.ParseBool.
bool parseBool(std::string_view text, bool& out);
// A text in a duration field: a bare integer counts nanoseconds, anything
// else is parsed with its units.
Error parseDurationText(std::string_view text, Duration& out);
// "N error(s) decoding:\n\n* e1\n* e2", errors sorted.
Error decodeError(std::vector<std::string> errors);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
const char* typeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, Duration>)
    return "duration";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return "int";
  else if constexpr (std::is_integral_v<T>)
    return "uint";
  else if constexpr (IsVector<T>::value)
    return "slice";
  else if constexpr (IsStringMap<T>::value)
    return "map";
  else
    return "struct";
}

inline std::string unconvertible(const std::string& key, const char* want, const Value& v) {
  return "'" + key + "' expected type '" + want + "', got unconvertible type '" + v.KindName() +
         "'";
}

template <class T>
void convert(const Value& v, const std::string& key, T& out, DecodeState& st);

template <class T>
void convertInteger(const Value& v, const std::string& key, T& out, DecodeState& st) {
  using Lim = std::numeric_limits<T>;
  std::string text;
  switch (v.kind()) {
    case Value::Kind::Bool:
      out = v.Text() == "true" ? 1 : 0;
      return;
    case Value::Kind::Float: {
      // Weakly typed: a number with a fraction is truncated.
      double d = std::strtod(v.Text().c_str(), nullptr);
      if (d < static_cast<double>(Lim::min()) || d > static_cast<double>(Lim::max()) || d != d) {
        st.fail("cannot parse '" + key + "' as " + typeName<T>() + ": value out of range");
        return;
      }
      out = static_cast<T>(d);
      return;
    }
    case Value::Kind::Int:
    case Value::Kind::String:
      text = v.Text();
      break;
    default:
      st.fail(unconvertible(key, typeName<T>(), v));
      return;
  }
  if (text.empty()) {
    out = 0;
    return;
  }
  bool neg = false;
  uint64_t mag = 0;
  if (!parseInteger(text, neg, mag)) {
    st.fail("cannot parse '" + key + "' as " + typeName<T>() + ": parsing \"" + text +
            "\": invalid syntax");
    return;
  }
  bool fits;
  if (neg) {
    fits =
        Lim::is_signed && mag <= static_cast<uint64_t>(-(static_cast<int64_t>(Lim::min()) + 1)) + 1;
  } else {
    fits = mag <= static_cast<uint64_t>(Lim::max());
  }
  if (!fits) {
    st.fail("cannot parse '" + key + "' as " + typeName<T>() + ": parsing \"" + text +
            "\": value out of range");
    return;
  }
  out = neg ? static_cast<T>(0 - mag) : static_cast<T>(mag);
}

template <class T>
void convertRecord(const Value& v, const std::string& key, T& out, DecodeState& st) {
  if (!v.IsMap()) {
    st.fail("'" + key + "' expected a map, got '" + v.KindName() + "'");
    return;
  }
  auto visit = [&](std::string_view name, auto& member) {
    const Value* child = v.ChildFold(name);
    if (child && !child->IsNull()) convert(*child, joinKey(key, name), member, st);
  };
  visitFields(out, visit);
}

template <class T>
void convert(const Value& v, const std::string& key, T& out, DecodeState& st) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.IsScalar()) {
      st.fail(unconvertible(key, "string", v));
      return;
    }
    out = v.Text();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() == Value::Kind::Bool) {
      out = v.Text() == "true";
    } else if (v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Float) {
      out = std::strtod(v.Text().c_str(), nullptr) != 0;
    } else if (v.kind() == Value::Kind::String) {
      if (v.Text().empty()) {
        out = false;
      } else if (!parseBool(v.Text(), out)) {
        st.fail("cannot parse '" + key + "' as bool: parsing \"" + v.Text() + "\": invalid syntax");
      }
    } else {
      st.fail(unconvertible(key, "bool", v));
    }
  } else if constexpr (std::is_integral_v<T>) {
    convertInteger(v, key, out, st);
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (v.kind() == Value::Kind::String || v.kind() == Value::Kind::Int) {
      if (Error e = parseDurationText(v.Text(), out)) {
        st.fail("cannot parse '" + key + "' as duration: " + e.Text());
      }
    } else if (v.kind() == Value::Kind::Float) {
      int64_t n = 0;
      convertInteger(v, key, n, st);
      out = Duration(n);
    } else {
      st.fail(unconvertible(key, "duration", v));
    }
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner = out.value_or(typename T::value_type{});
    size_t before = st.errors.size();
    convert(v, key, inner, st);
    if (st.errors.size() == before) out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    T items;
    if (v.IsList()) {
      for (size_t i = 0; i < v.Items().size(); i++) {
        E e{};
        if (!v.Items()[i].IsNull())
          convert(v.Items()[i], key + "[" + std::to_string(i) + "]", e, st);
        items.push_back(std::move(e));
      }
    } else if (v.kind() == Value::Kind::String) {
      // A text in a list field holds comma-separated entries.
      const std::string& s = v.Text();
      if (!s.empty()) {
        size_t start = 0;
        while (true) {
          size_t comma = s.find(',', start);
          E e{};
          convert(Value::Text(s.substr(start, comma - start)),
                  key + "[" + std::to_string(items.size()) + "]", e, st);
          items.push_back(std::move(e));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    } else if (v.IsScalar()) {
      E e{};
      convert(v, key + "[0]", e, st);
      items.push_back(std::move(e));
    } else {
      st.fail(unconvertible(key, "slice", v));
      return;
    }
    out = std::move(items);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.IsMap()) {
      st.fail(unconvertible(key, "map", v));
      return;
    }
    T m;
    for (const auto& [k, e] : v.Entries()) {
      typename T::mapped_type x{};
      if (!e.IsNull()) convert(e, key + "[" + k + "]", x, st);
      m.emplace(k, std::move(x));
    }
    out = std::move(m);
  } else if constexpr (SettingsRecord<T>) {
    convertRecord(v, key, out, st);
  } else {
    static_assert(sizeof(T) == 0, "field type cannot be decoded from settings");
  }
}

// Decoding through a view: records descend field by field, every other
// field is one setting looked up under its full key.
template <class T>
void decodeAt(const DecodeView& view, const std::string& key, T& out, DecodeState& st) {
  if constexpr (SettingsRecord<T>) {
    if (!key.empty()) {
      const Value* g = view.Group(key);
      if (g && !g->IsNull() && !g->IsMap()) {
        st.fail("'" + key + "' expected a map, got '" + g->KindName() + "'");
        return;
      }
    }
    auto visit = [&](std::string_view name, auto& member) {
      decodeAt(view, joinKey(key, name), member, st);
    };
    visitFields(out, visit);
  } else {
    std::optional<Value> v = view.Leaf(key, !IsStringMap<T>::value);
    if (!v || v->IsNull()) return;
    convert(*v, key, out, st);
  }
}

}  // namespace detail

// Decodes into `out` every setting the view has; fields it lacks keep their
// values. On error `out` is left unchanged.
template <class T>
[[nodiscard]] Error DecodeFrom(const DecodeView& view, T& out) {
  T work = out;
  detail::DecodeState st;
  detail::decodeAt(view, std::string(), work, st);
  if (!st.errors.empty()) return detail::decodeError(std::move(st.errors));
  out = std::move(work);
  return {};
}

// Decodes a plain document (a map) into a record.
template <class T>
[[nodiscard]] Error DecodeValue(const Value& doc, T& out) {
  return DecodeFrom(TreeView(doc), out);
}

}  // namespace kestrune::settings
