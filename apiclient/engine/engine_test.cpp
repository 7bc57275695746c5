/*
 * Checks the generated engine protocol code against the protobuf wire format, its own schema and a
 * recording server. The first two tests serialize and parse messages byte for byte, including a
 * field number one message lacks, and compare enum texts and name maps with the file descriptor.
 * The third matches every method path constant, and the bidirectional stream indexes, to the order
 * read from the schema. The last sends two unary calls to a server that answers with empty bodies
 * and inspects what it recorded.
 */
#include "apiclient/engine/engine.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

TEST(EngineWire, ZeroFieldsNumberGapsAndUnknownFields) {
  engine::RunRequest run;
  // A message with every field at its default serializes to no bytes at all, which is also why an
  // empty reply body is a valid message.
  EXPECT_EQ(run.SerializeAsString(), "");
  run.set_projectid("p");
  EXPECT_EQ(run.SerializeAsString(), "\x0a\x01p");  // empty config, element, variables unsent

  // DebugRequest has no number 4: a peer's value there is in no field, is
  // kept, and is sent again; elementId is number 3 (FlowRequest's is 4).
  const std::string peer(
      "\x1a\x01"
      "e"
      "\x2a\x02j1"
      "\x22\x01x",
      10);
  engine::DebugRequest debug;
  // The peer bytes are parsed rather than built by setting fields, so number 4 arrives as a value
  // no field claims and parsing still succeeds.
  ASSERT_TRUE(debug.ParseFromString(peer));
  EXPECT_EQ(debug.elementid(), "e");
  EXPECT_EQ(debug.elementjob(), "j1");
  EXPECT_EQ(debug.SerializeAsString(), peer);  // unknown fields go out last
  // The short debug text prints the kept unknown value by its number, after the named fields.
  EXPECT_EQ(debug.ShortDebugString(), R"(elementId: "e" elementJob: "j1" 4: "x")");
  engine::FlowRequest flow;
  // The same bytes read as a FlowRequest land in other fields: number 3 is its job and number 4,
  // unknown to DebugRequest, is its elementId, so the two message types must not be confused on
  // the wire.
  ASSERT_TRUE(flow.ParseFromString(peer));
  EXPECT_EQ(flow.job(), "e");
  EXPECT_EQ(flow.elementid(), "x");

  engine::RunResponse res;
  res.set_job("job-1");
  // Unset fields are left out of the short debug text, so only job shows.
  EXPECT_EQ(res.ShortDebugString(), R"(job: "job-1")");
}

TEST(EngineWire, EnumerationTextsMapsAndRegisteredNames) {
  // String gives the enum's name for a declared value and the plain decimal number for any other,
  // as Error_ErrorCode(1) shows.
  EXPECT_EQ(engine::String(engine::Error_ErrorCode(0)), "Register");
  EXPECT_EQ(engine::String(engine::Error_ErrorCode(1)), "1");
  EXPECT_EQ(engine::String(engine::ExtensionError_ErrorCode(1)), "Run");
  EXPECT_EQ(engine::String(engine::HealthCheckResponse_ServingStatus(2)), "NOT_SERVING");
  EXPECT_EQ(engine::String(engine::ExtensionHealthCheckResponse_ServingStatus(9)), "9");
  // Both %s and %v format an enum through the same naming, for declared and undeclared values
  // alike.
  EXPECT_EQ(Sprintf("%s/%v", engine::ExtensionError_ErrorCode(0), engine::Error_ErrorCode(5)),
            "Schema/5");

  using NameMap = api::EnumNameMap;
  // Both serving-status enums share one table of four names, which the two comparisons below rely
  // on.
  const NameMap serving{{0, "UNKNOWN"}, {1, "SERVING"}, {2, "NOT_SERVING"}, {3, "SERVICE_UNKNOWN"}};
  EXPECT_EQ(engine::HealthCheckResponse_ServingStatus_name, serving);
  EXPECT_EQ(engine::ExtensionHealthCheckResponse_ServingStatus_name, serving);
  // The value maps invert the name maps, so SERVICE_UNKNOWN reads back as 3.
  EXPECT_EQ(engine::HealthCheckResponse_ServingStatus_value.at("SERVICE_UNKNOWN"), 3);
  EXPECT_EQ(engine::Error_ErrorCode_name, (NameMap{{0, "Register"}}));
  EXPECT_EQ(engine::Error_ErrorCode_value, (api::EnumValueMap{{"Register", 0}}));
  EXPECT_EQ(engine::ExtensionError_ErrorCode_name, (NameMap{{0, "Schema"}, {1, "Run"}}));
  EXPECT_EQ(engine::ExtensionError_ErrorCode_value, (api::EnumValueMap{{"Schema", 0}, {"Run", 1}}));

  // The file descriptor is reached through any of its messages; the count assertion keeps
  // message_type(16) in range.
  const auto* file = engine::RunRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "engine/engine.proto");
  ASSERT_EQ(file->message_type_count(), 17);
  EXPECT_EQ(file->message_type(0)->full_name(), "engine.RunRequest");
  EXPECT_EQ(file->message_type(16)->full_name(), "engine.ExtensionResult");
  EXPECT_EQ(::engine::HealthCheckResponse_ServingStatus_descriptor()->full_name(),
            "engine.HealthCheckResponse.ServingStatus");
}

TEST(EngineSchema, MethodPathsOfEveryRpcAndStreamIndexes) {
  const struct {
    std::string_view constant;
    const char* path;
  } paths[] = {
      {engine::EngineService_Run_FullMethodName, "/engine.EngineService/Run"},
      {engine::EngineService_Resume_FullMethodName, "/engine.EngineService/Resume"},
      {engine::EngineService_Fail_FullMethodName, "/engine.EngineService/Fail"},
      {engine::PluginService_HealthCheck_FullMethodName, "/engine.PluginService/HealthCheck"},
      {engine::PluginService_Register_FullMethodName, "/engine.PluginService/Register"},
      {engine::PluginService_DebugStream_FullMethodName, "/engine.PluginService/DebugStream"},
      {engine::FlowJobCronService_Query_FullMethodName, "/engine.FlowJobCronService/Query"},
      {engine::FlowJobCronService_Get_FullMethodName, "/engine.FlowJobCronService/Get"},
      {engine::FlowJobCronService_Delete_FullMethodName, "/engine.FlowJobCronService/Delete"},
      {engine::FlowJobCronService_Update_FullMethodName, "/engine.FlowJobCronService/Update"},
      {engine::FlowJobCronService_Replace_FullMethodName, "/engine.FlowJobCronService/Replace"},
      {engine::FlowJobCronService_Create_FullMethodName, "/engine.FlowJobCronService/Create"},
      {engine::FlowJobCronService_CreateMany_FullMethodName,
       "/engine.FlowJobCronService/CreateMany"},
      {engine::FlowJobCronService_DeleteMany_FullMethodName,
       "/engine.FlowJobCronService/DeleteMany"},
      {engine::FlowLogCronService_Query_FullMethodName, "/engine.FlowLogCronService/Query"},
      {engine::FlowLogCronService_Get_FullMethodName, "/engine.FlowLogCronService/Get"},
      {engine::FlowLogCronService_Delete_FullMethodName, "/engine.FlowLogCronService/Delete"},
      {engine::FlowLogCronService_Update_FullMethodName, "/engine.FlowLogCronService/Update"},
      {engine::FlowLogCronService_Create_FullMethodName, "/engine.FlowLogCronService/Create"},
      {engine::FlowLogCronService_CreateMany_FullMethodName,
       "/engine.FlowLogCronService/CreateMany"},
      {engine::FlowLogCronService_DeleteMany_FullMethodName,
       "/engine.FlowLogCronService/DeleteMany"},
  };
  std::vector<std::string> fromSchema;
  // Paths of ExtensionService are dropped before comparing, so the table covers only the other
  // three services, in schema order.
  for (const auto& p : testing::SchemaMethodPaths(engine::RunRequest::descriptor()->file()))
    if (p.rfind("/engine.ExtensionService/", 0) != 0) fromSchema.push_back(p);
  // The size assertion comes first so the loop below never indexes past fromSchema.
  ASSERT_EQ(fromSchema.size(), std::size(paths));
  for (size_t i = 0; i < std::size(paths); ++i) {
    EXPECT_EQ(paths[i].constant, paths[i].path);
    EXPECT_EQ(fromSchema[i], paths[i].path);
  }

  const auto* plugin = engine::RunRequest::descriptor()->file()->FindServiceByName("PluginService");
  ASSERT_NE(plugin, nullptr);
  std::map<std::string, int> streams;
  // n counts only methods that stream in both directions, in declaration order, giving each its
  // stream index; a method streaming one way only takes no index.
  for (int m = 0, n = 0; m < plugin->method_count(); ++m)
    if (plugin->method(m)->client_streaming() && plugin->method(m)->server_streaming())
      streams[plugin->method(m)->name()] = n++;
  EXPECT_EQ(streams, (std::map<std::string, int>{
                         {"Register", engine::PluginService_Register_StreamIndex},
                         {"DebugStream", engine::PluginService_DebugStream_StreamIndex}}));
  // DebugStream is the second bidirectional method, so another such method declared before it
  // would shift this index.
  EXPECT_EQ(engine::PluginService_DebugStream_StreamIndex, 1);
}

// Each call succeeds because zero reply bytes parse as an empty message; the recorder keeps the
// method path and request body of every call in order.
TEST(EngineCalls, ResumeAndFailAcceptAnEmptyReplyBody) {
  testing::GrpcRecorder srv;  // answers every call with zero bytes
  ASSERT_TRUE(srv.Start());
  auto stub = engine::EngineService::NewStub(srv.Channel());

  grpc::ClientContext cc1;
  engine::ResumeRequest resume;
  resume.set_projectid("p");
  resume.set_jobid("j");
  resume.set_elementid("e");
  resume.set_variables(R"({"a":1})");
  google::protobuf::Empty empty;
  ASSERT_TRUE(stub->Resume(&cc1, resume, &empty).ok());

  grpc::ClientContext cc2;
  engine::FailRequest fail;
  fail.set_errormessage("失败");
  ASSERT_TRUE(stub->Fail(&cc2, fail, &empty).ok());
  // Empty read from zero bytes stays empty.
  EXPECT_EQ(empty.ByteSizeLong(), 0u);

  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/engine.EngineService/Resume");
  // The recorded request must equal the local serialization byte for byte, so the JSON variables
  // text goes out unchanged.
  EXPECT_EQ(calls[0].request, resume.SerializeAsString());
  EXPECT_EQ(calls[1].method, "/engine.EngineService/Fail");
  // Only errorMessage is set, so the body is its tag, its length, then the text; the length 6 is
  // the UTF-8 byte count of the two characters, 3 bytes each.
  EXPECT_EQ(calls[1].request, std::string("\x22\x06") + "失败");
}

}  // namespace
}  // namespace kestrune
