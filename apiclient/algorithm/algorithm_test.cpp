/*
 * Checks the algorithm protocol wrapper against the generated schema: wire bytes, enumeration text
 * and maps, and method paths and stream indexes read back from the descriptors. A round trip
 * through a recording gRPC server then shows that Run and RunStream are separate procedures with
 * different request and reply types.
 */
#include "apiclient/algorithm/algorithm.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

TEST(AlgorithmWire, MessagesEnumerationsAndNames) {
  algorithm::ClientRunByIdRequest run;
  run.set_data(R"({"x":1})");
  // Field 2 with wire type 2 gives the tag (2 << 3) | 2 = 0x12, then 0x07 for the seven bytes of
  // {"x":1}; the empty id writes nothing.
  EXPECT_EQ(run.SerializeAsString(), std::string("\x12\x07") + R"({"x":1})");  // field 2 alone

  EXPECT_EQ(algorithm::String(algorithm::Error_ErrorCode(0)), "Health");
  EXPECT_EQ(algorithm::String(algorithm::Error_ErrorCode(2)), "Run");
  // 3 has no name in Error.ErrorCode (the maps below list only 0 to 2), so String falls back to
  // the decimal number.
  EXPECT_EQ(algorithm::String(algorithm::Error_ErrorCode(3)), "3");
  EXPECT_EQ(algorithm::String(algorithm::HealthCheckResponse_ServingStatus(1)), "SERVING");
  EXPECT_EQ(algorithm::Error_ErrorCode_name,
            (api::EnumNameMap{{0, "Health"}, {1, "Schema"}, {2, "Run"}}));
  EXPECT_EQ(algorithm::Error_ErrorCode_value,
            (api::EnumValueMap{{"Health", 0}, {"Schema", 1}, {"Run", 2}}));
  EXPECT_EQ(algorithm::HealthCheckResponse_ServingStatus_value,
            (api::EnumValueMap{
                {"UNKNOWN", 0}, {"SERVING", 1}, {"NOT_SERVING", 2}, {"SERVICE_UNKNOWN", 3}}));

  // Pins the schema layout: eight messages, with RunRequest sixth (index 5) and
  // ClientRunByIdRequest last (index 7).
  const auto* file = algorithm::RunRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "algorithm/algorithm.proto");
  ASSERT_EQ(file->message_type_count(), 8);
  EXPECT_EQ(file->message_type(5)->full_name(), "algorithm.RunRequest");
  EXPECT_EQ(file->message_type(7)->full_name(), "algorithm.ClientRunByIdRequest");
  EXPECT_EQ(::algorithm::Error_ErrorCode_descriptor()->full_name(), "algorithm.Error.ErrorCode");
}

TEST(AlgorithmSchema, MethodPathsOfEveryRpcAndStreamIndexes) {
  const std::vector<testing::MethodPath> paths = {
      {algorithm::LocalAlgorithmService_Query_FullMethodName,
       "/algorithm.LocalAlgorithmService/Query"},
      {algorithm::LocalAlgorithmService_Get_FullMethodName, "/algorithm.LocalAlgorithmService/Get"},
      {algorithm::LocalAlgorithmService_Delete_FullMethodName,
       "/algorithm.LocalAlgorithmService/Delete"},
      {algorithm::LocalAlgorithmService_Update_FullMethodName,
       "/algorithm.LocalAlgorithmService/Update"},
      {algorithm::LocalAlgorithmService_Replace_FullMethodName,
       "/algorithm.LocalAlgorithmService/Replace"},
      {algorithm::LocalAlgorithmService_Create_FullMethodName,
       "/algorithm.LocalAlgorithmService/Create"},
      {algorithm::LocalAlgorithmService_CreateMany_FullMethodName,
       "/algorithm.LocalAlgorithmService/CreateMany"},
      {algorithm::LocalAlgorithmService_DeleteMany_FullMethodName,
       "/algorithm.LocalAlgorithmService/DeleteMany"},
      {algorithm::AlgorithmService_HealthCheck_FullMethodName,
       "/algorithm.AlgorithmService/HealthCheck"},
      {algorithm::AlgorithmService_SchemaStream_FullMethodName,
       "/algorithm.AlgorithmService/SchemaStream"},
      {algorithm::AlgorithmService_RunStream_FullMethodName,
       "/algorithm.AlgorithmService/RunStream"},
      {algorithm::AlgorithmService_Run_FullMethodName, "/algorithm.AlgorithmService/Run"},
  };
  testing::ExpectMethodPaths(algorithm::RunRequest::descriptor()->file()->name(), paths);

  const auto* svc =
      algorithm::RunRequest::descriptor()->file()->FindServiceByName("AlgorithmService");
  ASSERT_NE(svc, nullptr);
  std::map<std::string, int> streams;
  // Numbers only the methods that stream in both directions, in declaration order; n grows only on
  // a match, so any other method takes no index.
  for (int m = 0, n = 0; m < svc->method_count(); ++m)
    if (svc->method(m)->client_streaming() && svc->method(m)->server_streaming())
      streams[svc->method(m)->name()] = n++;
  EXPECT_EQ(streams, (std::map<std::string, int>{
                         {"SchemaStream", algorithm::AlgorithmService_SchemaStream_StreamIndex},
                         {"RunStream", algorithm::AlgorithmService_RunStream_StreamIndex}}));
  // Pins the constant's value as well, since the map comparison would still pass if the constants
  // and the descriptor order changed together.
  EXPECT_EQ(algorithm::AlgorithmService_RunStream_StreamIndex, 1);
}

TEST(AlgorithmCalls, RunAndRunStreamTakeDifferentPathsAndMessages) {
  testing::GrpcRecorder srv;
  ASSERT_TRUE(srv.Start());
  api::Response scripted;
  scripted.set_status(true);
  scripted.set_result("[1,2]");
  scripted.set_count(2);
  // Run is scripted with an api.Response. RunStream is scripted with a RunRequest, which is the
  // message the client reads from that stream.
  srv.SetReply("/algorithm.AlgorithmService/Run", scripted.SerializeAsString());
  algorithm::RunRequest streamed;
  streamed.set_request("r1");
  streamed.set_data("{}");
  srv.SetReply("/algorithm.AlgorithmService/RunStream", streamed.SerializeAsString());
  auto stub = algorithm::AlgorithmService::NewStub(srv.Channel());

  grpc::ClientContext cc1;
  algorithm::ClientRunByIdRequest byId;
  byId.set_id("a1");
  byId.set_data(R"({"x":1})");
  api::Response res;
  ASSERT_TRUE(stub->Run(&cc1, byId, &res).ok());
  EXPECT_TRUE(res.status());
  EXPECT_EQ(res.result(), "[1,2]");
  EXPECT_EQ(res.count(), 2);

  grpc::ClientContext cc2;
  auto stream = stub->RunStream(&cc2);
  algorithm::RunResult result;
  result.set_request("r0");
  result.set_message("ok");
  // On the stream the client writes a RunResult and reads a RunRequest, the opposite of what the
  // message names suggest.
  ASSERT_TRUE(stream->Write(result));
  algorithm::RunRequest got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.request(), "r1");
  EXPECT_EQ(got.data(), "{}");
  // After WritesDone the test expects the next Read to end the stream and Finish to report OK.
  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&got));
  EXPECT_TRUE(stream->Finish().ok());

  // The recorder keeps the calls in order, each with its path and the bytes the client sent; for
  // the stream, that is the RunResult it wrote.
  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/algorithm.AlgorithmService/Run");
  EXPECT_EQ(calls[0].request, byId.SerializeAsString());
  EXPECT_EQ(calls[1].method, "/algorithm.AlgorithmService/RunStream");
  EXPECT_EQ(calls[1].request, result.SerializeAsString());
}

}  // namespace
}  // namespace kestrune
