// The per-service client of the warning service ("warning" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
//   auto [stub, err] = client->GetWarnServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/internal/service_client.h"
#include "apiclient/warning/warning.h"

namespace kestrune::warning {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<WarnService::StubInterface> GetWarnServiceClient() {
    return stub(warnClient);
  }
  apiclient::StubResult<RuleService::StubInterface> GetRuleServiceClient() {
    return stub(ruleClient);
  }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<WarnService::StubInterface> warnClient;
  std::shared_ptr<RuleService::StubInterface> ruleClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::warning
