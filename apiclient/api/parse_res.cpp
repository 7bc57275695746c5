#include "apiclient/api/parse_res.h"

#include "apiclient/errors/errors.h"
#include "errors/errors.h"
#include "errors/response_error.h"

namespace kestrune::api {
namespace detail {

Error replyError(const Error& err, const Response* res) {
  if (err) return errors::NewResErrorMsg(err, "请求错误");
  if (res == nullptr || !res->status()) return apierrors::ParseResponse(res);
  return Error();
}

Error decodeError(const Error& err) { return errors::Wrap(err, "解析请求结果错误"); }

std::optional<std::string> resultBytes(const Response& res) {
  // proto3 cannot tell an absent result from an empty one: both are none.
  if (res.result().empty()) return std::nullopt;
  return res.result();
}

}  // namespace detail

ParseResult parseRes(const Error& err, const Response* res) {
  if (Error e = detail::replyError(err, res)) return {std::nullopt, e};
  return {detail::resultBytes(*res), Error()};
}

}  // namespace kestrune::api
