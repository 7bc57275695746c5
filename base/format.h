// Go-style printf formatting.
//
// The service's log lines and error texts are fixed texts with printf-style
// holes ("连接数据中转服务: 配置=%+v"), and they must read exactly as operators
// know them. Sprintf implements the verbs those texts use with Go's rules:
//   %s %v %d %t %q %x %X %f %g %e %c %% %w, flags "+-# 0", width, precision.
// "%+v" of a record prints its field names ({Host:data-relay Port:9232}).
//
//   std::string s = Sprintf("grpc.Dial error: %w", err);
//   std::string r = Sprintf("%+v", cfg);   // needs a goFormat overload
//
// A type becomes printable by offering, in its namespace,
//   void goFormat(std::string& out, const T& v, bool plus);
// where `plus` is true for "%+v". Vectors print as "[a b]", maps as
// "map[k:v]", optionals and pointers as the value or "<nil>".
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrune {

class Error;

// One formatting argument, type-erased. Built implicitly from any printable
// value by Sprintf's variadic interface.
struct FmtArg {
  enum class Kind { Int, Uint, Float, Bool, Str, Bytes, Err, Custom, Nil };
  Kind kind = Kind::Nil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;          // Str, Bytes (no copy: arguments outlive the call)
  const Error* err = nullptr;  // Err
  // Custom: writes the value's default ("%v") or plus ("%+v") form.
  std::function<void(std::string&, bool plus)> custom;
  std::string typeName;  // used in Go's "%!verb(type=value)" error forms
};

namespace fmtdetail {

template <class T>
concept HasGoFormat = requires(std::string& out, const T& v) { goFormat(out, v, true); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

void appendValue(std::string& out, const FmtArg& a, bool plus);

template <class T>
FmtArg makeArg(const T& v);

template <class T>
void appendAny(std::string& out, const T& v, bool plus) {
  FmtArg a = makeArg(v);
  appendValue(out, a, plus);
}

template <class T>
FmtArg makeArg(const T& v) {
  FmtArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::Int;  // Go's byte/rune print as numbers with %v
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    if constexpr (HasGoFormat<D>) {
      a.kind = FmtArg::Kind::Custom;
      a.custom = [v](std::string& out, bool plus) { goFormat(out, v, plus); };
    } else {
      a.kind = FmtArg::Kind::Int;
      a.i = static_cast<int64_t>(v);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Float;
    a.f = v;
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = FmtArg::Kind::Str;
    a.s = v;
  } else if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>,
                  "only character arrays are printable");
    a.kind = FmtArg::Kind::Str;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.kind = FmtArg::Kind::Str;
    a.s = v ? std::string_view(v) : std::string_view();
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    a.kind = FmtArg::Kind::Bytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::Kind::Err;
    a.err = &v;
  } else if constexpr (HasGoFormat<D>) {
    a.kind = FmtArg::Kind::Custom;
    a.custom = [&v](std::string& out, bool plus) { goFormat(out, v, plus); };
  } else if constexpr (IsVector<D>::value) {
    a.kind = FmtArg::Kind::Custom;
    a.custom = [&v](std::string& out, bool plus) {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendAny(out, e, plus);
      }
      out += ']';
    };
  } else if constexpr (IsMap<D>::value) {
    a.kind = FmtArg::Kind::Custom;
    a.custom = [&v](std::string& out, bool plus) {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v) {
        if (!first) out += ' ';
        first = false;
        appendAny(out, k, plus);
        out += ':';
        appendAny(out, e, plus);
      }
      out += ']';
    };
  } else if constexpr (IsOptional<D>::value) {
    if (!v) {
      a.kind = FmtArg::Kind::Nil;
    } else {
      a = makeArg(*v);
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::Nil;
  } else {
    static_assert(sizeof(T) == 0, "type is not printable: add goFormat(std::string&, const T&, bool)");
  }
  return a;
}

std::string format(std::string_view fmt, const FmtArg* args, size_t n);
std::string sprint(const FmtArg* args, size_t n, bool ln);

}  // namespace fmtdetail

// Go's fmt.Sprintf.
template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmtdetail::format(fmt, nullptr, 0);
  } else {
    const FmtArg a[] = {fmtdetail::makeArg(args)...};
    return fmtdetail::format(fmt, a, sizeof...(Args));
  }
}

// Go's fmt.Sprint: blanks between operands when neither side is a string.
template <class... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return {};
  } else {
    const FmtArg a[] = {fmtdetail::makeArg(args)...};
    return fmtdetail::sprint(a, sizeof...(Args), false);
  }
}

// Go's fmt.Sprintln without its final newline: a blank between any two operands.
template <class... Args>
std::string SprintlnNoNewline(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return {};
  } else {
    const FmtArg a[] = {fmtdetail::makeArg(args)...};
    return fmtdetail::sprint(a, sizeof...(Args), true);
  }
}

// Helper for goFormat implementations of records: writes "{A:1 B:x}" for plus,
// "{1 x}" otherwise. Usage:
//   RecordPrinter p(out, plus); p.field("Host", c.Host); p.field("Port", c.Port); p.end();
class RecordPrinter {
 public:
  RecordPrinter(std::string& out, bool plus) : out_(out), plus_(plus) { out_ += '{'; }
  template <class T>
  RecordPrinter& field(std::string_view name, const T& v) {
    if (!first_) out_ += ' ';
    first_ = false;
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
    fmtdetail::appendAny(out_, v, plus_);
    return *this;
  }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool plus_;
  bool first_ = true;
};

// A text printed as-is by %v (for masked secrets and pre-rendered parts).
struct Raw {
  std::string text;
};
inline void goFormat(std::string& out, const Raw& r, bool) { out += r.text; }

// What a secret prints as in logs and settings records: an empty one stays
// empty (so an unset password shows as unset), anything else is "******".
inline std::string MaskSecret(std::string_view secret) {
  return secret.empty() ? std::string() : std::string("******");
}

}  // namespace kestrune
