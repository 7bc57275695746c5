// The kinds of C++ types the encoder and decoder tell apart, Go's names of
// them for error texts, and Go's emptiness for omitempty.
// Part of json/json.h, which includes it after its public declarations;
// not to be included on its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace kestrune::json::detail {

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

}  // namespace kestrune::json::detail
