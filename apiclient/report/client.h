// The per-service client of the report service ("report" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
//   auto [stub, err] = client->GetReportServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/internal/service_client.h"
#include "apiclient/report/report.h"

namespace kestrune::report {

class Client final : public apiclient::internal::ServiceClient {
 public:
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  apiclient::StubResult<ReportService::StubInterface> GetReportServiceClient() {
    return stub(reportClient);
  }
  apiclient::StubResult<ReportCopyService::StubInterface> GetReportCopyServiceClient() {
    return stub(reportCopyClient);
  }

 private:
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  std::shared_ptr<ReportService::StubInterface> reportClient;
  std::shared_ptr<ReportCopyService::StubInterface> reportCopyClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::report
