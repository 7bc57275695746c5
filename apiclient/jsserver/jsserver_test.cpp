/*
 * Tests the script-server protocol at three levels: its one method path against the schema, its
 * messages' own field numbering against the api envelope's, and a raw stub call through a
 * recording gRPC server.
 */
#include "apiclient/jsserver/jsserver.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "apiclient/api/messages.h"
#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

TEST(JsserverSchema, MethodPathsOfEveryRpc) {
  const std::vector<testing::MethodPath> paths = {
      {jsserver::Script_Run_FullMethodName, "/jsserver.Script/Run"},
  };
  testing::ExpectMethodPaths("jsserver/script.proto", paths);
}

TEST(JsServerWire, ResponseIsNumberedWithoutCodeAndCount) {
  jsserver::Response res;
  res.set_status(true);
  res.set_result("42");
  const std::string wire = res.SerializeAsString();
  EXPECT_EQ(wire,
            "\x08\x01\x22\x02"
            "42");  // fields 1 and 4
  // Read with the envelope's numbering, the result would land in detail.
  api::Response envelope;
  // The same bytes parse as the envelope without error, and nothing on the wire says which message
  // was sent, so the reader must pick the right type.
  ASSERT_TRUE(envelope.ParseFromString(wire));
  EXPECT_EQ(envelope.detail(), "42");
  EXPECT_EQ(envelope.result(), "");

  // Request carries the script text and its parameters as a JSON string, and a round trip must
  // keep both byte for byte.
  jsserver::Request req;
  req.set_content("return a");
  req.set_params(R"({"a":1})");
  jsserver::Request back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(back.content(), "return a");
  EXPECT_EQ(back.params(), R"({"a":1})");
  EXPECT_EQ(jsserver::Request::descriptor()->full_name(), "jsserver.Request");
}

TEST(JsServerCalls, RunGetsTheScriptServersOwnReply) {
  testing::GrpcRecorder srv;
  ASSERT_TRUE(srv.Start());
  jsserver::Response scripted;
  scripted.set_status(false);
  scripted.set_info("脚本错误");
  scripted.set_detail("ReferenceError");
  srv.SetReply("/jsserver.Script/Run", scripted.SerializeAsString());
  grpc::ClientContext cc;
  jsserver::Request req;
  req.set_content("x");
  jsserver::Response res;
  // The gRPC status is OK although status is false: a refused run shows only inside the reply,
  // which is why RunJsScript reads status itself.
  ASSERT_TRUE(jsserver::Script::NewStub(srv.Channel())->Run(&cc, req, &res).ok());
  EXPECT_FALSE(res.status());  // an ordinary reply at this level
  EXPECT_EQ(res.info(), "脚本错误");
  EXPECT_EQ(res.detail(), "ReferenceError");
  ASSERT_EQ(srv.Calls().size(), 1u);
  EXPECT_EQ(srv.Calls()[0].method, "/jsserver.Script/Run");
}

}  // namespace
}  // namespace kestrune
