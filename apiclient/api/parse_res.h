// Reading the reply envelope of a platform call: most unary calls answer
// with an api::Response whose `result` is JSON text; parseRes turns the
// call's error and that reply into the result bytes (decoded into a target
// when one is given) or the error the caller reports.
//
//   api::Response res;
//   grpc::Status st = stub->Get(&cc, req, &res);
//   Table t;
//   auto [bytes, err] = api::parseRes(StatusError(st), st.ok() ? &res : nullptr, &t);
//   if (err) return err;   // "执行超时", "请求错误: ...", a ResponseError, or
//                          // "解析请求结果错误: ..."
#pragma once

#include <optional>
#include <string>

#include "apiclient/api/messages.h"
#include "base/error.h"
#include "json/json.h"

namespace kestrune::api {

struct [[nodiscard]] ParseResult {
  // The reply's result bytes; none when the reply carried no result or the
  // call failed.
  std::optional<std::string> result;
  Error err;
};

namespace detail {
// The failure of the call or of the reply, if any: the time-out error when
// the call's deadline passed (locally or as status 4), "请求错误" around any
// other call error, the reply's own failure (ParseResponse) for no reply or
// a false status.
Error replyError(const Error& err, const Response* res);
// "解析请求结果错误" around the decoder's error.
Error decodeError(const Error& err);
// The result bytes of a successful reply.
std::optional<std::string> resultBytes(const Response& res);
}  // namespace detail

// The reply without a target to decode into.
ParseResult parseRes(const Error& err, const Response* res);

// The reply, with its result decoded into *result when result is not null
// and the reply carries one (a reply without result leaves *result as it
// was). The bytes come back also when they were decoded.
template <class T>
ParseResult parseRes(const Error& err, const Response* res, T* result) {
  if (Error e = detail::replyError(err, res)) return {std::nullopt, e};
  if (result != nullptr && !res->result().empty()) {
    if (Error e = json::Unmarshal(res->result(), *result))
      return {std::nullopt, detail::decodeError(e)};
  }
  return {detail::resultBytes(*res), Error()};
}

}  // namespace kestrune::api
