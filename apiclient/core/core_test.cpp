/*
 * Checks that the generated core messages and services match what core.h promises, then runs the
 * two backup streams over a real local gRPC connection. The CoreWire tests need no network: they
 * compare serialized bytes with hand-built wire strings, walk the generated descriptor pool for
 * message and service order, and check each method path constant, request type, reply type and
 * stream index against the descriptors in schema order. BackupStandIn implements BackupService in
 * memory. The BackupStreams fixture starts a server for each test on a loopback port the system
 * picks, connects a stub to it and shuts the server down afterwards. The stream tests cover
 * chunking, empty chunks, empty streams, refusals by the service and an unreachable service.
 */
#include "apiclient/core/core.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/core.grpc.pb.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using google::protobuf::DescriptorPool;

// Under proto3 a scalar field that holds its default value is not written, so an empty table and a
// false closerequire leave no bytes and only the data field appears.
TEST(CoreWire, ZeroFieldsAreNotSent) {
  core::CreateDataRequest c;
  c.set_table("");
  c.set_data("{}");
  c.set_closerequire(false);
  // The expected bytes are field 2's key 0x12, which is (2 << 3) | 2 for a length-delimited field,
  // then the length 2, then the two characters.
  EXPECT_EQ(c.SerializeAsString(), "\x12\x02{}");

  core::CreateDataRequest back;
  // Parsing the same bytes back gives the defaults for the omitted fields, so an unset field and
  // one set to its default read the same.
  ASSERT_TRUE(back.ParseFromString("\x12\x02{}"));
  EXPECT_EQ(back.table(), "");
  EXPECT_FALSE(back.closerequire());
  EXPECT_EQ(back.data(), "{}");

  // GetCurrentUserInfo's request carries its token in the metadata instead.
  EXPECT_EQ(core::LoginUserRequest().SerializeAsString(), "");

  // With every field set, the fields are written in field-number order: keys 0x0a, 0x12 and 0x1a
  // for the three strings, with lengths 1, 7 and 16 (0x10), then 0x20, which is (4 << 3) | 0 for a
  // varint, followed by the value 1 for true.
  core::MultiUpdateDataRequest m;
  m.set_table("t");
  m.set_query(R"({"a":1})");
  m.set_data(R"({"$set":{"b":2}})");
  m.set_closerequire(true);
  const std::string wire = m.SerializeAsString();
  EXPECT_EQ(wire, std::string("\x0a\x01t") + "\x12\x07{\"a\":1}" + "\x1a\x10{\"$set\":{\"b\":2}}" +
                      "\x20\x01");
  core::MultiUpdateDataRequest m2;
  ASSERT_TRUE(m2.ParseFromString(wire));
  // Serializing the parsed copy must give back the same bytes, so no field is lost or reordered in
  // the round trip.
  EXPECT_EQ(m2.SerializeAsString(), wire);
  EXPECT_TRUE(api::OrDefault(&m2).closerequire());
  // Given nullptr, OrDefault still returns a message that can be read, and its closerequire is the
  // proto3 default, false.
  EXPECT_FALSE(api::OrDefault<core::MultiUpdateDataRequest>(nullptr).closerequire());
}

// Checks names in the generated descriptor pool, so it fails if core.proto changes the order or
// count of its messages or services and these lists are not updated to match.
TEST(CoreWire, RegisteredByFullNameInSchemaOrder) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Looking up the full name gives the very descriptor the generated class reports, which shows
  // the class is registered under package core.
  EXPECT_EQ(pool->FindMessageTypeByName("core.QueryDataRequest"),
            core::QueryDataRequest::descriptor());
  const auto* file = pool->FindFileByName("core/core.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "core");

  // The core name message is its own, not the common one.
  EXPECT_NE(pool->FindMessageTypeByName("core.GetRequestName"),
            pool->FindMessageTypeByName("api.GetRequestName"));

  // The eleven top-level messages in declaration order; message_type(i) follows the schema, so a
  // new or moved message in core.proto has to be added here at the same place.
  const std::vector<std::string> messages = {
      "GetDeviceRequest",       "GetDataDeviceRequest",   "GetRequestName",
      "QueryDataRequest",       "GetOrDeleteDataRequest", "UpdateDataRequest",
      "MultiUpdateDataRequest", "CreateDataRequest",      "LoginUserRequest",
      "UploadFileRequest",      "DownloadFileResponse"};
  // Asserting the count first keeps the loop below from indexing past the end of the list when the
  // schema has more messages.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i)
    EXPECT_EQ(file->message_type(i)->name(), messages[i]) << i;

  // The sixteen services in declaration order, the same order the method path constants of core.h
  // follow.
  const std::vector<std::string> services = {"AppService",       "LogService",
                                             "UserService",      "TableSchemaService",
                                             "TableDataService", "TableRecordService",
                                             "MessageService",   "DashboardService",
                                             "DataQueryService", "RoleService",
                                             "CatalogService",   "DeptService",
                                             "SettingService",   "SystemVariableService",
                                             "BackupService",    "TaskManagerService"};
  ASSERT_EQ(file->service_count(), static_cast<int>(services.size()));
  for (int i = 0; i < file->service_count(); ++i)
    EXPECT_EQ(file->service(i)->name(), services[i]) << i;

  // The text form of a message is the single-line text format.
  core::UpdateDataRequest u;
  u.set_table("t");
  u.set_closerequire(true);
  // The debug form uses the schema's field name closeRequire, while the generated accessors use
  // the lowercased closerequire; fields are separated by a single space.
  EXPECT_EQ(u.ShortDebugString(), "table: \"t\" closeRequire: true");
}

// Ties each constant of core.h to the descriptors: its literal path, its request and reply types
// and, for the two streams, its stream index.
TEST(CoreWire, MethodPathsRequestsRepliesAndStreams) {
  // Rows are in schema order, service by service and method by method, because the loop below
  // pairs row i with the i-th method taken from the descriptors.
  const struct {
    std::string_view constant;
    const char* path;
    const char* request;
    const char* reply;
  } rpcs[] = {
      {core::AppService_GetToken_FullMethodName, "/core.AppService/GetToken", "api.TokenRequest",
       "api.Response"},
      {core::AppService_Query_FullMethodName, "/core.AppService/Query", "api.QueryRequest",
       "api.Response"},
      {core::AppService_Get_FullMethodName, "/core.AppService/Get", "api.GetOrDeleteRequest",
       "api.Response"},
      {core::LogService_Create_FullMethodName, "/core.LogService/Create", "api.CreateRequest",
       "api.Response"},
      {core::LogService_Get_FullMethodName, "/core.LogService/Get", "api.GetOrDeleteRequest",
       "api.Response"},
      {core::LogService_Query_FullMethodName, "/core.LogService/Query", "api.QueryRequest",
       "api.Response"},
      {core::UserService_Query_FullMethodName, "/core.UserService/Query", "api.QueryRequest",
       "api.Response"},
      {core::UserService_Get_FullMethodName, "/core.UserService/Get", "api.GetOrDeleteRequest",
       "api.Response"},
      {core::UserService_Delete_FullMethodName, "/core.UserService/Delete",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::UserService_Update_FullMethodName, "/core.UserService/Update", "api.UpdateRequest",
       "api.Response"},
      {core::UserService_Replace_FullMethodName, "/core.UserService/Replace", "api.UpdateRequest",
       "api.Response"},
      {core::UserService_Create_FullMethodName, "/core.UserService/Create", "api.CreateRequest",
       "api.Response"},
      {core::UserService_GetCurrentUserInfo_FullMethodName, "/core.UserService/GetCurrentUserInfo",
       "core.LoginUserRequest", "api.Response"},
      {core::UserService_UserPermissionUpdate_FullMethodName,
       "/core.UserService/UserPermissionUpdate", "api.CreateRequest", "api.Response"},
      {core::UserService_QueryBackup_FullMethodName, "/core.UserService/QueryBackup",
       "api.QueryRequest", "api.Response"},
      {core::UserService_DeleteManyBackup_FullMethodName, "/core.UserService/DeleteManyBackup",
       "api.QueryRequest", "api.Response"},
      {core::UserService_CreateManyBackup_FullMethodName, "/core.UserService/CreateManyBackup",
       "api.CreateRequest", "api.Response"},
      {core::TableSchemaService_Query_FullMethodName, "/core.TableSchemaService/Query",
       "api.QueryRequest", "api.Response"},
      {core::TableSchemaService_QueryDeviceByDriverAndGroup_FullMethodName,
       "/core.TableSchemaService/QueryDeviceByDriverAndGroup", "core.GetDeviceRequest",
       "api.Response"},
      {core::TableSchemaService_QueryTableDeviceByDriverAndGroup_FullMethodName,
       "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup", "core.GetDeviceRequest",
       "api.Response"},
      {core::TableSchemaService_FindDevice_FullMethodName, "/core.TableSchemaService/FindDevice",
       "core.GetDataDeviceRequest", "api.Response"},
      {core::TableSchemaService_QueryEmulator_FullMethodName,
       "/core.TableSchemaService/QueryEmulator", "api.QueryRequest", "api.Response"},
      {core::TableSchemaService_Get_FullMethodName, "/core.TableSchemaService/Get",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::TableSchemaService_Delete_FullMethodName, "/core.TableSchemaService/Delete",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::TableSchemaService_Update_FullMethodName, "/core.TableSchemaService/Update",
       "api.UpdateRequest", "api.Response"},
      {core::TableSchemaService_Replace_FullMethodName, "/core.TableSchemaService/Replace",
       "api.UpdateRequest", "api.Response"},
      {core::TableSchemaService_Create_FullMethodName, "/core.TableSchemaService/Create",
       "api.CreateRequest", "api.Response"},
      {core::TableSchemaService_StatsQuery_FullMethodName, "/core.TableSchemaService/StatsQuery",
       "api.QueryRequest", "api.Response"},
      {core::TableSchemaService_FindCommandByID_FullMethodName,
       "/core.TableSchemaService/FindCommandByID", "api.GetOrDeleteRequest", "api.Response"},
      {core::TableDataService_Query_FullMethodName, "/core.TableDataService/Query",
       "core.QueryDataRequest", "api.Response"},
      {core::TableDataService_QueryByTableId_FullMethodName,
       "/core.TableDataService/QueryByTableId", "core.QueryDataRequest", "api.Response"},
      {core::TableDataService_Get_FullMethodName, "/core.TableDataService/Get",
       "core.GetOrDeleteDataRequest", "api.Response"},
      {core::TableDataService_Delete_FullMethodName, "/core.TableDataService/Delete",
       "core.GetOrDeleteDataRequest", "api.Response"},
      {core::TableDataService_DeleteMany_FullMethodName, "/core.TableDataService/DeleteMany",
       "core.QueryDataRequest", "api.Response"},
      {core::TableDataService_Update_FullMethodName, "/core.TableDataService/Update",
       "core.UpdateDataRequest", "api.Response"},
      {core::TableDataService_Replace_FullMethodName, "/core.TableDataService/Replace",
       "core.UpdateDataRequest", "api.Response"},
      {core::TableDataService_Create_FullMethodName, "/core.TableDataService/Create",
       "core.CreateDataRequest", "api.Response"},
      {core::TableDataService_CreateMany_FullMethodName, "/core.TableDataService/CreateMany",
       "core.CreateDataRequest", "api.Response"},
      {core::TableDataService_FindTableDataDeptByDeptIDs_FullMethodName,
       "/core.TableDataService/FindTableDataDeptByDeptIDs", "api.CreateRequest", "api.Response"},
      {core::TableDataService_UpdateMany_FullMethodName, "/core.TableDataService/UpdateMany",
       "core.MultiUpdateDataRequest", "api.Response"},
      {core::TableDataService_GetWarningFilterIDs_FullMethodName,
       "/core.TableDataService/GetWarningFilterIDs", "api.EmptyRequest", "api.Response"},
      {core::TableDataService_FindTagByID_FullMethodName, "/core.TableDataService/FindTagByID",
       "core.GetOrDeleteDataRequest", "api.Response"},
      {core::TableDataService_FindCommandByID_FullMethodName,
       "/core.TableDataService/FindCommandByID", "core.GetOrDeleteDataRequest", "api.Response"},
      {core::TableDataService_QueryByDB_FullMethodName, "/core.TableDataService/QueryByDB",
       "core.QueryDataRequest", "api.Response"},
      {core::TableDataService_GetByDB_FullMethodName, "/core.TableDataService/GetByDB",
       "core.GetOrDeleteDataRequest", "api.Response"},
      {core::TableDataService_DeleteByDB_FullMethodName, "/core.TableDataService/DeleteByDB",
       "core.GetOrDeleteDataRequest", "api.Response"},
      {core::TableDataService_DeleteManyByDB_FullMethodName,
       "/core.TableDataService/DeleteManyByDB", "core.QueryDataRequest", "api.Response"},
      {core::TableDataService_UpdateByDB_FullMethodName, "/core.TableDataService/UpdateByDB",
       "core.UpdateDataRequest", "api.Response"},
      {core::TableDataService_ReplaceByDB_FullMethodName, "/core.TableDataService/ReplaceByDB",
       "core.UpdateDataRequest", "api.Response"},
      {core::TableDataService_CreateByDB_FullMethodName, "/core.TableDataService/CreateByDB",
       "core.CreateDataRequest", "api.Response"},
      {core::TableDataService_CreateManyByDB_FullMethodName,
       "/core.TableDataService/CreateManyByDB", "core.CreateDataRequest", "api.Response"},
      {core::TableDataService_UpdateManyByDB_FullMethodName,
       "/core.TableDataService/UpdateManyByDB", "core.MultiUpdateDataRequest", "api.Response"},
      {core::TableRecordService_Query_FullMethodName, "/core.TableRecordService/Query",
       "api.QueryRequest", "api.Response"},
      {core::TableRecordService_Get_FullMethodName, "/core.TableRecordService/Get",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::TableRecordService_Delete_FullMethodName, "/core.TableRecordService/Delete",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::TableRecordService_Update_FullMethodName, "/core.TableRecordService/Update",
       "api.UpdateRequest", "api.Response"},
      {core::TableRecordService_Replace_FullMethodName, "/core.TableRecordService/Replace",
       "api.UpdateRequest", "api.Response"},
      {core::TableRecordService_Create_FullMethodName, "/core.TableRecordService/Create",
       "api.CreateRequest", "api.Response"},
      {core::MessageService_Create_FullMethodName, "/core.MessageService/Create",
       "api.CreateRequest", "api.Response"},
      {core::MessageService_Query_FullMethodName, "/core.MessageService/Query", "api.QueryRequest",
       "api.Response"},
      {core::DashboardService_Create_FullMethodName, "/core.DashboardService/Create",
       "api.CreateRequest", "api.Response"},
      {core::DashboardService_Query_FullMethodName, "/core.DashboardService/Query",
       "api.QueryRequest", "api.Response"},
      {core::DataQueryService_PostLatest_FullMethodName, "/core.DataQueryService/PostLatest",
       "api.CreateRequest", "api.Response"},
      {core::DataQueryService_GetQuery_FullMethodName, "/core.DataQueryService/GetQuery",
       "api.QueryRequest", "api.Response"},
      {core::DataQueryService_PostQuery_FullMethodName, "/core.DataQueryService/PostQuery",
       "api.CreateRequest", "api.Response"},
      {core::RoleService_Query_FullMethodName, "/core.RoleService/Query", "api.QueryRequest",
       "api.Response"},
      {core::RoleService_Get_FullMethodName, "/core.RoleService/Get", "api.GetOrDeleteRequest",
       "api.Response"},
      {core::RoleService_AdminRoleCheck_FullMethodName, "/core.RoleService/AdminRoleCheck",
       "api.EmptyRequest", "api.Response"},
      {core::CatalogService_Query_FullMethodName, "/core.CatalogService/Query", "api.QueryRequest",
       "api.Response"},
      {core::CatalogService_Get_FullMethodName, "/core.CatalogService/Get",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::DeptService_Query_FullMethodName, "/core.DeptService/Query", "api.QueryRequest",
       "api.Response"},
      {core::DeptService_Get_FullMethodName, "/core.DeptService/Get", "api.GetOrDeleteRequest",
       "api.Response"},
      {core::SettingService_Query_FullMethodName, "/core.SettingService/Query", "api.QueryRequest",
       "api.Response"},
      {core::SystemVariableService_Query_FullMethodName, "/core.SystemVariableService/Query",
       "api.QueryRequest", "api.Response"},
      {core::SystemVariableService_Get_FullMethodName, "/core.SystemVariableService/Get",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::SystemVariableService_Delete_FullMethodName, "/core.SystemVariableService/Delete",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::SystemVariableService_Update_FullMethodName, "/core.SystemVariableService/Update",
       "api.UpdateRequest", "api.Response"},
      {core::SystemVariableService_Replace_FullMethodName, "/core.SystemVariableService/Replace",
       "api.UpdateRequest", "api.Response"},
      {core::SystemVariableService_Create_FullMethodName, "/core.SystemVariableService/Create",
       "api.CreateRequest", "api.Response"},
      {core::BackupService_Query_FullMethodName, "/core.BackupService/Query", "api.QueryRequest",
       "api.Response"},
      {core::BackupService_Get_FullMethodName, "/core.BackupService/Get", "api.GetOrDeleteRequest",
       "api.Response"},
      {core::BackupService_Delete_FullMethodName, "/core.BackupService/Delete",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::BackupService_Update_FullMethodName, "/core.BackupService/Update", "api.UpdateRequest",
       "api.Response"},
      {core::BackupService_Import_FullMethodName, "/core.BackupService/Import", "api.QueryRequest",
       "api.Response"},
      {core::BackupService_Export_FullMethodName, "/core.BackupService/Export", "api.QueryRequest",
       "api.Response"},
      {core::BackupService_Upload_FullMethodName, "/core.BackupService/Upload",
       "core.UploadFileRequest", "api.Response"},
      {core::BackupService_Download_FullMethodName, "/core.BackupService/Download",
       "api.GetOrDeleteRequest", "core.DownloadFileResponse"},
      {core::TaskManagerService_Query_FullMethodName, "/core.TaskManagerService/Query",
       "api.QueryRequest", "api.Response"},
      {core::TaskManagerService_Get_FullMethodName, "/core.TaskManagerService/Get",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::TaskManagerService_Delete_FullMethodName, "/core.TaskManagerService/Delete",
       "api.GetOrDeleteRequest", "api.Response"},
      {core::TaskManagerService_Update_FullMethodName, "/core.TaskManagerService/Update",
       "api.UpdateRequest", "api.Response"},
      {core::TaskManagerService_Replace_FullMethodName, "/core.TaskManagerService/Replace",
       "api.UpdateRequest", "api.Response"},
      {core::TaskManagerService_Create_FullMethodName, "/core.TaskManagerService/Create",
       "api.CreateRequest", "api.Response"},
  };
  // Compares each constant with its literal, which catches a typo in core.h on its own, apart from
  // the descriptor checks below.
  for (const auto& r : rpcs) EXPECT_EQ(r.constant, r.path);

  // The generated stubs call "/" + service full name + "/" + method.
  const auto* file = core::QueryDataRequest::descriptor()->file();
  // Flattens the methods of all services in the same nested order as the rows above.
  std::vector<const google::protobuf::MethodDescriptor*> methods;
  for (int s = 0; s < file->service_count(); ++s)
    for (int m = 0; m < file->service(s)->method_count(); ++m)
      methods.push_back(file->service(s)->method(m));
  // Equal sizes mean every RPC of the schema has exactly one row, and they keep rpcs[i] within
  // range in the loop.
  ASSERT_EQ(methods.size(), std::size(rpcs));
  std::map<std::string, int> streamIndex;
  for (size_t i = 0; i < methods.size(); ++i) {
    const auto* m = methods[i];
    EXPECT_EQ("/" + m->service()->full_name() + "/" + m->name(), rpcs[i].path);
    EXPECT_EQ(m->input_type()->full_name(), rpcs[i].request) << rpcs[i].path;
    EXPECT_EQ(m->output_type()->full_name(), rpcs[i].reply) << rpcs[i].path;
    // A streaming method's index counts the streaming methods before it in its own service. For
    // BackupService, Upload is method 6 and none of methods 0 to 5 streams, so it gets 0; Download
    // is method 7 and Upload precedes it, so it gets 1.
    if (m->client_streaming() || m->server_streaming()) {
      int n = 0;
      for (int k = 0; k < m->index(); ++k)
        if (m->service()->method(k)->client_streaming() ||
            m->service()->method(k)->server_streaming())
          ++n;
      streamIndex[m->full_name()] = n;
    }
  }
  // Comparing whole maps also proves that no other RPC in the file streams, since any such RPC
  // would add an entry.
  EXPECT_EQ(streamIndex,
            (std::map<std::string, int>{
                {"core.BackupService.Upload", core::BackupService_Upload_StreamIndex},
                {"core.BackupService.Download", core::BackupService_Download_StreamIndex},
            }));
  // Pins the literal values as well, so a change to the counting above and a matching change to
  // the constants cannot both pass unnoticed.
  EXPECT_EQ(core::BackupService_Upload_StreamIndex, 0);
  EXPECT_EQ(core::BackupService_Download_StreamIndex, 1);

  const auto* backup = file->FindServiceByName("BackupService");
  const auto* upload = backup->FindMethodByName("Upload");
  const auto* download = backup->FindMethodByName("Download");
  // Upload streams only from the client and Download only from the server, which decides the stub
  // calls used below: Write, WritesDone and Finish for Upload, Read and Finish for Download.
  EXPECT_TRUE(upload->client_streaming());
  EXPECT_FALSE(upload->server_streaming());
  EXPECT_FALSE(download->client_streaming());
  EXPECT_TRUE(download->server_streaming());
}

// ---- the backup streams over a real connection ----

// Keeps uploaded files by the upload's order and serves downloads of the
// chunk lists it was given.
class BackupStandIn final : public core::BackupService::Service {
 public:
  // Maps a backup id, as sent in GetOrDeleteRequest.id, to the chunks Download sends, one message
  // per entry; the tests fill it before calling.
  std::map<std::string, std::vector<std::string>> files;
  // Holds the joined content of each accepted upload, in the order the calls finished; refused
  // uploads are not added.
  std::vector<std::string> uploads;

  // Reads until Read returns false, which happens once the client calls WritesDone. It joins the
  // data fields and counts messages, so an empty chunk still counts as one.
  grpc::Status Upload(grpc::ServerContext*, grpc::ServerReader<core::UploadFileRequest>* in,
                      api::Response* res) override {
    core::UploadFileRequest chunk;
    std::string file;
    int chunks = 0;
    while (in->Read(&chunk)) {
      file += chunk.data();
      ++chunks;
    }
    // The refusal is decided only after the whole stream has been read, and the handler returns
    // before uploads or res are touched, so the client's reply stays at its defaults.
    if (file == "refuse") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "文件无效");
    uploads.push_back(file);
    res->set_status(true);
    res->set_count(chunks);
    // The result is a JSON text of the joined size in bytes; the four chunks of the upload test
    // give 4 + 2 + 0 + 3 = 9, so it reads {"size":9}.
    res->set_result(R"({"size":)" + std::to_string(file.size()) + "}");
    return grpc::Status::OK;
  }

  grpc::Status Download(grpc::ServerContext*, const api::GetOrDeleteRequest* req,
                        grpc::ServerWriter<core::DownloadFileResponse>* out) override {
    // The id is looked up before anything is written, so an unknown id fails with NOT_FOUND and
    // the client's first Read returns false.
    auto it = files.find(req->id());
    if (it == files.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "备份不存在");
    for (const auto& data : it->second) {
      core::DownloadFileResponse chunk;
      chunk.set_data(data);
      // Write returns false once the stream can no longer be written, and the loop then stops
      // sending; the handler still returns OK.
      if (!out->Write(chunk)) break;
    }
    return grpc::Status::OK;
  }
};

// Each test gets a fresh server and service, so uploads and files never carry over between tests.
class BackupStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port; BuildAndStart writes the chosen port into port,
    // which is why the check below needs port > 0.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&svc);
    server = b.BuildAndStart();
    ASSERT_TRUE(server && port > 0);
    // The stub connects to the loopback port just bound, using insecure credentials to match the
    // server.
    stub = core::BackupService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // server is null when SetUp failed to build it or when a test has already shut it down and
    // reset it.
    if (server) server->Shutdown();
  }
  static void deadline(grpc::ClientContext& cc) {
    // Each call gets ten seconds, so a stream that hangs fails the test with a deadline error
    // instead of blocking it.
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
  }

  // svc is declared before server, so members are destroyed in reverse order and the server that
  // refers to svc goes first; the stub goes before both.
  BackupStandIn svc;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<core::BackupService::Stub> stub;
};

TEST_F(BackupStreams, UploadSendsChunksAndGetsOneReply) {
  // The chunks include bytes with an embedded NUL, built with an explicit length of 2 so the NUL
  // is not taken as the end, and an empty chunk; their sizes 4, 2, 0 and 3 add up to 9.
  const std::vector<std::string> chunks = {"PK\x03\x04", std::string("\x00\xff", 2), "", "end"};
  grpc::ClientContext cc;
  deadline(cc);
  api::Response res;
  // res is filled only when Finish returns an OK status.
  auto up = stub->Upload(&cc, &res);
  for (const auto& data : chunks) {
    core::UploadFileRequest chunk;
    chunk.set_data(data);
    ASSERT_TRUE(up->Write(chunk));
  }
  // WritesDone half-closes the stream, which ends the server's Read loop and lets it reply; Finish
  // then waits for that reply and the status.
  ASSERT_TRUE(up->WritesDone());
  grpc::Status st = up->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(res.status());
  EXPECT_EQ(res.count(), 4);  // an empty chunk is still one message
  EXPECT_EQ(res.result(), R"({"size":9})");
  ASSERT_EQ(svc.uploads.size(), 1u);
  // The literal is split before "end" because the \xff escape would otherwise take the following e
  // as one more hex digit; the length 9 keeps the embedded NUL.
  EXPECT_EQ(svc.uploads[0], std::string("PK\x03\x04\x00\xff"
                                        "end",
                                        9));

  // The service's refusal arrives as the call's status, with no reply.
  grpc::ClientContext cc2;
  // The second call uses a new ClientContext, because a context serves only one RPC.
  deadline(cc2);
  api::Response res2;
  auto bad = stub->Upload(&cc2, &res2);
  core::UploadFileRequest chunk;
  chunk.set_data("refuse");
  // The writes still succeed; the server reads everything before refusing, so the refusal shows up
  // only in Finish's status.
  ASSERT_TRUE(bad->Write(chunk));
  ASSERT_TRUE(bad->WritesDone());
  st = bad->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "文件无效");
  // res2 was never filled, so its status is still the default, false.
  EXPECT_FALSE(res2.status());
}

TEST_F(BackupStreams, DownloadReceivesChunksUntilTheEnd) {
  // b1 has three chunks, one of them empty and one with an embedded NUL, while empty has none, so
  // both ends of the chunk count are tested.
  svc.files["b1"] = {"PK", "", std::string("\x00\xff", 2)};
  svc.files["empty"] = {};

  grpc::ClientContext cc;
  deadline(cc);
  api::GetOrDeleteRequest req;
  req.set_id("b1");
  // The request goes out at once; chunks then arrive through Read until it returns false.
  auto down = stub->Download(&cc, req);
  std::vector<std::string> got;
  core::DownloadFileResponse chunk;
  while (down->Read(&chunk)) got.push_back(chunk.data());
  // Finish after the last Read gives the final status, OK here.
  EXPECT_TRUE(down->Finish().ok());
  // The empty middle chunk arrives as its own message, so got has three entries, just like the
  // stored list.
  EXPECT_EQ(got, svc.files["b1"]);

  // No chunk at all: the first read already meets the end of the stream.
  grpc::ClientContext cc2;
  deadline(cc2);
  req.set_id("empty");
  auto none = stub->Download(&cc2, req);
  // For the id with no chunks the handler returns OK without writing anything, so Read is false at
  // once.
  EXPECT_FALSE(none->Read(&chunk));
  EXPECT_TRUE(none->Finish().ok());

  // A failure is told apart from the end only by the final status.
  grpc::ClientContext cc3;
  deadline(cc3);
  req.set_id("missing");
  auto missing = stub->Download(&cc3, req);
  // The unknown id also makes the first Read false, exactly as in the empty case above; only
  // Finish tells the two apart.
  EXPECT_FALSE(missing->Read(&chunk));
  grpc::Status st = missing->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "备份不存在");
}

// Shuts down and drops the server before the call so nothing answers on the port; TearDown then
// skips Shutdown because server is null.
TEST_F(BackupStreams, DownloadFromAnUnreachableServiceFailsAtTheFirstRead) {
  server->Shutdown();
  server.reset();
  grpc::ClientContext cc;
  // A shorter two-second deadline bounds how long the failing call can wait.
  cc.set_deadline(std::chrono::system_clock::now() + 2s);
  api::GetOrDeleteRequest req;
  req.set_id("b1");
  auto down = stub->Download(&cc, req);
  core::DownloadFileResponse chunk;
  EXPECT_FALSE(down->Read(&chunk));
  // Only the failure itself is checked, not which status code it carries.
  EXPECT_FALSE(down->Finish().ok());
}

}  // namespace
}  // namespace kestrune
