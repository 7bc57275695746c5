/*
 * Builds the flow-engine service client. The constructor gives ServiceClient the registry name
 * "flow-engine" with the config, registry, credential and token stage. makeStubs builds every
 * service stub over one connection. NewClient passes the shared Client through withCleanup.
 */
#include "apiclient/engine/client.h"

namespace kestrune::engine {

Client::Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
               kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage)
    : ServiceClient("flow-engine", std::move(config), std::move(registry), std::move(credential),
                    std::move(tokenStage)) {}

// This overrides the ServiceClient hook. All four stubs are created over the same cc, so they
// share one connection.
void Client::makeStubs(const kestrune::conn::ClientConnPtr& cc) {
  engineServiceClient = EngineService::NewStub(cc);
  pluginServiceClient = PluginService::NewStub(cc);
  flowJobCronServiceClient = FlowJobCronService::NewStub(cc);
  flowLogCronServiceClient = FlowLogCronService::NewStub(cc);
}

apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage) {
  auto c = std::make_shared<Client>(std::move(config), std::move(registry), std::move(credential),
                                    std::move(tokenStage));
  return apiclient::internal::withCleanup(std::move(c));
}

}  // namespace kestrune::engine
