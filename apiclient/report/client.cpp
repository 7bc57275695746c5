/*
 * Binds the report package to its discovery name and makes both of its stubs over one connection,
 * so report and report-copy calls share it.
 */
#include "apiclient/report/client.h"

namespace kestrune::report {

Client::Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
               kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage)
    : ServiceClient("report", std::move(config), std::move(registry), std::move(credential),
                    std::move(tokenStage)) {}

void Client::makeStubs(const kestrune::conn::ClientConnPtr& cc) {
  reportClient = ReportService::NewStub(cc);
  reportCopyClient = ReportCopyService::NewStub(cc);
}

apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage) {
  // Made shared because withCleanup's clean-up keeps its own copy of the pointer, so the client
  // lives until both the caller and the clean-up drop it.
  auto c = std::make_shared<Client>(std::move(config), std::move(registry), std::move(credential),
                                    std::move(tokenStage));
  return apiclient::internal::withCleanup(std::move(c));
}

}  // namespace kestrune::report
