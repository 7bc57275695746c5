#include "apiclient/auth/credential.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "apiclient/apitransport/apitransport.h"
#include "errors/errors.h"

namespace kestrune::auth {

namespace {

// Calls that carry no token: the token requests (a fetch runs under the
// holder's lock, so it must never wait for a token itself) and the
// transport's health watches.
bool exempt(std::string_view method) {
  return method == "/spm.UserService/GetToken" || method == "/core.AppService/GetToken" ||
         method == "/grpc.health.v1.Health/Watch";
}

bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first "authorization" entry of the outgoing metadata is not empty.
bool callerAuthorized(const Context& ctx) {
  for (const auto& [k, v] : ctx.OutgoingMetadata()) {
    if (sameFold(k, "authorization")) return !v.empty();
  }
  return false;
}

Error contextError() { return errors::New("客户端上下文错误"); }

}  // namespace

CustomCredentialPtr NewCustomCredential(GetAuthClient f) {
  return std::make_shared<CustomCredential>(std::move(f));
}

TokenResult CustomCredential::token() {
  ClientPtr holder = f_ ? f_() : nullptr;
  if (!holder) return {std::string(), errors::New("token客户端是空")};
  return holder->Token();
}

conn::RequestMetadataResult CustomCredential::GetRequestMetadata(const Context& ctx,
                                                                 const std::vector<std::string>&) {
  const conn::RequestInfo* info = conn::RequestInfoFromContext(ctx);
  if (info == nullptr) return {{}, contextError()};
  if (exempt(info->Method)) return {{}, Error()};
  if (callerAuthorized(ctx)) return {{}, Error()};
  TokenResult t = token();
  if (t.err) return {{}, t.err};
  // The bare token, no scheme word; gRPC sends the key in lower case.
  return {{{"Authorization", t.token}}, Error()};
}

conn::Middleware CustomCredential::HttpToken() {
  std::shared_ptr<CustomCredential> self = shared_from_this();
  return [self](const Context& ctx, conn::Request& req,
                const conn::Handler& next) -> conn::ResponseResult {
    conn::Request* out = conn::RequestFromClientContext(ctx);
    if (out == nullptr) return {{}, contextError()};
    if (auto [tr, ok] = apitransport::FromClientContext(ctx); ok) {
      for (const auto& [k, v] : tr->ReqHeader) out->SetHeader(k, v);
    }
    out->SetHeader("Request-Type", "service");
    if (out->GetHeader("Authorization").empty()) {
      TokenResult t = self->token();
      if (t.err) return {{}, t.err};
      out->SetHeader("Authorization", "Bearer " + t.token);
    }
    return next(ctx, req);
  };
}

}  // namespace kestrune::auth
