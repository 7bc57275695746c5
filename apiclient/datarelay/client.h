// The per-service client of the data-relay record service ("data-relay" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
// The relay connection dials the data-relay service by itself and does
// not use this client.
//
//   auto [stub, err] = client->GetDataRelayServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/datarelay/datarelay.h"
#include "apiclient/internal/service_client.h"

namespace kestrune::datarelay {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<DataRelayService::StubInterface> GetDataRelayServiceClient() {
    return stub(dataRelayServiceClient);
  }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<DataRelayService::StubInterface> dataRelayServiceClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::datarelay
