// Error construction for the whole service (Go's pkg/errors entry points).
// The platform's response error record is errors/response_error.h.
//
//   if (!res) return errors::New("etcd连接为空");
//   return errors::Wrap(err, "请求错误");          // "请求错误: <cause>"
//   return errors::Errorf("读etcd错误,%w", err);   // cause stays reachable
//   if (errors::Is(err, DeadlineExceeded())) ...
#pragma once

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"

namespace kestrune::errors {

// A checked format (FormatString) that also remembers where the call was
// made, so that an error built from it records the stack from its caller.
template <class... A>
class BasicFormatAt : public BasicFormatString<A...> {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatAt(const S& s, std::source_location loc = std::source_location::current())
      : BasicFormatString<A...>(s), loc_(loc) {}
  BasicFormatAt(RuntimeFormat f, std::source_location loc = std::source_location::current())
      : BasicFormatString<A...>(f), loc_(loc) {}
  const std::source_location& loc() const { return loc_; }

 private:
  std::source_location loc_;
};
template <class... A>
using FormatAt = BasicFormatAt<std::type_identity_t<A>...>;

// An error with this text and the call stack.
Error New(std::string message, std::source_location loc = std::source_location::current());
// "message: cause" with the call stack; no cause gives no error.
Error Wrap(const Error& err, std::string message,
           std::source_location loc = std::source_location::current());
// The same with a formatted message; the format is read only when there is
// a cause.
template <class... A>
Error Wrapf(const Error& err, FormatAt<A...> format, const A&... args) {
  if (!err) return Error();
  return Wrap(err, Sprintf(format, args...), format.loc());
}
// The same error with the call stack added; no error gives no error.
Error WithStack(const Error& err, std::source_location loc = std::source_location::current());
// Whether target is in err's chain (identity of error values).
bool Is(const Error& err, const Error& target);

// Go's fmt.Errorf: the formatted text; the error argument that the first %w
// prints becomes the cause (reachable by Is/As). No stack recorded.
template <class... A>
Error Errorf(FormatString<A...> format, const A&... args);

namespace detail {
Error errorfImpl(std::string text, const Error* wrapped);
template <class T>
const Error* firstError(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) return &v;
  return nullptr;
}
}  // namespace detail

template <class... A>
Error Errorf(FormatString<A...> format, const A&... args) {
  const Error* wrapped = nullptr;
  const size_t w = fmtdetail::wrappedArgIndex(format.text());
  if (w != std::string_view::npos) {
    size_t i = 0;
    ((wrapped = i++ == w ? detail::firstError(args) : wrapped), ...);
  }
  return detail::errorfImpl(Sprintf(format, args...), wrapped);
}

}  // namespace kestrune::errors
