// Turning the failures that platform services report into ResponseErrors:
// the body of a failed HTTP reply (ParseBody) and a reply envelope whose
// status is false or that is missing (ParseResponse).
//
//   if (status < 200 || status > 299) return apierrors::ParseBody(status, body);
//   if (!res || !res->status()) return apierrors::ParseResponse(res);
#pragma once

#include <string_view>

#include "api/api.pb.h"
#include "base/error.h"

namespace kestrune::apierrors {

// Always a ResponseError: the body's JSON error record ("code", "message",
// "statusCode", "field", "data", matched without regard to case), or, when
// the body is no such record, the body text as its message. StatusCode is
// statusCode whatever the body held.
Error ParseBody(int statusCode, std::string_view body);

// Always a ResponseError: StatusCode 400, the reply's code, its info as the
// message (taken as it is, never formatted) and a plain error with its detail
// as cause. A missing reply reads as code 0 and empty texts.
Error ParseResponse(const ::api::Response* res);

}  // namespace kestrune::apierrors
