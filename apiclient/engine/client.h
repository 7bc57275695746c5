// The per-service client of the flow engine ("flow-engine" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
// The flow-engine stub's accessor bears the name GetDataServiceClient.
//
//   auto [stub, err] = client->GetDataServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/engine/engine.h"
#include "apiclient/internal/service_client.h"

namespace kestrune::engine {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<EngineService::StubInterface> GetDataServiceClient() {
    return stub(engineServiceClient);
  }
  apiclient::StubResult<PluginService::StubInterface> GetPluginServiceClient() {
    return stub(pluginServiceClient);
  }
  apiclient::StubResult<FlowJobCronService::StubInterface> GetFlowJobCronServiceClient() {
    return stub(flowJobCronServiceClient);
  }
  apiclient::StubResult<FlowLogCronService::StubInterface> GetFlowLogCronServiceClient() {
    return stub(flowLogCronServiceClient);
  }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<EngineService::StubInterface> engineServiceClient;
  std::shared_ptr<PluginService::StubInterface> pluginServiceClient;
  std::shared_ptr<FlowJobCronService::StubInterface> flowJobCronServiceClient;
  std::shared_ptr<FlowLogCronService::StubInterface> flowLogCronServiceClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::engine
