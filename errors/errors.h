// Error construction for the whole service (Go's pkg/errors entry points).
// The platform's response error record is errors/response_error.h.
//
//   if (!res) return errors::New("etcd连接为空");
//   return errors::Wrap(err, "请求错误");          // "请求错误: <cause>"
//   return errors::Errorf("读etcd错误,%w", err);   // cause stays reachable
//   if (errors::Is(err, DeadlineExceeded())) ...
#pragma once

#include <source_location>
#include <string>

#include "base/error.h"
#include "base/format.h"

namespace kestrune::errors {

// An error with this text and the call stack.
Error New(std::string message, std::source_location loc = std::source_location::current());
// "message: cause" with the call stack; no cause gives no error.
Error Wrap(const Error& err, std::string message,
           std::source_location loc = std::source_location::current());
// The same with a formatted message. Usage: Wrapf(err, Sprintf("...%s", x)).
inline Error Wrapf(const Error& err, std::string message,
                   std::source_location loc = std::source_location::current()) {
  return Wrap(err, std::move(message), loc);
}
// The same error with the call stack added; no error gives no error.
Error WithStack(const Error& err, std::source_location loc = std::source_location::current());
// Whether target is in err's chain (identity of error values).
bool Is(const Error& err, const Error& target);

// Go's fmt.Errorf: the formatted text; when an argument is printed with %w,
// that error becomes the cause (reachable by Is/As). No stack recorded.
template <class... A>
Error Errorf(std::string_view format, const A&... args);

namespace detail {
Error errorfImpl(std::string text, const Error* wrapped);
template <class T>
const Error* firstError(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) return &v;
  return nullptr;
}
}  // namespace detail

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const Error* wrapped = nullptr;
  if (format.find("%w") != std::string_view::npos) {
    ((wrapped = wrapped ? wrapped : detail::firstError(args)), ...);
  }
  return detail::errorfImpl(Sprintf(format, args...), wrapped);
}

}  // namespace kestrune::errors
