// The per-service client of the flow service ("flow" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
//   auto [stub, err] = client->GetFlowTaskServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/flow/flow.h"
#include "apiclient/internal/service_client.h"

namespace kestrune::flow {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<FlowTaskService::StubInterface> GetFlowTaskServiceClient() {
    return stub(flowTaskClient);
  }
  apiclient::StubResult<FlowService::StubInterface> GetFlowServiceClient() {
    return stub(flowClient);
  }
  apiclient::StubResult<FlowTriggerRecordService::StubInterface>
  GetFlowTriggerRecordServiceClient() {
    return stub(flowTriggerRecordServiceClient);
  }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<FlowTaskService::StubInterface> flowTaskClient;
  std::shared_ptr<FlowService::StubInterface> flowClient;
  std::shared_ptr<FlowTriggerRecordService::StubInterface> flowTriggerRecordServiceClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::flow
