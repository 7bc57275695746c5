// The error record of the platform's APIs and the mapping of expired calls.
//
// A ResponseError travels as an ordinary Error; find it again with As:
//   return errors::New400Response(100030002, "资源不存在: %s", id);
//   if (auto* re = err.As<errors::ResponseError>()) status = re->StatusCode;
//
// Remote call errors are reported through NewResErrorMsg, which turns any
// expired call into the one time-out error:
//   return errors::NewResErrorMsg(err, "请求错误");   // deadLine() when expired
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "errors/errors.h"
#include "json/json.h"

namespace kestrune::errors {

class ResponseError : public ErrorNode {
 public:
  int64_t Code = 0;        // the platform's numeric error code
  std::string Message;     // already formatted
  int64_t StatusCode = 0;  // the HTTP status the error stands for
  Error ERR;               // the cause; may be empty
  std::string Field;       // the offending input field; empty when none
  json::Value Data;        // extra data for the caller; null when absent

  // Message; the cause's text (invalid UTF-8 removed) when Message is empty;
  // otherwise "Message: cause".
  std::string Text() const override;
  // The chain link that Is and As follow: the cause (Go's Unwrap).
  Error Cause() const override { return ERR; }
  Error Unwrap() const { return ERR; }
  // The cause, or when there is none a new plain error whose text is Message
  // (what pkg/errors' Cause gives for this record).
  Error CauseOrMessage() const;
};

// JSON keys are the field names; decoding matches them without regard to case.
KESTRUNE_JSON(ResponseError, (Code), (Message), (StatusCode), (ERR), (Field), (Data))

// The predefined errors, made once and shared read-only; compare by identity.
const Error& ErrBadRequest();
const Error& ErrInvalidParent();
const Error& ErrNotAllowDeleteWithChild();
const Error& ErrNotAllowDelete();
const Error& ErrInvalidUserName();
const Error& ErrInvalidPassword();
const Error& ErrInvalidUser();
const Error& ErrUserDisable();
const Error& ErrNoPerm();
const Error& ErrInvalidToken();
const Error& ErrNotToken();
const Error& ErrNotFound();
const Error& ErrMethodNotAllow();
const Error& ErrTooManyRequests();
const Error& ErrInternalServer();

// The time-out error "执行超时": a plain error without stack; NewResErrorMsg
// and NewResError return this very value.
const Error& deadLine();

namespace detail {
Error makeResponse(Error err, int64_t statusCode, std::string field, int64_t code, json::Value data,
                   std::string message);
bool isExpired(const Error& err);
}  // namespace detail

// Constructors: `msg` is a format applied to `args`, as Go's fmt.Sprintf.
template <class... A>
Error WrapResponseWithField(Error err, int64_t statusCode, std::string field, int64_t code,
                            json::Value data, FormatString<A...> msg, const A&... args) {
  return detail::makeResponse(std::move(err), statusCode, std::move(field), code, std::move(data),
                              Sprintf(msg, args...));
}
template <class... A>
Error Wrap400ResponseWithField(Error err, std::string field, int64_t code, json::Value data,
                               FormatString<A...> msg, const A&... args) {
  return detail::makeResponse(std::move(err), 400, std::move(field), code, std::move(data),
                              Sprintf(msg, args...));
}
template <class... A>
Error Wrap400Response(Error err, int64_t code, FormatString<A...> msg, const A&... args) {
  return detail::makeResponse(std::move(err), 400, std::string(), code, json::Value(),
                              Sprintf(msg, args...));
}
template <class... A>
Error NewResponseWithField(int64_t statusCode, std::string field, int64_t code, json::Value data,
                           FormatString<A...> msg, const A&... args) {
  return detail::makeResponse(Error(), statusCode, std::move(field), code, std::move(data),
                              Sprintf(msg, args...));
}
template <class... A>
Error NewResponse(int64_t statusCode, int64_t code, json::Value data, FormatString<A...> msg,
                  const A&... args) {
  return detail::makeResponse(Error(), statusCode, std::string(), code, std::move(data),
                              Sprintf(msg, args...));
}
template <class... A>
Error New400ErrResponseWithField(std::string field, int64_t code, json::Value data,
                                 FormatString<A...> msg, const A&... args) {
  return detail::makeResponse(Error(), 400, std::move(field), code, std::move(data),
                              Sprintf(msg, args...));
}
template <class... A>
Error New400ErrResponse(int64_t code, json::Value data, FormatString<A...> msg, const A&... args) {
  return detail::makeResponse(Error(), 400, std::string(), code, std::move(data),
                              Sprintf(msg, args...));
}
// Data is a new empty object.
template <class... A>
Error New400Response(int64_t code, FormatString<A...> msg, const A&... args) {
  return detail::makeResponse(Error(), 400, std::string(), code, json::Value::object(),
                              Sprintf(msg, args...));
}

// The error of a remote call with a context message: deadLine() when the call
// expired (the context's deadline in the chain, or gRPC status code 4
// DEADLINE_EXCEEDED); err itself when msg is empty; otherwise "msg: err" with
// the call stack (Wrapf). No error gives no error.
template <class... A>
Error NewResErrorMsg(const Error& err, FormatAt<A...> msg, const A&... args) {
  if (detail::isExpired(err)) return deadLine();
  if (msg.text().empty()) return err;
  return Wrapf(err, msg, args...);
}

// deadLine() when the call expired, otherwise err unchanged.
Error NewResError(const Error& err);

}  // namespace kestrune::errors
