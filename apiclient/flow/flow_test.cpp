/*
 * Checks the flow protocol two ways. First, every method-path constant is compared with its
 * literal path and handed to ExpectMethodPaths with "flow/flow.proto". Second, one UpdateFilter
 * call goes through a generated stub to a recording gRPC server, and the recorded request bytes
 * are decoded to confirm that both fields arrive as sent.
 */
#include "apiclient/flow/flow.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

// Each pair puts a constant beside the literal path it must equal. Changing a constant or the
// service layout in the proto makes this list disagree.
TEST(FlowSchema, MethodPathsOfEveryRpc) {
  const std::vector<testing::MethodPath> paths = {
      {flow::FlowTaskService_Create_FullMethodName, "/flow.FlowTaskService/Create"},
      {flow::FlowTaskService_Get_FullMethodName, "/flow.FlowTaskService/Get"},
      {flow::FlowTaskService_Query_FullMethodName, "/flow.FlowTaskService/Query"},
      {flow::FlowTaskService_BatchCreate_FullMethodName, "/flow.FlowTaskService/BatchCreate"},
      {flow::FlowTaskService_Update_FullMethodName, "/flow.FlowTaskService/Update"},
      {flow::FlowTaskService_Delete_FullMethodName, "/flow.FlowTaskService/Delete"},
      {flow::FlowTaskService_Replace_FullMethodName, "/flow.FlowTaskService/Replace"},
      {flow::FlowTaskService_UpdateFilter_FullMethodName, "/flow.FlowTaskService/UpdateFilter"},
      {flow::FlowService_Query_FullMethodName, "/flow.FlowService/Query"},
      {flow::FlowService_Get_FullMethodName, "/flow.FlowService/Get"},
      {flow::FlowService_Update_FullMethodName, "/flow.FlowService/Update"},
      {flow::FlowService_BatchCreate_FullMethodName, "/flow.FlowService/BatchCreate"},
      {flow::FlowService_Delete_FullMethodName, "/flow.FlowService/Delete"},
      {flow::FlowService_Replace_FullMethodName, "/flow.FlowService/Replace"},
      {flow::FlowTriggerRecordService_Create_FullMethodName,
       "/flow.FlowTriggerRecordService/Create"},
  };
  testing::ExpectMethodPaths("flow/flow.proto", paths);
}

TEST(FlowCalls, UpdateFilterSendsFilterAndChange) {
  testing::GrpcRecorder srv;
  ASSERT_TRUE(srv.Start());
  grpc::ClientContext cc;
  api::UpdateFilter req;
  req.set_query(R"({"flow":"f1"})");
  req.set_data(R"({"status":1})");
  api::Response res;
  // The raw generated stub is used, not the client wrapper, so the recorded method and request
  // come straight from gRPC. The status must be ok before the single recorded call is inspected.
  ASSERT_TRUE(flow::FlowTaskService::NewStub(srv.Channel())->UpdateFilter(&cc, req, &res).ok());
  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/flow.FlowTaskService/UpdateFilter");
  api::UpdateFilter got;
  // The recorder keeps the request as serialized bytes. Parsing them back shows that query and
  // data went out as the exact JSON texts set above, with nothing re-encoded.
  ASSERT_TRUE(got.ParseFromString(calls[0].request));
  EXPECT_EQ(got.query(), R"({"flow":"f1"})");
  EXPECT_EQ(got.data(), R"({"status":1})");
}

}  // namespace
}  // namespace kestrune
