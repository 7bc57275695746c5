// The core service's calls of the platform client (users, logs, table
// schemas and records, messages, data queries, roles, catalogues,
// departments, settings, applications, system variables, backup records,
// task managers, dashboards), grouped by service. A family method is one
// call of its family's template; the special calls (own key checks, the
// caller's token in the metadata, the count through an out parameter) spell
// out their steps.
#include "apiclient/client.h"
#include "apiclient/core/client.h"
#include "apiclient/facade/call.h"
#include "core/core.grpc.pb.h"
#include "errors/errors.h"

namespace kestrune::apiclient {
namespace {

using User = core::UserService::StubInterface;
using Log = core::LogService::StubInterface;
using Schema = core::TableSchemaService::StubInterface;
using Record = core::TableRecordService::StubInterface;
using Message = core::MessageService::StubInterface;
using DataQuery = core::DataQueryService::StubInterface;
using Role = core::RoleService::StubInterface;
using TableData = core::TableDataService::StubInterface;
using Catalog = core::CatalogService::StubInterface;
using Dept = core::DeptService::StubInterface;
using Setting = core::SettingService::StubInterface;
using App = core::AppService::StubInterface;
using SystemVariable = core::SystemVariableService::StubInterface;
using Backup = core::BackupService::StubInterface;
using TaskManager = core::TaskManagerService::StubInterface;
using Dashboard = core::DashboardService::StubInterface;

// The core service's encoding messages.
constexpr std::string_view kQueryMsg = "序列化查询参数为空";
// Each family method passes one of these three as its encoding message: kQueryMsg for query,
// count-query and delete-many calls, kUpdateMsg for update and replace, and kCreateMsg for create,
// create-many and the two post calls. UserPermissionUpdate uses kCreateMsg itself when wrapping
// its own encode failure.
constexpr std::string_view kUpdateMsg = "序列化更新数据为空";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

// The rest of a special call once its checks have passed: the service
// client, one call of rpc with req under callCtx, the reply reading into
// result.
template <class Accessor, class S, class Req>
BytesResult callChecked(const Context& callCtx, Accessor&& access,
                        grpc::Status (S::*rpc)(grpc::ClientContext*, const Req&, api::Response*),
                        const Req& req, Target result) {
  // The stub is requested only after the caller's own checks have passed and its request is built,
  // so a bad argument is reported without asking for the stub. On failure, the bytes are an empty
  // string and the RPC is never sent.
  auto [stub, accessErr] = facade::GetStub(access);
  if (accessErr) return {std::string(), accessErr};
  api::Response res;
  // The call status is not returned directly. ReadReply receives it with the reply and result, so
  // one place turns the pair into the BytesResult. The Error-returning callers then keep only its
  // .err.
  Error callErr = facade::Invoke(callCtx, *stub, rpc, req, &res);
  return facade::ReadReply(callErr, res, result);
}

}  // namespace

// UserService.

Error Client::GetCurrentUserInfo(const Context& ctx, const std::string& projectId,
                                 const std::string& token, Target result) {
  // The token is checked before any context or stub is made, so an empty token never reaches the
  // service.
  if (token.empty()) return errors::New("token is empty");
  // The token travels only in the metadata: the request's own field stays empty.
  core::LoginUserRequest req;
  // TokenContext carries projectId and the token. The reply bytes in the BytesResult are dropped
  // by taking .err; the caller sees the reply only through result.
  return callChecked(
             facade::TokenContext(ctx, projectId, token),
             [this] { return CoreClient->GetUserServiceClient(); }, &User::GetCurrentUserInfo, req,
             result)
      .err;
}

// Checks run in a fixed order: token, then payload presence, then the stub, then encoding. With an
// empty token and an absent payload, for example, the token message is the one returned.
Error Client::UserPermissionUpdate(const Context& ctx, const std::string& projectId,
                                   const std::string& token, Payload createData, Target result) {
  if (token.empty()) return errors::New("token is empty");
  // An absent payload stops the call before a stub is requested, so nothing is encoded or sent.
  if (createData.Absent()) return errors::New("插入数据为空");
  // The stub is fetched before encoding. If the stub cannot be had and the payload would also fail
  // to encode, only the stub error is returned.
  auto [stub, accessErr] = facade::GetStub([this] { return CoreClient->GetUserServiceClient(); });
  if (accessErr) return accessErr;
  json::MarshalResult data = createData.Encode();
  // Wrap keeps the encoder's error as the cause and adds kCreateMsg as context.
  if (data.err) return errors::Wrap(data.err, std::string(kCreateMsg));
  api::CreateRequest req;
  // The encoded bytes are moved into the request rather than copied, since the marshal result is
  // not used again.
  req.set_data(std::move(data.data));
  api::Response res;
  // Unlike the create family, the metadata carries the caller's token as well as projectId.
  Error callErr = facade::Invoke(facade::TokenContext(ctx, projectId, token), *stub,
                                 &User::UserPermissionUpdate, req, &res);
  return facade::ReadReply(callErr, res, result).err;
}

// This is a family call. The template receives the project, the query payload, the reply target,
// the message for a query that cannot be encoded, a lambda that asks CoreClient for the user stub
// only when the template calls it, and the RPC to run.
Error Client::QueryUser(const Context& ctx, const std::string& projectId, Payload query,
                        Target result) {
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetUserServiceClient(); }, &User::Query);
}

// Same shape as QueryUser; only the RPC member differs.
Error Client::QueryUserBackup(const Context& ctx, const std::string& projectId, Payload query,
                              Target result) {
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetUserServiceClient(); }, &User::QueryBackup);
}

// DeleteMany returns more than an error, but only .err is kept here, so callers get the reply
// through result alone.
Error Client::DeleteManyUserBackup(const Context& ctx, const std::string& projectId, Payload query,
                                   Target result) {
  return facade::DeleteMany(
             ctx, projectId, query, result, kQueryMsg,
             [this] { return CoreClient->GetUserServiceClient(); }, &User::DeleteManyBackup)
      .err;
}

// The whole createData payload goes through the create-many template as one unit, with kCreateMsg
// as its encoding message.
Error Client::CreateManyUserBackup(const Context& ctx, const std::string& projectId,
                                   Payload createData, Target result) {
  return facade::CreateMany(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetUserServiceClient(); }, &User::CreateManyBackup);
}

// Get returns the whole BytesResult, so the raw reply bytes reach the caller alongside the error,
// unlike the Error-returning methods.
BytesResult Client::GetUser(const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetUserServiceClient(); },
      &User::Get);
}

// The delete family takes only an id and no encoding message, because there is no payload to
// encode.
Error Client::DeleteUser(const Context& ctx, const std::string& projectId, const std::string& id,
                         Target result) {
  return facade::Delete(
      ctx, projectId, id, result, [this] { return CoreClient->GetUserServiceClient(); },
      &User::Delete);
}

// Update and Replace below take the same arguments and the same kUpdateMsg; they differ only in
// template and RPC.
Error Client::UpdateUser(const Context& ctx, const std::string& projectId, const std::string& id,
                         Payload updateData, Target result) {
  return facade::Update(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetUserServiceClient(); }, &User::Update);
}

Error Client::ReplaceUser(const Context& ctx, const std::string& projectId, const std::string& id,
                          Payload updateData, Target result) {
  return facade::Replace(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetUserServiceClient(); }, &User::Replace);
}

Error Client::CreateUser(const Context& ctx, const std::string& projectId, Payload createData,
                         Target result) {
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetUserServiceClient(); }, &User::Create);
}

// LogService.

Error Client::CreateLog(const Context& ctx, const std::string& projectId, Payload createData,
                        Target result) {
  // Log creation uses the same create template as users, against the log service's stub.
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetLogServiceClient(); }, &Log::Create);
}

BytesResult Client::GetLog(const Context& ctx, const std::string& projectId, const std::string& id,
                           Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetLogServiceClient(); }, &Log::Get);
}

// This is the count-returning family. The caller gets a CountResult holding a count besides the
// error, which QueryBackup shows unpacked into an out parameter.
CountResult Client::QueryLog(const Context& ctx, const std::string& projectId, Payload query,
                             Target result) {
  return facade::CountQuery(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetLogServiceClient(); }, &Log::Query);
}

// TableSchemaService.

Error Client::StatsQuery(const Context& ctx, const std::string& projectId, Payload query,
                         Target result) {
  // The plain query family is used here with the schema service's StatsQuery RPC.
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetTableSchemaServiceClient(); }, &Schema::StatsQuery);
}

Error Client::QueryTableSchema(const Context& ctx, const std::string& projectId, Payload query,
                               Target result) {
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetTableSchemaServiceClient(); }, &Schema::Query);
}

Error Client::QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx,
                                                     const std::string& projectId,
                                                     const std::string& driverId,
                                                     const std::string& groupId, Target result) {
  // Only groupId is required. An empty driverId passes through and is sent as an empty field.
  if (groupId.empty()) return errors::New("实例组ID为空");
  core::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  // ProjectContext carries the project only, with no token.
  return callChecked(
             facade::ProjectContext(ctx, projectId),
             [this] { return CoreClient->GetTableSchemaServiceClient(); },
             &Schema::QueryDeviceByDriverAndGroup, req, result)
      .err;
}

// The request and checks match QueryTableSchemaDeviceByDriverAndGroup; only the RPC member
// differs.
Error Client::QueryOnlyTableSchemaDeviceByDriverAndGroup(const Context& ctx,
                                                         const std::string& projectId,
                                                         const std::string& driverId,
                                                         const std::string& groupId,
                                                         Target result) {
  // The same group check is applied before the request is built, so an empty group never reaches
  // the service.
  if (groupId.empty()) return errors::New("实例组ID为空");
  core::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  return callChecked(
             facade::ProjectContext(ctx, projectId),
             [this] { return CoreClient->GetTableSchemaServiceClient(); },
             &Schema::QueryTableDeviceByDriverAndGroup, req, result)
      .err;
}

Error Client::FindDevice(const Context& ctx, const std::string& projectId,
                         const std::string& driverId, const std::string& groupId,
                         const std::string& tableId, const std::string& deviceId, Target result) {
  // groupId is checked before deviceId, so when both are empty the group message is returned.
  // driverId and tableId are not checked and may be sent empty.
  if (groupId.empty()) return errors::New("实例组ID为空");
  if (deviceId.empty()) return errors::New("设备ID为空");
  // The request carries all four identifiers; the service gets them as given, apart from the two
  // checks above.
  core::GetDataDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  req.set_table(tableId);
  req.set_id(deviceId);
  return callChecked(
             facade::ProjectContext(ctx, projectId),
             [this] { return CoreClient->GetTableSchemaServiceClient(); }, &Schema::FindDevice, req,
             result)
      .err;
}

// There are no input checks here, so failures can only come from getting the stub, from the call,
// or from reading the reply.
Error Client::QueryEmulator(const Context& ctx, const std::string& projectId, Target result) {
  api::QueryRequest req;  // no query bytes
  return callChecked(
             facade::ProjectContext(ctx, projectId),
             [this] { return CoreClient->GetTableSchemaServiceClient(); }, &Schema::QueryEmulator,
             req, result)
      .err;
}

BytesResult Client::GetTableSchema(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetTableSchemaServiceClient(); },
      &Schema::Get);
}

Error Client::DeleteTableSchema(const Context& ctx, const std::string& projectId,
                                const std::string& id, Target result) {
  return facade::Delete(
      ctx, projectId, id, result, [this] { return CoreClient->GetTableSchemaServiceClient(); },
      &Schema::Delete);
}

Error Client::UpdateTableSchema(const Context& ctx, const std::string& projectId,
                                const std::string& id, Payload updateData, Target result) {
  return facade::Update(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetTableSchemaServiceClient(); }, &Schema::Update);
}

Error Client::ReplaceTableSchema(const Context& ctx, const std::string& projectId,
                                 const std::string& id, Payload updateData, Target result) {
  return facade::Replace(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetTableSchemaServiceClient(); }, &Schema::Replace);
}

Error Client::CreateTableSchema(const Context& ctx, const std::string& projectId,
                                Payload createData, Target result) {
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetTableSchemaServiceClient(); }, &Schema::Create);
}

Error Client::FindTableCommandById(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Target result) {
  return facade::Delete(
      ctx, projectId, id, result, [this] { return CoreClient->GetTableSchemaServiceClient(); },
      &Schema::FindCommandByID);
}

// TableRecordService.

CountResult Client::QueryTableRecord(const Context& ctx, const std::string& projectId,
                                     Payload query, Target result) {
  // Record queries use the count family, so callers receive the count with the error.
  return facade::CountQuery(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetTableRecordServiceClient(); }, &Record::Query);
}

BytesResult Client::GetTableRecord(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Target result) {
  // Records are fetched by id alone, with the whole BytesResult returned.
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetTableRecordServiceClient(); },
      &Record::Get);
}

Error Client::DeleteTableRecord(const Context& ctx, const std::string& projectId,
                                const std::string& id, Target result) {
  return facade::Delete(
      ctx, projectId, id, result, [this] { return CoreClient->GetTableRecordServiceClient(); },
      &Record::Delete);
}

Error Client::UpdateTableRecord(const Context& ctx, const std::string& projectId,
                                const std::string& id, Payload updateData, Target result) {
  return facade::Update(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetTableRecordServiceClient(); }, &Record::Update);
}

Error Client::ReplaceTableRecord(const Context& ctx, const std::string& projectId,
                                 const std::string& id, Payload updateData, Target result) {
  return facade::Replace(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetTableRecordServiceClient(); }, &Record::Replace);
}

Error Client::CreateTableRecord(const Context& ctx, const std::string& projectId,
                                Payload createData, Target result) {
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetTableRecordServiceClient(); }, &Record::Create);
}

// MessageService.

Error Client::CreateMessage(const Context& ctx, const std::string& projectId, Payload createData,
                            Target result) {
  // Message creation and querying follow the log pattern: create through the create family, query
  // through the count family.
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetMessageServiceClient(); }, &Message::Create);
}

CountResult Client::QueryMessage(const Context& ctx, const std::string& projectId, Payload query,
                                 Target result) {
  return facade::CountQuery(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetMessageServiceClient(); }, &Message::Query);
}

// DataQueryService.

Error Client::PostLatest(const Context& ctx, const std::string& projectId, Payload createData,
                         Target result) {
  // The post calls go through the create family, so a payload that cannot be encoded is reported
  // with kCreateMsg.
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetDataQueryServiceClient(); }, &DataQuery::PostLatest);
}

// GetQuery sends its payload through the query family with kQueryMsg, even though its name
// suggests a fetch.
Error Client::GetQuery(const Context& ctx, const std::string& projectId, Payload query,
                       Target result) {
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetDataQueryServiceClient(); }, &DataQuery::GetQuery);
}

// Same path as PostLatest, against the PostQuery RPC.
Error Client::PostQuery(const Context& ctx, const std::string& projectId, Payload createData,
                        Target result) {
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetDataQueryServiceClient(); }, &DataQuery::PostQuery);
}

// RoleService.

Error Client::QueryRole(const Context& ctx, const std::string& projectId, Payload query,
                        Target result) {
  // Role querying uses the plain query family with the project-only context.
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetRoleServiceClient(); }, &Role::Query);
}

Error Client::AdminRoleCheck(const Context& ctx, const std::string& projectId,
                             const std::string& token, Target result) {
  // An empty token stops the call before any stub is requested. The request body is empty, so
  // beyond the project the service receives only the token carried in the metadata.
  if (token.empty()) return errors::New("无Token认证信息");
  api::EmptyRequest req;
  return callChecked(
             facade::TokenContext(ctx, projectId, token),
             [this] { return CoreClient->GetRoleServiceClient(); }, &Role::AdminRoleCheck, req,
             result)
      .err;
}

BytesResult Client::GetRole(const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetRoleServiceClient(); },
      &Role::Get);
}

// TableDataService.

Error Client::GetWarningFilterIDs(const Context& ctx, const std::string& projectId,
                                  const std::string& token, Target result) {
  // Unlike AdminRoleCheck, the service is connected before the token is checked.
  auto [stub, accessErr] =
      facade::GetStub([this] { return CoreClient->GetTableDataServiceClient(); });
  // If the stub cannot be had and the token is also empty, the stub error is the one returned.
  if (accessErr) return accessErr;
  if (token.empty()) return errors::New("无Token认证信息");
  api::EmptyRequest req;
  api::Response res;
  // The token context is built only after the token check has passed.
  Error callErr = facade::Invoke(facade::TokenContext(ctx, projectId, token), *stub,
                                 &TableData::GetWarningFilterIDs, req, &res);
  return facade::ReadReply(callErr, res, result).err;
}

BytesResult Client::FindTagByID(const Context& ctx, const std::string& projectId,
                                const std::string& tableId, const std::string& id, Target result) {
  // Both checks return an empty byte string with their error, matching the shape of callChecked's
  // own failures. tableId is checked before id.
  if (tableId.empty()) return {std::string(), errors::New("表为空")};
  if (id.empty()) return {std::string(), errors::New("设备id为空")};
  core::GetOrDeleteDataRequest req;
  req.set_table(tableId);
  req.set_id(id);
  // The full BytesResult is returned, so the reply bytes reach the caller as well as result.
  return callChecked(
      facade::ProjectContext(ctx, projectId),
      [this] { return CoreClient->GetTableDataServiceClient(); }, &TableData::FindTagByID, req,
      result);
}

Error Client::FindTableDataCommandById(const Context& ctx, const std::string& projectId,
                                       const std::string& tableId, const std::string& id,
                                       Target result) {
  // One message covers both missing fields, so the caller cannot tell which one was empty.
  if (tableId.empty() || id.empty()) return errors::New("表或记录id为空");
  core::GetOrDeleteDataRequest req;
  req.set_table(tableId);
  req.set_id(id);
  return callChecked(
             facade::ProjectContext(ctx, projectId),
             [this] { return CoreClient->GetTableDataServiceClient(); },
             &TableData::FindCommandByID, req, result)
      .err;
}

// CatalogService.

Error Client::QueryCatalog(const Context& ctx, const std::string& projectId, Payload query,
                           Target result) {
  // Catalogues, departments, settings and applications below each pair a plain query with a get by
  // id, except settings, which has only the query.
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetCatalogServiceClient(); }, &Catalog::Query);
}

BytesResult Client::GetCatalog(const Context& ctx, const std::string& projectId,
                               const std::string& id, Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetCatalogServiceClient(); },
      &Catalog::Get);
}

// DeptService.

Error Client::QueryDept(const Context& ctx, const std::string& projectId, Payload query,
                        Target result) {
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetDeptServiceClient(); }, &Dept::Query);
}

BytesResult Client::GetDept(const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetDeptServiceClient(); },
      &Dept::Get);
}

// SettingService.

Error Client::QuerySetting(const Context& ctx, const std::string& projectId, Payload query,
                           Target result) {
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetSettingServiceClient(); }, &Setting::Query);
}

// AppService.

Error Client::QueryApp(const Context& ctx, const std::string& projectId, Payload query,
                       Target result) {
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetAppServiceClient(); }, &App::Query);
}

BytesResult Client::GetApp(const Context& ctx, const std::string& projectId, const std::string& id,
                           Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetAppServiceClient(); }, &App::Get);
}

// SystemVariableService.

Error Client::QuerySystemVariable(const Context& ctx, const std::string& projectId, Payload query,
                                  Target result) {
  // System variables get the full set: query, get, delete, update, replace and create, each
  // through its family template.
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetSystemVariableServiceClient(); }, &SystemVariable::Query);
}

BytesResult Client::GetSystemVariable(const Context& ctx, const std::string& projectId,
                                      const std::string& id, Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetSystemVariableServiceClient(); },
      &SystemVariable::Get);
}

Error Client::DeleteSystemVariable(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Target result) {
  return facade::Delete(
      ctx, projectId, id, result, [this] { return CoreClient->GetSystemVariableServiceClient(); },
      &SystemVariable::Delete);
}

Error Client::UpdateSystemVariable(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Payload updateData, Target result) {
  return facade::Update(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetSystemVariableServiceClient(); }, &SystemVariable::Update);
}

Error Client::ReplaceSystemVariable(const Context& ctx, const std::string& projectId,
                                    const std::string& id, Payload updateData, Target result) {
  return facade::Replace(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetSystemVariableServiceClient(); }, &SystemVariable::Replace);
}

Error Client::CreateSystemVariable(const Context& ctx, const std::string& projectId,
                                   Payload createData, Target result) {
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetSystemVariableServiceClient(); }, &SystemVariable::Create);
}

// BackupService.

Error Client::QueryBackup(const Context& ctx, const std::string& projectId, Payload query,
                          Target result, int64_t* count) {
  // The count family is reused, but the count leaves through the out parameter instead of the
  // return value.
  CountResult r = facade::CountQuery(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetBackupServiceClient(); }, &Backup::Query);
  if (r.err) return r.err;
  // count is optional. A null pointer skips the write, and when r.err is set the early return
  // leaves *count unchanged.
  if (count != nullptr) *count = r.count;
  // A default-constructed Error is returned on success.
  return Error();
}

BytesResult Client::GetBackup(const Context& ctx, const std::string& projectId,
                              const std::string& id, Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetBackupServiceClient(); },
      &Backup::Get);
}

Error Client::DeleteBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                           Target result) {
  // Backups can be deleted and updated by id but have no replace or create here.
  return facade::Delete(
      ctx, projectId, id, result, [this] { return CoreClient->GetBackupServiceClient(); },
      &Backup::Delete);
}

Error Client::UpdateBackup(const Context& ctx, const std::string& projectId, const std::string& id,
                           Payload updateData, Target result) {
  return facade::Update(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetBackupServiceClient(); }, &Backup::Update);
}

// TaskManagerService.

Error Client::QueryTaskManager(const Context& ctx, const std::string& projectId, Payload query,
                               Target result) {
  // Task managers have the full set of query, get, delete, update, replace and create.
  return facade::Query(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetTaskManagerServiceClient(); }, &TaskManager::Query);
}

BytesResult Client::GetTaskManager(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return CoreClient->GetTaskManagerServiceClient(); },
      &TaskManager::Get);
}

Error Client::DeleteTaskManager(const Context& ctx, const std::string& projectId,
                                const std::string& id, Target result) {
  return facade::Delete(
      ctx, projectId, id, result, [this] { return CoreClient->GetTaskManagerServiceClient(); },
      &TaskManager::Delete);
}

Error Client::UpdateTaskManager(const Context& ctx, const std::string& projectId,
                                const std::string& id, Payload updateData, Target result) {
  return facade::Update(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetTaskManagerServiceClient(); }, &TaskManager::Update);
}

Error Client::ReplaceTaskManager(const Context& ctx, const std::string& projectId,
                                 const std::string& id, Payload updateData, Target result) {
  // Replace uses kUpdateMsg like Update; only the template and RPC differ.
  return facade::Replace(
      ctx, projectId, id, updateData, result, kUpdateMsg,
      [this] { return CoreClient->GetTaskManagerServiceClient(); }, &TaskManager::Replace);
}

Error Client::CreateTaskManager(const Context& ctx, const std::string& projectId,
                                Payload createData, Target result) {
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetTaskManagerServiceClient(); }, &TaskManager::Create);
}

// DashboardService.

Error Client::CreateDashboard(const Context& ctx, const std::string& projectId, Payload createData,
                              Target result) {
  // Dashboards, like logs and messages, pair a create with a count query.
  return facade::Create(
      ctx, projectId, createData, result, kCreateMsg,
      [this] { return CoreClient->GetDashboardServiceClient(); }, &Dashboard::Create);
}

CountResult Client::QueryDashboard(const Context& ctx, const std::string& projectId, Payload query,
                                   Target result) {
  // The CountResult is returned as-is, so callers read both its count and its error.
  return facade::CountQuery(
      ctx, projectId, query, result, kQueryMsg,
      [this] { return CoreClient->GetDashboardServiceClient(); }, &Dashboard::Query);
}

}  // namespace kestrune::apiclient
