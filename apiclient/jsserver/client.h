// The per-service client of the script server ("js-server" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
//   auto [stub, err] = client->GetScriptClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/internal/service_client.h"
#include "apiclient/jsserver/jsserver.h"

namespace kestrune::jsserver {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<Script::StubInterface> GetScriptClient() { return stub(scriptClient); }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<Script::StubInterface> scriptClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::jsserver
