/*
 * Builds the sync service's client. The base class gets the registry name "sync" and the
 * connection inputs, and fills in the single stub through makeStubs once it has a connection.
 */
#include "apiclient/sync/client.h"

namespace kestrune::sync {

Client::Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
               kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage)
    : ServiceClient("sync", std::move(config), std::move(registry), std::move(credential),
                    std::move(tokenStage)) {}

// Called with the new connection; this is the only stub the service has.
void Client::makeStubs(const kestrune::conn::ClientConnPtr& cc) {
  syncClient = SyncService::NewStub(cc);
}

apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage) {
  auto c = std::make_shared<Client>(std::move(config), std::move(registry), std::move(credential),
                                    std::move(tokenStage));
  // The new client goes through withCleanup, and the result is returned as is.
  return apiclient::internal::withCleanup(std::move(c));
}

}  // namespace kestrune::sync
