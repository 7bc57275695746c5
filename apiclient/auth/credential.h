// Request credentials of the platform client: the per-call gRPC credential
// that adds the access token to every call of a platform-service
// connection, and the HTTP stage that does the same for HTTP requests.
//
//   std::weak_ptr<auth::Client> weak = holder;   // the holder owns what owns cred
//   auto cred = auth::NewCustomCredential([weak] { return weak.lock(); });
//   conn::DialOption opt = conn::WithPerRPCCredentials(cred);
//   conn::Middleware stage = cred->HttpToken();
//
// gRPC calls get "authorization" with the bare token, except the token
// requests themselves ("/spm.UserService/GetToken", "/core.AppService/GetToken"),
// the transport's health watches ("/grpc.health.v1.Health/Watch") and calls
// whose outgoing metadata already holds a non-empty "authorization". HTTP
// requests get the headers of the context's apitransport::Transport,
// "Request-Type: service" and, unless they carry their own,
// "Authorization: Bearer <token>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/auth/client.h"
#include "apiclient/conn/grpc_conn.h"
#include "apiclient/conn/rest_conn.h"
#include "base/context.h"

namespace kestrune::auth {

// Gives the token holder; asked on every use of the credential.
using GetAuthClient = std::function<ClientPtr()>;

class CustomCredential final : public conn::PerRPCCredentials,
                               public std::enable_shared_from_this<CustomCredential> {
 public:
  explicit CustomCredential(GetAuthClient f) : f_(std::move(f)) {}

  // The metadata to add to one call: none for the exempt calls above, else
  // {"Authorization": token}. A token error fails the call unsent; outside
  // a call (no conn::RequestInfo in ctx) the error is "客户端上下文错误".
  conn::RequestMetadataResult GetRequestMetadata(const Context& ctx,
                                                 const std::vector<std::string>& uri) override;
  // Platform connections are plaintext.
  bool RequireTransportSecurity() const override { return false; }

  // The HTTP token stage. Outside a request of the HTTP layer it fails
  // with "客户端上下文错误" and the request is not sent.
  conn::Middleware HttpToken();

 private:
  TokenResult token();
  GetAuthClient f_;
};
using CustomCredentialPtr = std::shared_ptr<CustomCredential>;

CustomCredentialPtr NewCustomCredential(GetAuthClient f);

}  // namespace kestrune::auth
