// Go-style printf formatting.
//
// The service's log lines and error texts are fixed texts with printf-style
// holes ("连接数据中转服务: 配置=%+v"), and they must read exactly as operators
// know them. Sprintf implements the verbs those texts use with Go's rules:
//   %s %v %d %t %q %x %X %f %g %e %c %% %w, flags "+-# 0", width, precision.
// "%+v" of a record prints its field names ({Host:data-relay Port:9232}).
// A literal format is checked against its arguments when the call is
// compiled (FormatString); a format known only at run time is passed as
// RuntimeFormat(text).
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

// What a value of type T is to the formatter. The one classification of
// argument types: makeArg fills an argument by it, and the compile-time check
// of literal formats decides by it which verbs fit.
template <class T>
constexpr FmtArg::Kind kindOf() {
  using D = std::decay_t<T>;
  using K = FmtArg::Kind;
  if constexpr (std::is_same_v<D, bool>) {
    return K::Bool;
  } else if constexpr (std::is_same_v<D, char>) {
    return K::Int;  // Go's byte/rune print as numbers with %v
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return K::Int;
  } else if constexpr (std::is_integral_v<D>) {
    return K::Uint;
  } else if constexpr (std::is_enum_v<D>) {
    return HasGoFormat<D> ? K::Custom : K::Int;
  } else if constexpr (std::is_floating_point_v<D>) {
    return K::Float;
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return K::Str;
  } else if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>,
                  "only character arrays are printable");
    return K::Str;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return K::Str;
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    return K::Bytes;
  } else if constexpr (std::is_same_v<D, Error>) {
    return K::Err;
  } else if constexpr (HasGoFormat<D> || IsVector<D>::value || IsMap<D>::value) {
    return K::Custom;
  } else if constexpr (IsOptional<D>::value) {
    // An empty one prints "<nil>" whatever the verb; a set one as its value.
    return kindOf<typename D::value_type>();
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return K::Nil;
  } else {
    static_assert(sizeof(T) == 0, "type is not printable: add goFormat(std::string&, const T&, bool)");
    return K::Nil;
  }
}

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
  using K = FmtArg::Kind;
  if constexpr (IsOptional<D>::value) {
    if (v) a = makeArg(*v);
    return a;
  } else {
    constexpr K kind = kindOf<T>();
    a.kind = kind;
    if constexpr (kind == K::Bool) {
      a.b = v;
    } else if constexpr (kind == K::Int) {
      if constexpr (std::is_same_v<D, char>) {
        a.i = static_cast<unsigned char>(v);
      } else {
        a.i = static_cast<int64_t>(v);
      }
    } else if constexpr (kind == K::Uint) {
      a.u = v;
    } else if constexpr (kind == K::Float) {
      a.f = v;
    } else if constexpr (kind == K::Str) {
      if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        a.s = v;
      } else if constexpr (std::is_array_v<T>) {
        a.s = std::string_view(v);
      } else {
        a.s = v ? std::string_view(v) : std::string_view();
      }
    } else if constexpr (kind == K::Bytes) {
      a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    } else if constexpr (kind == K::Err) {
      a.err = &v;
    } else if constexpr (kind == K::Custom) {
      if constexpr (std::is_enum_v<D>) {
        a.custom = [v](std::string& out, bool plus) { goFormat(out, v, plus); };
      } else if constexpr (HasGoFormat<D>) {
        a.custom = [&v](std::string& out, bool plus) { goFormat(out, v, plus); };
      } else if constexpr (IsVector<D>::value) {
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
      } else {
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
      }
    }
    return a;
  }
}

std::string format(std::string_view fmt, const FmtArg* args, size_t n);
std::string sprint(const FmtArg* args, size_t n, bool ln);

// The verbs that print a value of this kind as itself rather than as Go's
// "%!verb(type=value)" (the cases of formatOne in format.cpp). An error
// prints "<nil>" whatever the verb when it is empty, but a verb must fit the
// error that is there; a value printed by its goFormat takes %v, %s and %q,
// the verbs that mean "the value's text".
constexpr bool verbFits(FmtArg::Kind kind, char verb) {
  auto in = [verb](std::string_view verbs) { return verbs.find(verb) != std::string_view::npos; };
  switch (kind) {
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint: return in("vdxXobc");
    case FmtArg::Kind::Float: return in("vgfFe");
    case FmtArg::Kind::Bool: return in("vt");
    case FmtArg::Kind::Str:
    case FmtArg::Kind::Bytes: return in("vsqxX");
    case FmtArg::Kind::Err: return in("vswq");
    case FmtArg::Kind::Custom: return in("vsq");
    case FmtArg::Kind::Nil: return true;  // "<nil>" whatever the verb
  }
  return false;
}
constexpr bool knownVerb(char verb) {
  return std::string_view("vdxXobcgfFetsqw").find(verb) != std::string_view::npos;
}

// The faults the compile-time check finds. None is constexpr, so that
// reaching one stops the build, and the compiler's message names it.
void formatHasVerbWithoutArgument();
void formatHasArgumentWithoutVerb();
void formatVerbDoesNotFitArgument();
void formatHasUnknownVerb();
void formatEndsInsideVerb();

// What nextVerb returns when the text ends after a "%" (Go prints
// "%!(NOVERB)") and when no verb is left.
constexpr char kEndsInsideVerb = 1;
constexpr char kNoVerb = 0;

// Steps i to just past the next verb of a format, as format() reads one
// (a "%", its flags, width and precision, the verb letter), and returns the
// verb: '%' for "%%", or kEndsInsideVerb / kNoVerb.
constexpr char nextVerb(std::string_view f, size_t& i) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < f.size() && f[i] != '%') ++i;
  if (i >= f.size()) return kNoVerb;
  ++i;
  while (i < f.size() && std::string_view("+-# 0").find(f[i]) != std::string_view::npos) ++i;
  while (i < f.size() && isDigit(f[i])) ++i;
  if (i < f.size() && f[i] == '.') {
    ++i;
    while (i < f.size() && isDigit(f[i])) ++i;
  }
  if (i >= f.size()) return kEndsInsideVerb;
  return f[i++];
}

// Walks a literal format as format() does and refuses what would print one
// of Go's "%!" forms: a verb without an argument ("%!d(MISSING)"), an
// argument left over ("%!(EXTRA ...)"), a verb that does not fit its
// argument ("%!d(string=x)"), an unknown verb, or a "%" at the end
// ("%!(NOVERB)").
template <class... Args>
consteval void checkFormat(std::string_view f) {
  constexpr FmtArg::Kind kinds[] = {kindOf<Args>()..., FmtArg::Kind::Nil};
  constexpr size_t n = sizeof...(Args);
  size_t argi = 0;
  for (size_t i = 0;;) {
    const char verb = nextVerb(f, i);
    if (verb == kNoVerb) break;
    if (verb == kEndsInsideVerb) formatEndsInsideVerb();
    if (verb == '%') continue;
    if (!knownVerb(verb)) formatHasUnknownVerb();
    if (argi >= n) formatHasVerbWithoutArgument();
    if (!verbFits(kinds[argi], verb)) formatVerbDoesNotFitArgument();
    ++argi;
  }
  if (argi < n) formatHasArgumentWithoutVerb();
}

// The index of the argument that the first %w of the format prints, or
// npos when none does.
constexpr size_t wrappedArgIndex(std::string_view f) {
  size_t argi = 0;
  for (size_t i = 0;;) {
    const char verb = nextVerb(f, i);
    if (verb == kNoVerb || verb == kEndsInsideVerb) return std::string_view::npos;
    if (verb == '%') continue;
    if (verb == 'w') return argi;
    ++argi;
  }
}

}  // namespace fmtdetail

// A format text known only at run time (taken from a variable, or chosen by
// a condition). Nothing checks it before it is used: a verb that does not
// fit prints as Go's "%!verb(...)" forms.
//   Sprintf(RuntimeFormat(userPattern), x);
struct RuntimeFormat {
  explicit RuntimeFormat(std::string_view t) : text(t) {}
  std::string_view text;
};

// The format parameter of Sprintf and of every printf-style function of the
// service: a literal (or constant) text is checked against the argument
// types when the call is compiled, so a missing argument or a verb that does
// not fit fails the build instead of printing "%!d(string=...)" in a log
// line. A text known only at run time comes as RuntimeFormat.
template <class... Args>
class BasicFormatString {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatString(const S& s) : text_(s) {
    fmtdetail::checkFormat<Args...>(text_);
  }
  BasicFormatString(RuntimeFormat f) : text_(f.text) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};
// Deduces nothing: the argument types come from the arguments.
template <class... Args>
using FormatString = BasicFormatString<std::type_identity_t<Args>...>;

// Go's fmt.Sprintf.
template <class... Args>
std::string Sprintf(FormatString<Args...> fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmtdetail::format(fmt.text(), nullptr, 0);
  } else {
    const FmtArg a[] = {fmtdetail::makeArg(args)...};
    return fmtdetail::format(fmt.text(), a, sizeof...(Args));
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
