/*
 * Checks the driver protocol against the generated protobuf code. It covers the wire bytes of a
 * few messages, unknown-field handling, the enumeration texts and maps, and message order in the
 * schema. It also checks every RPC's method path, request and reply type, and the stream indexes.
 * The last test starts DriverStandIn on a loopback gRPC server with a free port and calls it
 * through a generated stub. It confirms that a reply's count survives the call and that RunStream
 * and WriteTagStream each reach their own handler.
 */
#include "apiclient/driver/driver.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "driver/driver.grpc.pb.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using google::protobuf::DescriptorPool;

// In the protobuf wire format, a tag byte is the field number times 8 plus the wire type. So 0x0a
// is field 1 and 0x22 is field 4, both length-delimited (type 2), and each is followed by a length
// byte.
TEST(DriverWire, RequestUsesOnlyNumbersOneAndFour) {
  driver::Request r;
  r.set_project("p1");
  // An empty data string adds no bytes, so the first encoding holds only the project field.
  r.set_data("");
  EXPECT_EQ(r.SerializeAsString(), "\x0a\x02p1");
  r.set_data("{}");
  EXPECT_EQ(r.SerializeAsString(), "\x0a\x02p1\x22\x02{}");

  // Values a peer sends under 2 and 3 land in no field but travel on.
  const std::string withTwoAndThree = "\x0a\x02p1\x12\x01x\x18\x05";
  // 0x12 is field 2 length-delimited and 0x18 is field 3 as a varint, and Request declares
  // neither. Parsing keeps them as two unknown fields rather than failing.
  driver::Request in;
  ASSERT_TRUE(in.ParseFromString(withTwoAndThree));
  EXPECT_EQ(in.project(), "p1");
  EXPECT_EQ(in.data(), "");
  EXPECT_EQ(in.GetReflection()->GetUnknownFields(in).field_count(), 2);
  // Reserializing writes the unknown fields back after the known ones, byte for byte, so a message
  // relayed through this code loses nothing.
  EXPECT_EQ(in.SerializeAsString(), withTwoAndThree);
}

// BatchRunRequest writes request as field 1 (0x0a). It writes each id as its own field-3 entry
// (0x1a = 3*8+2) with its length, in the order the ids were added.
TEST(DriverWire, RepeatedIdsAndAbsentMessages) {
  driver::BatchRunRequest b;
  b.set_request("r");
  EXPECT_EQ(b.SerializeAsString(), "\x0a\x01r");
  b.add_id("a");
  b.add_id("bc");
  EXPECT_EQ(b.SerializeAsString(),
            "\x0a\x01r\x1a\x01"
            "a\x1a\x02"
            "bc");

  driver::HealthCheckResponse h;
  // An empty buffer parses successfully and leaves every field at its default; status 0 reads as
  // UNKNOWN.
  ASSERT_TRUE(h.ParseFromString(""));
  EXPECT_EQ(h.status(), driver::HealthCheckResponse_ServingStatus_UNKNOWN);
  // OrDefault of nullptr must read like a default message: no errors, and an Error code of 0,
  // which is Schema.
  EXPECT_TRUE(api::OrDefault<driver::HealthCheckResponse>(nullptr).errors().empty());
  EXPECT_EQ(api::OrDefault<driver::Error>(nullptr).code(), driver::Error_ErrorCode_Schema);
}

// Shows why RPCs use api::Response as the envelope: decoding the same bytes as driver::Response
// drops the count into the unknown fields.
TEST(DriverWire, OwnResponseHasNoCount) {
  api::Response full;
  full.set_status(true);
  full.set_info("ok");
  full.set_result("[1]");
  full.set_count(5);
  const std::string wire = full.SerializeAsString();

  api::Response asApi;
  ASSERT_TRUE(asApi.ParseFromString(wire));
  // The api envelope has a count field, so 5 comes back.
  EXPECT_EQ(asApi.count(), 5);

  driver::Response own;
  ASSERT_TRUE(own.ParseFromString(wire));
  EXPECT_TRUE(own.status());
  EXPECT_EQ(own.info(), "ok");
  EXPECT_EQ(own.result(), "[1]");
  // Status, info and result still decode into driver::Response. The one field it cannot place is
  // kept as unknown, and the descriptor confirms it declares no field number 6.
  EXPECT_EQ(own.GetReflection()->GetUnknownFields(own).field_count(), 1);
  EXPECT_EQ(own.GetDescriptor()->FindFieldByNumber(6), nullptr);
}

// Named values print their name and others their decimal number, negatives included.
// Sprintf("%s/%v") therefore turns BatchRun and -3 into "BatchRun/-3".
TEST(DriverWire, EnumerationTextsAndMaps) {
  EXPECT_EQ(driver::String(driver::Error_ErrorCode(6)), "Health");
  EXPECT_EQ(driver::String(driver::Error_ErrorCode(0)), "Schema");
  EXPECT_EQ(driver::String(driver::Error_ErrorCode(7)), "7");
  EXPECT_EQ(driver::String(driver::HealthCheckResponse_ServingStatus(2)), "NOT_SERVING");
  EXPECT_EQ(driver::String(driver::HealthCheckResponse_ServingStatus(9)), "9");
  EXPECT_EQ(Sprintf("%s/%v", driver::Error_ErrorCode_BatchRun, driver::Error_ErrorCode(-3)),
            "BatchRun/-3");

  using NameMap = std::map<int32_t, std::string>;
  using ValueMap = std::map<std::string, int32_t>;
  // The maps hold exactly the named values in both directions, Schema through Health for ErrorCode
  // and UNKNOWN through SERVICE_UNKNOWN for ServingStatus.
  EXPECT_EQ(driver::Error_ErrorCode_name, (NameMap{{0, "Schema"},
                                                   {1, "Start"},
                                                   {2, "Run"},
                                                   {3, "Write"},
                                                   {4, "BatchRun"},
                                                   {5, "Debug"},
                                                   {6, "Health"}}));
  EXPECT_EQ(driver::Error_ErrorCode_value, (ValueMap{{"Schema", 0},
                                                     {"Start", 1},
                                                     {"Run", 2},
                                                     {"Write", 3},
                                                     {"BatchRun", 4},
                                                     {"Debug", 5},
                                                     {"Health", 6}}));
  EXPECT_EQ(driver::HealthCheckResponse_ServingStatus_name,
            (NameMap{{0, "UNKNOWN"}, {1, "SERVING"}, {2, "NOT_SERVING"}, {3, "SERVICE_UNKNOWN"}}));
  EXPECT_EQ(driver::HealthCheckResponse_ServingStatus_value,
            (ValueMap{{"UNKNOWN", 0}, {"SERVING", 1}, {"NOT_SERVING", 2}, {"SERVICE_UNKNOWN", 3}}));
}

// The generated messages and enumerations are registered in the pool under the package name
// driver. driver.UpdateRequest is a different type from api.UpdateRequest, even though the short
// names are equal.
TEST(DriverWire, RegisteredByFullNameInSchemaOrder) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("driver/driver.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(pool->FindMessageTypeByName("driver.RunRequest"), driver::RunRequest::descriptor());
  EXPECT_EQ(pool->FindEnumTypeByName("driver.HealthCheckResponse.ServingStatus"),
            driver::HealthCheckResponse_ServingStatus_descriptor());
  EXPECT_EQ(pool->FindEnumTypeByName("driver.Error.ErrorCode"),
            driver::Error_ErrorCode_descriptor());
  EXPECT_NE(pool->FindMessageTypeByName("driver.UpdateRequest"), api::UpdateRequest::descriptor());

  const std::vector<std::string> messages = {"UpdateRequest",
                                             "Response",
                                             "HealthCheckRequest",
                                             "HealthCheckResponse",
                                             "Error",
                                             "Request",
                                             "TableDataRequest",
                                             "UpdateDeviceRequest",
                                             "UpdateDeviceResult",
                                             "SchemaRequest",
                                             "SchemaResult",
                                             "StartRequest",
                                             "StartResult",
                                             "RunRequest",
                                             "RunResult",
                                             "BatchRunRequest",
                                             "BatchRunResult",
                                             "Debug",
                                             "HttpProxyRequest",
                                             "HttpProxyResult",
                                             "ClientHttpProxyRequest",
                                             "RequestCommand"};
  // The count check comes first, so the loop below can index messages[i] without running past the
  // end. Every message must keep its schema declaration position.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i)
    EXPECT_EQ(file->message_type(i)->name(), messages[i]) << i;

  driver::RunRequest r;
  r.set_request("q");
  r.set_serialno("7");
  // ShortDebugString prints field names as the schema spells them, so the field with accessor
  // serialno appears as serialNo.
  EXPECT_EQ(r.ShortDebugString(), "request: \"q\" serialNo: \"7\"");
}

TEST(DriverWire, MethodPathsRequestsRepliesAndStreams) {
  // Each row pairs a path constant with its expected path and its request and reply full names, in
  // schema order. For the stream RPCs, the request type is a result and the reply is a request.
  // The client sends results and receives requests, as DriverStandIn does below.
  const struct {
    std::string_view constant;
    const char* path;
    const char* request;
    const char* reply;
  } rpcs[] = {
      {driver::DriverService_HealthCheck_FullMethodName, "/driver.DriverService/HealthCheck",
       "driver.HealthCheckRequest", "driver.HealthCheckResponse"},
      {driver::DriverService_Event_FullMethodName, "/driver.DriverService/Event", "driver.Request",
       "driver.Response"},
      {driver::DriverService_CommandLog_FullMethodName, "/driver.DriverService/CommandLog",
       "driver.Request", "driver.Response"},
      {driver::DriverService_UpdateTableData_FullMethodName,
       "/driver.DriverService/UpdateTableData", "driver.Request", "driver.Response"},
      {driver::DriverService_FindTableData_FullMethodName, "/driver.DriverService/FindTableData",
       "driver.TableDataRequest", "driver.Response"},
      {driver::DriverService_SchemaStream_FullMethodName, "/driver.DriverService/SchemaStream",
       "driver.SchemaResult", "driver.SchemaRequest"},
      {driver::DriverService_StartStream_FullMethodName, "/driver.DriverService/StartStream",
       "driver.StartResult", "driver.StartRequest"},
      {driver::DriverService_RunStream_FullMethodName, "/driver.DriverService/RunStream",
       "driver.RunResult", "driver.RunRequest"},
      {driver::DriverService_WriteTagStream_FullMethodName, "/driver.DriverService/WriteTagStream",
       "driver.RunResult", "driver.RunRequest"},
      {driver::DriverService_BatchRunStream_FullMethodName, "/driver.DriverService/BatchRunStream",
       "driver.BatchRunResult", "driver.BatchRunRequest"},
      {driver::DriverService_DebugStream_FullMethodName, "/driver.DriverService/DebugStream",
       "driver.Debug", "driver.Debug"},
      {driver::DriverService_HttpProxyStream_FullMethodName,
       "/driver.DriverService/HttpProxyStream", "driver.HttpProxyResult",
       "driver.HttpProxyRequest"},
      {driver::DriverService_BatchCommand_FullMethodName, "/driver.DriverService/BatchCommand",
       "api.CreateRequest", "api.Response"},
      {driver::DriverService_ChangeCommand_FullMethodName, "/driver.DriverService/ChangeCommand",
       "api.UpdateRequest", "api.Response"},
      {driver::DriverService_HttpProxy_FullMethodName, "/driver.DriverService/HttpProxy",
       "driver.ClientHttpProxyRequest", "api.Response"},
      {driver::DriverService_WriteTag_FullMethodName, "/driver.DriverService/WriteTag",
       "api.CreateRequest", "api.Response"},
      {driver::DriverService_BatchWriteTag_FullMethodName, "/driver.DriverService/BatchWriteTag",
       "api.CreateRequest", "api.Response"},
      {driver::DriverInstanceService_Query_FullMethodName, "/driver.DriverInstanceService/Query",
       "api.QueryRequest", "api.Response"},
      {driver::DriverInstanceService_Get_FullMethodName, "/driver.DriverInstanceService/Get",
       "api.GetOrDeleteRequest", "api.Response"},
      {driver::DriverInstanceService_Delete_FullMethodName, "/driver.DriverInstanceService/Delete",
       "api.GetOrDeleteRequest", "api.Response"},
      {driver::DriverInstanceService_Update_FullMethodName, "/driver.DriverInstanceService/Update",
       "api.UpdateRequest", "api.Response"},
      {driver::DriverInstanceService_Replace_FullMethodName,
       "/driver.DriverInstanceService/Replace", "api.UpdateRequest", "api.Response"},
      {driver::DriverInstanceService_Create_FullMethodName, "/driver.DriverInstanceService/Create",
       "api.CreateRequest", "api.Response"},
      {driver::DriverEventCronService_Query_FullMethodName, "/driver.DriverEventCronService/Query",
       "api.QueryRequest", "api.Response"},
      {driver::DriverEventCronService_Get_FullMethodName, "/driver.DriverEventCronService/Get",
       "api.GetOrDeleteRequest", "api.Response"},
      {driver::DriverEventCronService_Delete_FullMethodName,
       "/driver.DriverEventCronService/Delete", "api.GetOrDeleteRequest", "api.Response"},
      {driver::DriverEventCronService_Update_FullMethodName,
       "/driver.DriverEventCronService/Update", "api.UpdateRequest", "api.Response"},
      {driver::DriverEventCronService_Replace_FullMethodName,
       "/driver.DriverEventCronService/Replace", "api.UpdateRequest", "api.Response"},
      {driver::DriverEventCronService_Create_FullMethodName,
       "/driver.DriverEventCronService/Create", "api.CreateRequest", "api.Response"},
      {driver::DriverEventCronService_CreateMany_FullMethodName,
       "/driver.DriverEventCronService/CreateMany", "api.CreateRequest", "api.Response"},
      {driver::DriverEventCronService_DeleteMany_FullMethodName,
       "/driver.DriverEventCronService/DeleteMany", "api.QueryRequest", "api.Response"},
      {driver::DriverInstructCronService_Query_FullMethodName,
       "/driver.DriverInstructCronService/Query", "api.QueryRequest", "api.Response"},
      {driver::DriverInstructCronService_Get_FullMethodName,
       "/driver.DriverInstructCronService/Get", "api.GetOrDeleteRequest", "api.Response"},
      {driver::DriverInstructCronService_Delete_FullMethodName,
       "/driver.DriverInstructCronService/Delete", "api.GetOrDeleteRequest", "api.Response"},
      {driver::DriverInstructCronService_Update_FullMethodName,
       "/driver.DriverInstructCronService/Update", "api.UpdateRequest", "api.Response"},
      {driver::DriverInstructCronService_Replace_FullMethodName,
       "/driver.DriverInstructCronService/Replace", "api.UpdateRequest", "api.Response"},
      {driver::DriverInstructCronService_Create_FullMethodName,
       "/driver.DriverInstructCronService/Create", "api.CreateRequest", "api.Response"},
      {driver::DriverInstructCronService_CreateMany_FullMethodName,
       "/driver.DriverInstructCronService/CreateMany", "api.CreateRequest", "api.Response"},
      {driver::DriverInstructCronService_DeleteMany_FullMethodName,
       "/driver.DriverInstructCronService/DeleteMany", "api.QueryRequest", "api.Response"},
      {driver::DriverInstructService_GetCommands_FullMethodName,
       "/driver.DriverInstructService/GetCommands", "driver.RequestCommand", "api.Response"},
      {driver::DriverInstructService_Update_FullMethodName, "/driver.DriverInstructService/Update",
       "api.UpdateRequest", "api.Response"},
  };
  // Each constant must equal its literal path character for character.
  for (const auto& r : rpcs) EXPECT_EQ(r.constant, r.path);

  // The generated stubs call "/" + service full name + "/" + method.
  const auto* file = driver::RunRequest::descriptor()->file();
  // Collects every method in schema order, services first and then methods within each service.
  // The row count must match, so a new RPC in the schema fails the size check until a row is
  // added.
  std::vector<const google::protobuf::MethodDescriptor*> methods;
  for (int s = 0; s < file->service_count(); ++s)
    for (int m = 0; m < file->service(s)->method_count(); ++m)
      methods.push_back(file->service(s)->method(m));
  ASSERT_EQ(methods.size(), std::size(rpcs));
  std::vector<std::string> streams;
  for (size_t i = 0; i < methods.size(); ++i) {
    const auto* m = methods[i];
    // The path built from the descriptor must match row i, so the table's order has to be the
    // schema's order.
    EXPECT_EQ("/" + m->service()->full_name() + "/" + m->name(), rpcs[i].path);
    EXPECT_EQ(m->input_type()->full_name(), rpcs[i].request) << rpcs[i].path;
    EXPECT_EQ(m->output_type()->full_name(), rpcs[i].reply) << rpcs[i].path;
    // Every stream of this schema is bidirectional.
    EXPECT_EQ(m->client_streaming(), m->server_streaming()) << rpcs[i].path;
    // Streams are gathered in schema order, since client and server streaming were just checked to
    // be equal.
    if (m->client_streaming()) streams.push_back(m->full_name());
  }
  EXPECT_EQ(streams, (std::vector<std::string>{
                         "driver.DriverService.SchemaStream",
                         "driver.DriverService.StartStream",
                         "driver.DriverService.RunStream",
                         "driver.DriverService.WriteTagStream",
                         "driver.DriverService.BatchRunStream",
                         "driver.DriverService.DebugStream",
                         "driver.DriverService.HttpProxyStream",
                     }));
  // Each stream index must equal the stream's position in the list above: SchemaStream is 0 and
  // HttpProxyStream is 6.
  const int indexes[] = {driver::DriverService_SchemaStream_StreamIndex,
                         driver::DriverService_StartStream_StreamIndex,
                         driver::DriverService_RunStream_StreamIndex,
                         driver::DriverService_WriteTagStream_StreamIndex,
                         driver::DriverService_BatchRunStream_StreamIndex,
                         driver::DriverService_DebugStream_StreamIndex,
                         driver::DriverService_HttpProxyStream_StreamIndex};
  for (int i = 0; i < static_cast<int>(std::size(indexes)); ++i) EXPECT_EQ(indexes[i], i);
}

// ---- over a real connection ----

// Answers HttpProxy with a reply that has a count, and on RunStream and
// WriteTagStream sends one request naming the stream, recording the result.
class DriverStandIn final : public driver::DriverService::Service {
 public:
  // Returns groupid and data joined by a colon, with count 3, so the client can see a field that
  // driver::Response lacks.
  grpc::Status HttpProxy(grpc::ServerContext*, const driver::ClientHttpProxyRequest* req,
                         api::Response* res) override {
    res->set_status(true);
    res->set_result(req->groupid() + ":" + req->data());
    res->set_count(3);
    return grpc::Status::OK;
  }
  grpc::Status RunStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* s) override {
    return exchange("run", s);
  }
  grpc::Status WriteTagStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* s) override {
    return exchange("write", s);
  }

  // Returns a copy taken under the lock, so the test thread never reads got while a handler is
  // appending to it.
  std::vector<std::string> results() {
    std::lock_guard l(mu);
    return got;
  }

 private:
  // The server writes one request first and then reads results until the client ends its writes.
  // Each result is recorded as name<-request:message; for example "run<-run:done".
  grpc::Status exchange(const std::string& name,
                        grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* s) {
    driver::RunRequest req;
    req.set_request(name);
    req.set_tableid("t1");
    s->Write(req);
    driver::RunResult res;
    while (s->Read(&res)) {
      // The lock is taken per result because handlers run on server threads while results() may
      // run on the test thread.
      std::lock_guard l(mu);
      got.push_back(name + "<-" + res.request() + ":" + res.message());
    }
    return grpc::Status::OK;
  }

  std::mutex mu;
  std::vector<std::string> got;
};

TEST(DriverRoundTrip, ProxyReplyKeepsItsCountAndTagStreamsUseTheirOwnPaths) {
  DriverStandIn svc;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 asks for any free port; the chosen port is written into port when BuildAndStart
  // succeeds, so a port still at 0 means the server did not start.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server && port > 0);
  auto stub = driver::DriverService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  // A 10-second deadline makes a stuck call fail the test instead of hanging it.
  auto deadline = [](grpc::ClientContext& cc) {
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
  };

  {
    grpc::ClientContext cc;
    deadline(cc);
    driver::ClientHttpProxyRequest req;
    req.set_projectid("p");
    req.set_type("GET");
    req.set_groupid("g1");
    req.set_data("{}");
    api::Response res;
    grpc::Status st = stub->HttpProxy(&cc, req, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(res.result(), "g1:{}");
    // The count of 3 arrives because the stub decodes the reply as api::Response.
    EXPECT_EQ(res.count(), 3);
  }

  for (const char* name : {"run", "write"}) {
    grpc::ClientContext cc;
    deadline(cc);
    // Picks the stream for this pass, so each name must reach its own handler; a handler reached
    // by the wrong path would send the other name and fail the check below.
    auto s = std::string(name) == "run" ? stub->RunStream(&cc) : stub->WriteTagStream(&cc);
    driver::RunRequest req;
    // The client reads before writing because the server speaks first on these streams.
    ASSERT_TRUE(s->Read(&req)) << name;
    EXPECT_EQ(req.request(), name);
    EXPECT_EQ(req.tableid(), "t1");
    driver::RunResult res;
    res.set_request(req.request());
    res.set_message("done");
    ASSERT_TRUE(s->Write(res));
    // WritesDone ends the server's read loop, so its handler records the result and returns OK.
    ASSERT_TRUE(s->WritesDone());
    // No more requests follow, so this read returns false once the server finishes.
    EXPECT_FALSE(s->Read(&req));
    EXPECT_TRUE(s->Finish().ok()) << name;
  }
  // The order is run and then write: each pass waits in Finish for its handler to return, and the
  // handler records its result before returning.
  EXPECT_EQ(svc.results(), (std::vector<std::string>{"run<-run:done", "write<-write:done"}));
  server->Shutdown();
}

}  // namespace
}  // namespace kestrune
