// The per-service client of the data service ("data-service" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
//   auto [stub, err] = client->GetDataServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/dataservice/dataservice.h"
#include "apiclient/internal/service_client.h"

namespace kestrune::dataservice {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<DataService::StubInterface> GetDataServiceClient() {
    return stub(dataServiceClient);
  }
  apiclient::StubResult<DataGroupService::StubInterface> GetDataGroupServiceClient() {
    return stub(dataGroupServiceClient);
  }
  apiclient::StubResult<DataInterfaceService::StubInterface> GetDataInterfaceServiceClient() {
    return stub(dataInterfaceServiceClient);
  }
  apiclient::StubResult<DatasetViewService::StubInterface> GetDatasetViewServiceClient() {
    return stub(datasetViewServiceClient);
  }
  apiclient::StubResult<DatasetService::StubInterface> GetDatasetServiceClient() {
    return stub(datasetServiceClient);
  }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<DataService::StubInterface> dataServiceClient;
  std::shared_ptr<DataGroupService::StubInterface> dataGroupServiceClient;
  std::shared_ptr<DataInterfaceService::StubInterface> dataInterfaceServiceClient;
  std::shared_ptr<DatasetViewService::StubInterface> datasetViewServiceClient;
  std::shared_ptr<DatasetService::StubInterface> datasetServiceClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::dataservice
