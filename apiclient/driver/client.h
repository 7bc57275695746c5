// The per-service client of the driver service ("driver" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
// GetDriverInstructCronServiceClient hands out the instruct-cron service
// through the event-cron interface (both have the same procedures); its
// calls go to "/driver.DriverInstructCronService/...".
//
//   auto [stub, err] = client->GetDriverServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/driver/driver.h"
#include "apiclient/internal/service_client.h"
#include "driver/driver.grpc.pb.h"

namespace kestrune::driver {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<DriverService::StubInterface> GetDriverServiceClient() {
    return stub(driverClient);
  }
  apiclient::StubResult<DriverInstanceService::StubInterface> GetDriverInstanceServiceClient() {
    return stub(driverInstanceServiceClient);
  }
  apiclient::StubResult<DriverEventCronService::StubInterface> GetDriverEventCronServiceClient() {
    return stub(driverEventCronServiceClient);
  }
  apiclient::StubResult<DriverEventCronService::StubInterface>
  GetDriverInstructCronServiceClient() {
    return stub(driverInstructCronServiceClient);
  }
  apiclient::StubResult<DriverInstructService::StubInterface> GetDriverInstructServiceClient() {
    return stub(driverInstructServiceClient);
  }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<DriverService::StubInterface> driverClient;
  std::shared_ptr<DriverInstanceService::StubInterface> driverInstanceServiceClient;
  std::shared_ptr<DriverEventCronService::StubInterface> driverEventCronServiceClient;
  std::shared_ptr<DriverEventCronService::StubInterface> driverInstructCronServiceClient;
  std::shared_ptr<DriverInstructService::StubInterface> driverInstructServiceClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::driver
