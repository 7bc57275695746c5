/*
 * Checks the project-management method paths. It then drives the generated token and project stubs
 * against a recording server and compares the exact request bytes that each call puts on the wire.
 */
#include "apiclient/spm/spm.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

TEST(SpmSchema, MethodPathsOfEveryRpc) {
  // Nine entries, one for each constant in the header, including the token RPC of the user
  // service.
  const std::vector<testing::MethodPath> paths = {
      {spm::UserService_GetToken_FullMethodName, "/spm.UserService/GetToken"},
      {spm::ProjectService_Query_FullMethodName, "/spm.ProjectService/Query"},
      {spm::ProjectService_QueryAvailable_FullMethodName, "/spm.ProjectService/QueryAvailable"},
      {spm::ProjectService_Get_FullMethodName, "/spm.ProjectService/Get"},
      {spm::ProjectService_Delete_FullMethodName, "/spm.ProjectService/Delete"},
      {spm::ProjectService_Update_FullMethodName, "/spm.ProjectService/Update"},
      {spm::ProjectService_Replace_FullMethodName, "/spm.ProjectService/Replace"},
      {spm::ProjectService_Create_FullMethodName, "/spm.ProjectService/Create"},
      {spm::SettingService_Query_FullMethodName, "/spm.SettingService/Query"},
  };
  testing::ExpectMethodPaths("spm/spm.proto", paths);
}

TEST(SpmCalls, TokenAndEmptyRequestsOnTheWire) {
  testing::GrpcRecorder srv;
  ASSERT_TRUE(srv.Start());
  api::Response token;
  token.set_status(true);
  token.set_result(R"({"accessToken":"t"})");
  // Only the token call gets a scripted reply. The JSON text in its result is what the test then
  // reads back unchanged.
  srv.SetReply("/spm.UserService/GetToken", token.SerializeAsString());
  auto channel = srv.Channel();

  // Each call gets its own ClientContext because gRPC does not allow a context to be reused for a
  // second call.
  grpc::ClientContext cc1;
  api::TokenRequest req;
  req.set_ak("a");
  req.set_sk("s");
  api::Response res;
  ASSERT_TRUE(spm::UserService::NewStub(channel)->GetToken(&cc1, req, &res).ok());
  EXPECT_TRUE(res.status());
  EXPECT_EQ(res.result(), R"({"accessToken":"t"})");

  grpc::ClientContext cc2;
  ASSERT_TRUE(
      spm::ProjectService::NewStub(channel)->QueryAvailable(&cc2, api::EmptyRequest(), &res).ok());

  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/spm.UserService/GetToken");
  // The literal is split after "\x01" so that the "a" after it is not read as part of the hex
  // escape.
  EXPECT_EQ(calls[0].request,
            "\x0a\x01"
            "a\x12\x01s");
  EXPECT_EQ(calls[1].method, "/spm.ProjectService/QueryAvailable");
  EXPECT_EQ(calls[1].request, "");  // the empty message is zero bytes
}

}  // namespace
}  // namespace kestrune
