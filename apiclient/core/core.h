// The core service protocol: the generated messages of "core/core.proto"
// (include "core/core.grpc.pb.h" as well for the service stubs; it is large,
// so this header leaves it out), plus what the protocol promises beyond
// protoc's C++ output: the method path of every RPC and the stream index of
// the backup streams. The schema has no enumerations; for absent-safe field
// access use api::OrDefault.
//
// Every generated name of ::core is reachable as kestrune::core::..., so code
// inside namespace kestrune can write core::QueryDataRequest.
//
//   auto stub = core::BackupService::NewStub(channel);
//   auto up = stub->Upload(&cc, &reply);    // Write chunks, WritesDone, Finish
#pragma once

#include <string_view>

#include "apiclient/api/messages.h"
#include "core/core.pb.h"

namespace kestrune::core {

using namespace ::core;

// Method paths: "/" package "." service "/" RPC, in schema order.
inline constexpr std::string_view AppService_GetToken_FullMethodName = "/core.AppService/GetToken";
// Every constant here is a string_view over a string literal, so its data stays valid for the
// whole program and ends with a terminating null. The test compares each one to the path built
// from the descriptors, so a changed literal fails there. Query and Get here take the common
// api.QueryRequest and api.GetOrDeleteRequest and, like every RPC in this list except
// BackupService Download, reply with api.Response.
inline constexpr std::string_view AppService_Query_FullMethodName = "/core.AppService/Query";
inline constexpr std::string_view AppService_Get_FullMethodName = "/core.AppService/Get";
// LogService's three RPCs take only the common api requests: Create takes an api.CreateRequest,
// Get an api.GetOrDeleteRequest and Query an api.QueryRequest.
inline constexpr std::string_view LogService_Create_FullMethodName = "/core.LogService/Create";
inline constexpr std::string_view LogService_Get_FullMethodName = "/core.LogService/Get";
inline constexpr std::string_view LogService_Query_FullMethodName = "/core.LogService/Query";
// UserService has ten RPCs, from Query through CreateManyBackup. Update and Replace both take
// api.UpdateRequest, and Get and Delete both take api.GetOrDeleteRequest, so only the path tells
// the two RPCs of such a pair apart.
inline constexpr std::string_view UserService_Query_FullMethodName = "/core.UserService/Query";
inline constexpr std::string_view UserService_Get_FullMethodName = "/core.UserService/Get";
inline constexpr std::string_view UserService_Delete_FullMethodName = "/core.UserService/Delete";
inline constexpr std::string_view UserService_Update_FullMethodName = "/core.UserService/Update";
inline constexpr std::string_view UserService_Replace_FullMethodName = "/core.UserService/Replace";
inline constexpr std::string_view UserService_Create_FullMethodName = "/core.UserService/Create";
// GetCurrentUserInfo is the one UserService RPC with a core request, core.LoginUserRequest; a
// default instance of that message serializes to zero bytes.
inline constexpr std::string_view UserService_GetCurrentUserInfo_FullMethodName =
    "/core.UserService/GetCurrentUserInfo";
inline constexpr std::string_view UserService_UserPermissionUpdate_FullMethodName =
    "/core.UserService/UserPermissionUpdate";
// QueryBackup and DeleteManyBackup both take api.QueryRequest, while CreateManyBackup takes
// api.CreateRequest.
inline constexpr std::string_view UserService_QueryBackup_FullMethodName =
    "/core.UserService/QueryBackup";
inline constexpr std::string_view UserService_DeleteManyBackup_FullMethodName =
    "/core.UserService/DeleteManyBackup";
inline constexpr std::string_view UserService_CreateManyBackup_FullMethodName =
    "/core.UserService/CreateManyBackup";
// TableSchemaService has twelve RPCs; most take the common api requests, and the exceptions are
// the two DriverAndGroup queries and FindDevice below.
inline constexpr std::string_view TableSchemaService_Query_FullMethodName =
    "/core.TableSchemaService/Query";
// QueryDeviceByDriverAndGroup and QueryTableDeviceByDriverAndGroup share the request type
// core.GetDeviceRequest and differ only in path.
inline constexpr std::string_view TableSchemaService_QueryDeviceByDriverAndGroup_FullMethodName =
    "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
inline constexpr std::string_view
    TableSchemaService_QueryTableDeviceByDriverAndGroup_FullMethodName =
        "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup";
// FindDevice takes core.GetDataDeviceRequest, a different message from the GetDeviceRequest of the
// two queries above.
inline constexpr std::string_view TableSchemaService_FindDevice_FullMethodName =
    "/core.TableSchemaService/FindDevice";
inline constexpr std::string_view TableSchemaService_QueryEmulator_FullMethodName =
    "/core.TableSchemaService/QueryEmulator";
inline constexpr std::string_view TableSchemaService_Get_FullMethodName =
    "/core.TableSchemaService/Get";
inline constexpr std::string_view TableSchemaService_Delete_FullMethodName =
    "/core.TableSchemaService/Delete";
inline constexpr std::string_view TableSchemaService_Update_FullMethodName =
    "/core.TableSchemaService/Update";
inline constexpr std::string_view TableSchemaService_Replace_FullMethodName =
    "/core.TableSchemaService/Replace";
inline constexpr std::string_view TableSchemaService_Create_FullMethodName =
    "/core.TableSchemaService/Create";
inline constexpr std::string_view TableSchemaService_StatsQuery_FullMethodName =
    "/core.TableSchemaService/StatsQuery";
// FindCommandByID also exists on TableDataService below. The two share the RPC name but have
// different paths and request types, api.GetOrDeleteRequest here and core.GetOrDeleteDataRequest
// there, so the service part of the path must match the stub used.
inline constexpr std::string_view TableSchemaService_FindCommandByID_FullMethodName =
    "/core.TableSchemaService/FindCommandByID";
// TableDataService, with twenty-three RPCs, is where the core request messages are used: Query,
// QueryByTableId and DeleteMany take core.QueryDataRequest, and Get and Delete take
// core.GetOrDeleteDataRequest.
inline constexpr std::string_view TableDataService_Query_FullMethodName =
    "/core.TableDataService/Query";
inline constexpr std::string_view TableDataService_QueryByTableId_FullMethodName =
    "/core.TableDataService/QueryByTableId";
inline constexpr std::string_view TableDataService_Get_FullMethodName =
    "/core.TableDataService/Get";
inline constexpr std::string_view TableDataService_Delete_FullMethodName =
    "/core.TableDataService/Delete";
inline constexpr std::string_view TableDataService_DeleteMany_FullMethodName =
    "/core.TableDataService/DeleteMany";
inline constexpr std::string_view TableDataService_Update_FullMethodName =
    "/core.TableDataService/Update";
inline constexpr std::string_view TableDataService_Replace_FullMethodName =
    "/core.TableDataService/Replace";
// Create and CreateMany share core.CreateDataRequest, whose data field is a string such as "{}".
inline constexpr std::string_view TableDataService_Create_FullMethodName =
    "/core.TableDataService/Create";
inline constexpr std::string_view TableDataService_CreateMany_FullMethodName =
    "/core.TableDataService/CreateMany";
// FindTableDataDeptByDeptIDs takes the common api.CreateRequest and GetWarningFilterIDs below
// takes api.EmptyRequest; these are the two exceptions in this service.
inline constexpr std::string_view TableDataService_FindTableDataDeptByDeptIDs_FullMethodName =
    "/core.TableDataService/FindTableDataDeptByDeptIDs";
// UpdateMany takes core.MultiUpdateDataRequest, which carries a table, a query string, an update
// string and a closeRequire flag as fields 1 to 4.
inline constexpr std::string_view TableDataService_UpdateMany_FullMethodName =
    "/core.TableDataService/UpdateMany";
inline constexpr std::string_view TableDataService_GetWarningFilterIDs_FullMethodName =
    "/core.TableDataService/GetWarningFilterIDs";
inline constexpr std::string_view TableDataService_FindTagByID_FullMethodName =
    "/core.TableDataService/FindTagByID";
inline constexpr std::string_view TableDataService_FindCommandByID_FullMethodName =
    "/core.TableDataService/FindCommandByID";
// Each ByDB RPC takes the same request type as its counterpart without the suffix; for example,
// QueryByDB and DeleteManyByDB take core.QueryDataRequest and UpdateManyByDB takes
// core.MultiUpdateDataRequest.
inline constexpr std::string_view TableDataService_QueryByDB_FullMethodName =
    "/core.TableDataService/QueryByDB";
inline constexpr std::string_view TableDataService_GetByDB_FullMethodName =
    "/core.TableDataService/GetByDB";
inline constexpr std::string_view TableDataService_DeleteByDB_FullMethodName =
    "/core.TableDataService/DeleteByDB";
inline constexpr std::string_view TableDataService_DeleteManyByDB_FullMethodName =
    "/core.TableDataService/DeleteManyByDB";
inline constexpr std::string_view TableDataService_UpdateByDB_FullMethodName =
    "/core.TableDataService/UpdateByDB";
inline constexpr std::string_view TableDataService_ReplaceByDB_FullMethodName =
    "/core.TableDataService/ReplaceByDB";
inline constexpr std::string_view TableDataService_CreateByDB_FullMethodName =
    "/core.TableDataService/CreateByDB";
inline constexpr std::string_view TableDataService_CreateManyByDB_FullMethodName =
    "/core.TableDataService/CreateManyByDB";
inline constexpr std::string_view TableDataService_UpdateManyByDB_FullMethodName =
    "/core.TableDataService/UpdateManyByDB";
// TableRecordService is a set of six RPCs (Query, Get, Delete, Update, Replace, Create) over the
// common api requests only, like SystemVariableService and TaskManagerService below.
inline constexpr std::string_view TableRecordService_Query_FullMethodName =
    "/core.TableRecordService/Query";
inline constexpr std::string_view TableRecordService_Get_FullMethodName =
    "/core.TableRecordService/Get";
inline constexpr std::string_view TableRecordService_Delete_FullMethodName =
    "/core.TableRecordService/Delete";
inline constexpr std::string_view TableRecordService_Update_FullMethodName =
    "/core.TableRecordService/Update";
inline constexpr std::string_view TableRecordService_Replace_FullMethodName =
    "/core.TableRecordService/Replace";
inline constexpr std::string_view TableRecordService_Create_FullMethodName =
    "/core.TableRecordService/Create";
inline constexpr std::string_view MessageService_Create_FullMethodName =
    "/core.MessageService/Create";
inline constexpr std::string_view MessageService_Query_FullMethodName =
    "/core.MessageService/Query";
inline constexpr std::string_view DashboardService_Create_FullMethodName =
    "/core.DashboardService/Create";
inline constexpr std::string_view DashboardService_Query_FullMethodName =
    "/core.DashboardService/Query";
// In DataQueryService, PostLatest and PostQuery take api.CreateRequest and GetQuery takes
// api.QueryRequest.
inline constexpr std::string_view DataQueryService_PostLatest_FullMethodName =
    "/core.DataQueryService/PostLatest";
inline constexpr std::string_view DataQueryService_GetQuery_FullMethodName =
    "/core.DataQueryService/GetQuery";
inline constexpr std::string_view DataQueryService_PostQuery_FullMethodName =
    "/core.DataQueryService/PostQuery";
inline constexpr std::string_view RoleService_Query_FullMethodName = "/core.RoleService/Query";
inline constexpr std::string_view RoleService_Get_FullMethodName = "/core.RoleService/Get";
// AdminRoleCheck takes api.EmptyRequest, so the call carries no fields of its own.
inline constexpr std::string_view RoleService_AdminRoleCheck_FullMethodName =
    "/core.RoleService/AdminRoleCheck";
inline constexpr std::string_view CatalogService_Query_FullMethodName =
    "/core.CatalogService/Query";
inline constexpr std::string_view CatalogService_Get_FullMethodName = "/core.CatalogService/Get";
inline constexpr std::string_view DeptService_Query_FullMethodName = "/core.DeptService/Query";
inline constexpr std::string_view DeptService_Get_FullMethodName = "/core.DeptService/Get";
inline constexpr std::string_view SettingService_Query_FullMethodName =
    "/core.SettingService/Query";
inline constexpr std::string_view SystemVariableService_Query_FullMethodName =
    "/core.SystemVariableService/Query";
inline constexpr std::string_view SystemVariableService_Get_FullMethodName =
    "/core.SystemVariableService/Get";
inline constexpr std::string_view SystemVariableService_Delete_FullMethodName =
    "/core.SystemVariableService/Delete";
inline constexpr std::string_view SystemVariableService_Update_FullMethodName =
    "/core.SystemVariableService/Update";
inline constexpr std::string_view SystemVariableService_Replace_FullMethodName =
    "/core.SystemVariableService/Replace";
inline constexpr std::string_view SystemVariableService_Create_FullMethodName =
    "/core.SystemVariableService/Create";
// BackupService holds both streaming RPCs of the file; its first six RPCs, Query through Export,
// are unary, and Import and Export take api.QueryRequest.
inline constexpr std::string_view BackupService_Query_FullMethodName = "/core.BackupService/Query";
inline constexpr std::string_view BackupService_Get_FullMethodName = "/core.BackupService/Get";
inline constexpr std::string_view BackupService_Delete_FullMethodName =
    "/core.BackupService/Delete";
inline constexpr std::string_view BackupService_Update_FullMethodName =
    "/core.BackupService/Update";
inline constexpr std::string_view BackupService_Import_FullMethodName =
    "/core.BackupService/Import";
inline constexpr std::string_view BackupService_Export_FullMethodName =
    "/core.BackupService/Export";
// Upload is client-streaming: the caller writes core.UploadFileRequest chunks, calls WritesDone
// and gets one api.Response from Finish. A refusal arrives only as the status of Finish.
inline constexpr std::string_view BackupService_Upload_FullMethodName =
    "/core.BackupService/Upload";
// Download is server-streaming: one api.GetOrDeleteRequest goes in and core.DownloadFileResponse
// chunks come out until Read returns false. Only Finish's status tells a normal end from a
// failure.
inline constexpr std::string_view BackupService_Download_FullMethodName =
    "/core.BackupService/Download";
inline constexpr std::string_view TaskManagerService_Query_FullMethodName =
    "/core.TaskManagerService/Query";
inline constexpr std::string_view TaskManagerService_Get_FullMethodName =
    "/core.TaskManagerService/Get";
inline constexpr std::string_view TaskManagerService_Delete_FullMethodName =
    "/core.TaskManagerService/Delete";
inline constexpr std::string_view TaskManagerService_Update_FullMethodName =
    "/core.TaskManagerService/Update";
inline constexpr std::string_view TaskManagerService_Replace_FullMethodName =
    "/core.TaskManagerService/Replace";
inline constexpr std::string_view TaskManagerService_Create_FullMethodName =
    "/core.TaskManagerService/Create";

// A streaming RPC's position among its service's streaming RPCs, in schema
// order.
inline constexpr int BackupService_Upload_StreamIndex = 0;
// Derived by counting the streaming RPCs before it in BackupService. Upload sits at method index 6
// with no streaming method before it, giving 0; Download at index 7 has Upload before it, giving
// 1. A streaming RPC added earlier in the service would shift both values, and the test recomputes
// them from the descriptors.
inline constexpr int BackupService_Download_StreamIndex = 1;

}  // namespace kestrune::core
