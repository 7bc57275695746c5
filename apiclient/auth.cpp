// The access token of the platform client, as its token holder gives it.
#include "apiclient/auth/client.h"
#include "apiclient/client.h"

namespace kestrune::apiclient {

TextResult Client::GetToken() {
  auth::TokenResult r = AuthClient->Token();
  return {std::move(r.token), r.err};
}

}  // namespace kestrune::apiclient
