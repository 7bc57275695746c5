// What KESTRUNE_JSON records about a record: its fields' member pointers,
// names and tags (parsed once), the lookup of a decoded key, and the macro's
// machinery that turns the field list into that description.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>

namespace kestrune::json {

// Marks a record field as a secret: KESTRUNE_JSON(T, (Password, "password", json::Secret)).
struct SecretField {};
inline constexpr SecretField Secret{};

namespace detail {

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

// forEachField with each field's metadata: f(const FieldMeta&, field).
template <class T, class F>
void forEachFieldMeta(T& obj, F&& f) {
  const auto& info = recordInfo<std::remove_const_t<T>>();
  size_t i = 0;
  std::apply([&](const auto&... defs) { (f(info.meta[i++], obj.*(defs.ptr)), ...); }, info.defs);
}

}  // namespace detail
}  // namespace kestrune::json

// The field list's expansion: each (Field, ...) becomes one
// detail::field(&Type::Field, "Field", ...) argument of makeRecord.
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
