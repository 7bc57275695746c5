/*
 * Builds the core service's client and fills in its stubs. The constructor hands the name "core",
 * the config, registry, credential and token stage to ServiceClient. makeStubs, an override of
 * ServiceClient's hook, creates each service stub from the one connection it is given. NewClient
 * makes a shared Client and passes it to withCleanup, whose result it returns.
 */
#include "apiclient/core/client.h"

namespace kestrune::core {

Client::Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
               kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage)
    : ServiceClient("core", std::move(config), std::move(registry), std::move(credential),
                    std::move(tokenStage)) {}

// Every stub is built from the same cc, so all sixteen services share one connection. The order of
// assignment does not matter.
void Client::makeStubs(const kestrune::conn::ClientConnPtr& cc) {
  appServiceClient = AppService::NewStub(cc);
  userServiceClient = UserService::NewStub(cc);
  logServiceClient = LogService::NewStub(cc);
  tableSchemaClient = TableSchemaService::NewStub(cc);
  tableRecordClient = TableRecordService::NewStub(cc);
  tableDataClient = TableDataService::NewStub(cc);
  messageClient = MessageService::NewStub(cc);
  dataQueryClient = DataQueryService::NewStub(cc);
  roleClient = RoleService::NewStub(cc);
  catalogClient = CatalogService::NewStub(cc);
  deptClient = DeptService::NewStub(cc);
  settingClient = SettingService::NewStub(cc);
  systemVariablServiceClient = SystemVariableService::NewStub(cc);
  backupServiceClient = BackupService::NewStub(cc);
  taskManagerServiceClient = TaskManagerService::NewStub(cc);
  dashboardClient = DashboardService::NewStub(cc);
}

apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage) {
  auto c = std::make_shared<Client>(std::move(config), std::move(registry), std::move(credential),
                                    std::move(tokenStage));
  // The shared pointer is moved in, so NewClient keeps no reference of its own.
  return apiclient::internal::withCleanup(std::move(c));
}

}  // namespace kestrune::core
