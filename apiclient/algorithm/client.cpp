/*
 * Builds the algorithm service's client. The constructor passes the name "algorithm" and the
 * connection settings to ServiceClient, and makeStubs creates both stubs over a connection.
 * NewClient makes the HTTP client, then the gRPC connection.
 */
#include "apiclient/algorithm/client.h"

namespace kestrune::algorithm {

Client::Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
               kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage)
    : ServiceClient("algorithm", std::move(config), std::move(registry), std::move(credential),
                    std::move(tokenStage)) {}

void Client::makeStubs(const kestrune::conn::ClientConnPtr& cc) {
  AlgorithmClient = AlgorithmService::NewStub(cc);
  LocalAlgorithmClient = LocalAlgorithmService::NewStub(cc);
}

apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage) {
  auto c = std::make_shared<Client>(std::move(config), std::move(registry), std::move(credential),
                                    std::move(tokenStage));
  kestrune::Error err = c->createRestConn();
  // The gRPC connection is tried only when the HTTP client was made; on either failure Cleanup
  // runs and the result holds only the error.
  if (!err) err = c->createConn();
  if (err) {
    c->Cleanup();
    return {nullptr, nullptr, err};
  }
  return apiclient::internal::withCleanup(std::move(c));
}

}  // namespace kestrune::algorithm
