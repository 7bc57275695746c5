// The token holder of the platform client: fetches the access token that the
// platform issues for the configured key pair and keeps it until it
// expires. Every platform call carries it (see credential.h).
//
//   auto holder = std::make_shared<auth::Client>(cfg);
//   holder->SetClient(spmClient, coreClient);
//   auto [token, err] = holder->Token();   // cached while valid
//
// Type "tenant" asks the project-management user service, type "project"
// the core application service (for cfg.ProjectId); any other type, compared
// exactly, fails with "未知ak、sk类型".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/config/config.h"
#include "base/error.h"
#include "json/json.h"

namespace kestrune::spm {
class Client;
}
namespace kestrune::core {
class Client;
}

namespace kestrune::auth {

// The access token as the platform returns it (JSON in the reply's result).
struct Token {
  std::string TokenType;    // "tokenType": stored, not used
  int64_t ExpiresAt = 0;    // "expiresAt": seconds since 1970-01-01 UTC
  std::string AccessToken;  // "accessToken": sent with each call
};
KESTRUNE_JSON(Token, (TokenType, "tokenType"), (ExpiresAt, "expiresAt"),
              (AccessToken, "accessToken"))

struct [[nodiscard]] TokenResult {
  std::string token;
  Error err;
};

class Client {
 public:
  // cfg: the completed settings (Type, ProjectId, AK and SK are read).
  explicit Client(config::Config cfg);

  // The per-service clients that token requests use.
  void SetClient(std::shared_ptr<spm::Client> spmClient, std::shared_ptr<core::Client> coreClient);

  // The access token: the stored one while the current second is before
  // its ExpiresAt (no margin), else a freshly fetched one. Fetches are
  // serialised: callers arriving during a fetch wait and use its token. A
  // failed fetch changes nothing, so the next call fetches again.
  TokenResult Token();

  // The settings the holder was made with.
  const config::Config& Settings() const { return cfg_; }

 private:
  struct [[nodiscard]] fetchResult {
    kestrune::auth::Token token;
    Error err;
  };
  // Fetches, stores and returns a new token (lock_ held).
  fetchResult getToken();

  std::mutex lock_;
  bool hasToken_ = false;
  kestrune::auth::Token authToken_;
  const config::Config cfg_;
  std::shared_ptr<spm::Client> spmClient_;
  std::shared_ptr<core::Client> coreClient_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace kestrune::auth
