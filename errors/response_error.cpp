/*
 * Implements the platform's response error record and its predefined values. makeResponse fills a
 * ResponseError and returns it as an ordinary Error; Text joins the message with the cause's text
 * after dropping invalid UTF-8. Each predefined error is built once and the same value returned on
 * every call, so callers compare by identity. isExpired and NewResError map an expired call onto
 * the single deadLine() value.
 */
#include "errors/response_error.h"

#include "base/context.h"
#include "base/grpc.h"
#include "base/text.h"

namespace kestrune::errors {
namespace {

// strings.ToValidUTF8(s, ""): invalid sequences dropped.
std::string dropInvalidUTF8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    // Only the error rune with a one-byte width counts as invalid and is skipped; in
    // "bad\xff\xe4\xb8 cause" each of the three bytes is dropped on its own, leaving "bad cause".
    bool invalid = DecodeRune(s, i, &n) == kRuneError && n == 1;
    if (!invalid) out.append(s, i, n);
    i += n;
  }
  return out;
}

Error predefined(int64_t status, int64_t code, std::string message, json::Value data,
                 Error cause = Error()) {
  return detail::makeResponse(std::move(cause), status, std::string(), code, std::move(data),
                              std::move(message));
}

}  // namespace

std::string ResponseError::Text() const {
  // With no cause the message is the whole text, even when empty; with a cause and no message only
  // the cleaned cause text remains.
  if (!ERR) return Message;
  std::string cause = dropInvalidUTF8(ERR.Text());
  if (Message.empty()) return cause;
  return Message + ": " + cause;
}

// Without a cause this makes a new plain error on each call, so two results are not the same
// value.
Error ResponseError::CauseOrMessage() const { return ERR ? ERR : PlainError(Message); }

namespace detail {

Error makeResponse(Error err, int64_t statusCode, std::string field, int64_t code, json::Value data,
                   std::string message) {
  auto r = std::make_shared<ResponseError>();
  r->Code = code;
  r->Message = std::move(message);
  r->StatusCode = statusCode;
  r->ERR = std::move(err);
  r->Field = std::move(field);
  r->Data = std::move(data);
  return Error(std::move(r));
}

bool isExpired(const Error& err) {
  if (!err) return false;
  // Either test is enough: the context's deadline error anywhere in the chain, or a gRPC status
  // code of DEADLINE_EXCEEDED.
  return Is(err, DeadlineExceeded()) || StatusCodeOf(err) == grpc::StatusCode::DEADLINE_EXCEEDED;
}

}  // namespace detail

// Each generated function keeps its error in a function-local static, built on first call, and
// returns a reference to it.
#define KESTRUNE_PREDEFINED_(name, ...)             \
  const Error& name() {                             \
    static const Error e = predefined(__VA_ARGS__); \
    return e;                                       \
  }

// Arguments are status, code, message, data and an optional cause; only ErrNotFound is given a
// cause, a plain error with its own message, so its text repeats it.
KESTRUNE_PREDEFINED_(ErrBadRequest, 400, 400, "请求发生错误", json::Value::object())
KESTRUNE_PREDEFINED_(ErrInvalidParent, 400, 400, "无效的父级节点", json::Value::object())
KESTRUNE_PREDEFINED_(ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除",
                     json::Value::object())
KESTRUNE_PREDEFINED_(ErrNotAllowDelete, 400, 400, "资源不允许删除", json::Value::object())
KESTRUNE_PREDEFINED_(ErrInvalidUserName, 400, 400, "无效的用户名", json::Value::object())
KESTRUNE_PREDEFINED_(ErrInvalidPassword, 400, 400, "无效的密码", json::Value::object())
KESTRUNE_PREDEFINED_(ErrInvalidUser, 400, 400, "无效的用户", json::Value::object())
KESTRUNE_PREDEFINED_(ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", json::Value::object())
KESTRUNE_PREDEFINED_(ErrNoPerm, 401, 401, "无访问权限", json::Value())
KESTRUNE_PREDEFINED_(ErrInvalidToken, 401, 401, "令牌失效", json::Value())
KESTRUNE_PREDEFINED_(ErrNotToken, 401, 401, "未找到令牌", json::Value())
KESTRUNE_PREDEFINED_(ErrNotFound, 400, 100030002, "资源不存在", json::Value(),
                     PlainError("资源不存在"))
KESTRUNE_PREDEFINED_(ErrMethodNotAllow, 405, 405, "方法不被允许", json::Value())
KESTRUNE_PREDEFINED_(ErrTooManyRequests, 429, 429, "请求过于频繁", json::Value())
KESTRUNE_PREDEFINED_(ErrInternalServer, 500, 500, "服务器发生错误", json::Value())

#undef KESTRUNE_PREDEFINED_

const Error& deadLine() {
  static const Error e = PlainError("执行超时");
  return e;
}

// An empty err is not expired, so it comes back empty.
Error NewResError(const Error& err) { return detail::isExpired(err) ? deadLine() : err; }

}  // namespace kestrune::errors
