// The per-service client of the algorithm service ("algorithm" in the
// registry): one gRPC connection and one HTTP client, and the stubs of its
// services over that connection.
//
// Unlike the other per-service clients it connects when it is made (HTTP
// client, then gRPC connection), and its two stubs are public fields that
// callers may read directly once NewClient has succeeded.
//
//   auto [stub, err] = client->GetAlgorithmServiceClient();   // already connected
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/algorithm/algorithm.h"
#include "apiclient/internal/service_client.h"

namespace kestrune::algorithm {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<AlgorithmService::StubInterface> GetAlgorithmServiceClient() {
    return stub(AlgorithmClient);
  }
  apiclient::StubResult<LocalAlgorithmService::StubInterface> GetLocalAlgorithmClient() {
    return stub(LocalAlgorithmClient);
  }

  // Set at construction; open to direct reading.
  std::shared_ptr<AlgorithmService::StubInterface> AlgorithmClient;
  std::shared_ptr<LocalAlgorithmService::StubInterface> LocalAlgorithmClient;

 private:
  friend apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config,
                                                             kestrune::conn::RegistryPtr,
                                                             kestrune::conn::DialOption,
                                                             kestrune::conn::Middleware);
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;
};

// Stores what it is given, then makes the HTTP client and the connection
// (each logging its line). A failure returns that error alone, after
// closing an HTTP client made here.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::algorithm
