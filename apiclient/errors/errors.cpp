/*
 * Builds ResponseErrors from a failed reply's body, with the caller's status code, or from a reply
 * envelope, with status 400.
 */
#include "apiclient/errors/errors.h"

#include <memory>

#include "errors/response_error.h"
#include "json/json.h"

namespace kestrune::apierrors {

Error ParseBody(int statusCode, std::string_view body) {
  auto re = std::make_shared<errors::ResponseError>();
  // Fields the decoder filled before failing keep their values.
  if (json::Unmarshal(body, *re)) re->Message = std::string(body);
  re->StatusCode = statusCode;
  return Error(std::move(re));
}

Error ParseResponse(const ::api::Response* res) {
  // A null reply reads as the default instance.
  const ::api::Response& r = res ? *res : ::api::Response::default_instance();
  return errors::detail::makeResponse(PlainError(r.detail()), 400, std::string(), r.code(),
                                      json::Value(), r.info());
}

}  // namespace kestrune::apierrors
