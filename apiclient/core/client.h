// The per-service client of the core service ("core" in the registry): one gRPC
// connection and one HTTP client, each made on first use, and the stubs
// of its services over that connection.
//
// Its HTTP client serves the table-schema query and the media-library
// upload; the token holder uses GetAppServiceClient for tokens of type
// "project".
//
//   auto [stub, err] = client->GetAppServiceClient();   // connects on first use
//   if (err) return err;
#pragma once

#include <memory>

#include "apiclient/core/core.h"
#include "apiclient/internal/service_client.h"
#include "core/core.grpc.pb.h"

namespace kestrune::core {

// This final ServiceClient subclass holds one stub field per core service. Each getter passes its
// field to the base stub() helper, and the fields are assigned only in makeStubs, all from one
// connection.
class Client final : public apiclient::internal::ServiceClient {
 public:
  // All four arguments are taken by value and moved into the base along with the service name.
  Client(kestrune::config::Config config, kestrune::conn::RegistryPtr registry,
         kestrune::conn::DialOption credential, kestrune::conn::Middleware tokenStage);

  // Every getter below has this shape: the StubResult carries a stub or an error, and callers
  // unpack it as in the usage example above.
  apiclient::StubResult<AppService::StubInterface> GetAppServiceClient() {
    return stub(appServiceClient);
  }
  apiclient::StubResult<UserService::StubInterface> GetUserServiceClient() {
    return stub(userServiceClient);
  }
  apiclient::StubResult<LogService::StubInterface> GetLogServiceClient() {
    return stub(logServiceClient);
  }
  apiclient::StubResult<TableSchemaService::StubInterface> GetTableSchemaServiceClient() {
    return stub(tableSchemaClient);
  }
  apiclient::StubResult<TableRecordService::StubInterface> GetTableRecordServiceClient() {
    return stub(tableRecordClient);
  }
  apiclient::StubResult<TableDataService::StubInterface> GetTableDataServiceClient() {
    return stub(tableDataClient);
  }
  apiclient::StubResult<MessageService::StubInterface> GetMessageServiceClient() {
    return stub(messageClient);
  }
  apiclient::StubResult<DataQueryService::StubInterface> GetDataQueryServiceClient() {
    return stub(dataQueryClient);
  }
  apiclient::StubResult<RoleService::StubInterface> GetRoleServiceClient() {
    return stub(roleClient);
  }
  apiclient::StubResult<CatalogService::StubInterface> GetCatalogServiceClient() {
    return stub(catalogClient);
  }
  apiclient::StubResult<DeptService::StubInterface> GetDeptServiceClient() {
    return stub(deptClient);
  }
  apiclient::StubResult<SettingService::StubInterface> GetSettingServiceClient() {
    return stub(settingClient);
  }
  apiclient::StubResult<SystemVariableService::StubInterface> GetSystemVariableServiceClient() {
    return stub(systemVariablServiceClient);
  }
  apiclient::StubResult<BackupService::StubInterface> GetBackupServiceClient() {
    return stub(backupServiceClient);
  }
  apiclient::StubResult<TaskManagerService::StubInterface> GetTaskManagerServiceClient() {
    return stub(taskManagerServiceClient);
  }
  apiclient::StubResult<DashboardService::StubInterface> GetDashboardServiceClient() {
    return stub(dashboardClient);
  }

 private:
  // This override is private, so code outside the class cannot rebuild the stubs. It assigns all
  // sixteen fields below from cc.
  void makeStubs(const kestrune::conn::ClientConnPtr& cc) override;

  // Each field stays null until makeStubs assigns it. A getter hands its field to stub() by
  // reference name, so a new service needs both a field here and an assignment in makeStubs.
  std::shared_ptr<AppService::StubInterface> appServiceClient;
  std::shared_ptr<UserService::StubInterface> userServiceClient;
  std::shared_ptr<LogService::StubInterface> logServiceClient;
  std::shared_ptr<TableSchemaService::StubInterface> tableSchemaClient;
  std::shared_ptr<TableRecordService::StubInterface> tableRecordClient;
  std::shared_ptr<TableDataService::StubInterface> tableDataClient;
  std::shared_ptr<MessageService::StubInterface> messageClient;
  std::shared_ptr<DataQueryService::StubInterface> dataQueryClient;
  std::shared_ptr<RoleService::StubInterface> roleClient;
  std::shared_ptr<CatalogService::StubInterface> catalogClient;
  std::shared_ptr<DeptService::StubInterface> deptClient;
  std::shared_ptr<SettingService::StubInterface> settingClient;
  // The getter GetSystemVariableServiceClient reads this field under its name as spelled here.
  std::shared_ptr<SystemVariableService::StubInterface> systemVariablServiceClient;
  std::shared_ptr<BackupService::StubInterface> backupServiceClient;
  std::shared_ptr<TaskManagerService::StubInterface> taskManagerServiceClient;
  std::shared_ptr<DashboardService::StubInterface> dashboardClient;
};

// Stores what it is given; connects nothing.
apiclient::NewServiceClientResult<Client> NewClient(kestrune::config::Config config,
                                                    kestrune::conn::RegistryPtr registry,
                                                    kestrune::conn::DialOption credential,
                                                    kestrune::conn::Middleware tokenStage);

}  // namespace kestrune::core
