/*
 * Fetches the access token for the configured key pair and keeps it until its expiry second.
 * Token() takes the lock and returns the stored token while it is valid, else calls getToken()
 * under the same lock. getToken() picks the spm user service or the core application service by
 * the exact type and makes one GetToken call. It turns each kind of failure into its own error,
 * and stores the parsed token only on success. SetClient must be called before the first fetch, or
 * the fetch fails with the empty-client error.
 */
#include "apiclient/auth/client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/core/client.h"
#include "apiclient/spm/client.h"
#include "base/grpc.h"
#include "errors/errors.h"
#include "errors/response_error.h"

namespace kestrune::auth {

namespace {

// Whole seconds since the epoch, the unit of Token::ExpiresAt. Truncation means a token expiring
// at second S is reused only up to second S-1.
int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Client::Client(config::Config cfg) : cfg_(std::move(cfg)) {}

void Client::SetClient(std::shared_ptr<spm::Client> spmClient,
                       std::shared_ptr<core::Client> coreClient) {
  // SetClient takes the same lock as Token(), so swapping the clients cannot overlap a fetch in
  // progress.
  std::lock_guard<std::mutex> l(lock_);
  spmClient_ = std::move(spmClient);
  coreClient_ = std::move(coreClient);
}

// The lock is held through the fetch, so concurrent callers wait and then reuse the new token. On
// failure the token is empty and the stored state is unchanged.
TokenResult Client::Token() {
  std::lock_guard<std::mutex> l(lock_);
  if (hasToken_ && nowSeconds() < authToken_.ExpiresAt) return {authToken_.AccessToken, Error()};
  fetchResult r = getToken();
  if (r.err) return {std::string(), r.err};
  return {r.token.AccessToken, Error()};
}

Client::fetchResult Client::getToken() {
  api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  api::Response res;
  grpc::Status st;
  Error prepareErr;

  // One call of the token stub under ctx; no call options, so the only
  // time limit is the connection's per-call limit.
  auto call = [&](auto& stub, const Context& ctx) {
    grpc::ClientContext cc;
    PreparedCall prepared = PrepareClientContext(ctx, cc);
    if (!prepared.ok()) {
      prepareErr = prepared.error;
      return;
    }
    st = stub.GetToken(&cc, req, &res);
  };

  if (cfg_.Type == config::KeyTypeTenant) {
    if (!spmClient_) return {{}, errors::Wrap(errors::New("客户端是空"), "获取token客户端错误")};
    auto [stub, err] = spmClient_->GetUserServiceClient();
    if (err) return {{}, errors::Wrap(err, "获取token客户端错误")};
    call(*stub, Background());
  } else if (cfg_.Type == config::KeyTypeProject) {
    if (!coreClient_) return {{}, errors::Wrap(errors::New("客户端是空"), "获取token客户端错误")};
    auto [stub, err] = coreClient_->GetAppServiceClient();
    if (err) return {{}, errors::Wrap(err, "获取token客户端错误")};
    // Project tokens are requested for cfg_.ProjectId, which is sent even when it is empty.
    call(*stub, apicontext::GetGrpcContext(Background(), {{"x-request-project", cfg_.ProjectId}}));
  } else {
    return {{}, errors::New("未知ak、sk类型")};
  }

  if (prepareErr) return {{}, errors::NewResErrorMsg(prepareErr, "请求token错误")};
  if (!st.ok()) return {{}, errors::NewResErrorMsg(StatusError(st), "请求token错误")};
  // A reply with a false status becomes a ResponseError with HTTP status 400 and the reply's code.
  if (!res.status()) {
    // The detail is the cause's text as it is: it is never used as a format.
    return {{},
            errors::WrapResponseWithField(PlainError(res.detail()), 400, std::string(), res.code(),
                                          json::Value(), "请求token响应错误: %s", res.info())};
  }
  kestrune::auth::Token token;
  if (Error e = json::Unmarshal(res.result(), token)) {
    return {{}, errors::Wrap(e, "解析 token 请求结果错误")};
  }
  // The stored token changes only here, after a successful parse.
  authToken_ = token;
  hasToken_ = true;
  return {token, Error()};
}

}  // namespace kestrune::auth
