// The per-service client of the project-management service ("spm" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
// Its HTTP client serves the project query; the token holder uses
// GetUserServiceClient for tokens of type "tenant".
//
//   auto [stub, err] = client->GetProjectServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/internal/service_client.h"
#include "apiclient/spm/spm.h"

namespace kestrune::spm {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<ProjectService::StubInterface> GetProjectServiceClient() {
    return stub(projectClient);
  }
  apiclient::StubResult<UserService::StubInterface> GetUserServiceClient() {
    return stub(userClient);
  }
  apiclient::StubResult<SettingService::StubInterface> GetSettingServiceClient() {
    return stub(settingClient);
  }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<ProjectService::StubInterface> projectClient;
  std::shared_ptr<UserService::StubInterface> userClient;
  std::shared_ptr<SettingService::StubInterface> settingClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::spm
