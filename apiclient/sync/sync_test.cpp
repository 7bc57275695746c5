/*
 * Checks the sync method paths. It also checks that the generated code, though it lives in a
 * renamed C++ namespace, still carries the schema's package name "sync" in its descriptors and on
 * the wire.
 */
#include "apiclient/sync/sync.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

TEST(SyncSchema, MethodPathsOfEveryRpc) {
  const std::vector<testing::MethodPath> paths = {
      {sync::SyncService_Create_FullMethodName, "/sync.SyncService/Create"},
      {sync::SyncService_Query_FullMethodName, "/sync.SyncService/Query"},
      {sync::SyncService_Get_FullMethodName, "/sync.SyncService/Get"},
      {sync::SyncService_Update_FullMethodName, "/sync.SyncService/Update"},
      {sync::SyncService_Delete_FullMethodName, "/sync.SyncService/Delete"},
      {sync::SyncService_Replace_FullMethodName, "/sync.SyncService/Replace"},
  };
  testing::ExpectMethodPaths("sync/sync.proto", paths);
}

TEST(SyncSchema, RenamedNamespaceKeepsTheSchemasNames) {
  // service_full_name comes from the schema, not from the C++ namespace, so it still reads
  // "sync.SyncService".
  EXPECT_EQ(sync::SyncService::service_full_name(), std::string("sync.SyncService"));
  // Looked up by its schema name in the pool of compiled-in descriptors. The ASSERT below stops
  // the test on null before svc is dereferenced.
  const auto* svc =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("sync.SyncService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->file()->name(), "sync/sync.proto");
  EXPECT_EQ(svc->file()->package(), "sync");

  // And the stub really calls under "/sync.".
  testing::GrpcRecorder srv;
  ASSERT_TRUE(srv.Start());
  api::Response scripted;
  scripted.set_status(true);
  scripted.set_result(R"({"id":"s1"})");
  srv.SetReply("/sync.SyncService/Create", scripted.SerializeAsString());
  grpc::ClientContext cc;
  api::CreateRequest req;
  req.set_data(R"({"name":"n"})");
  api::Response res;
  ASSERT_TRUE(sync::SyncService::NewStub(srv.Channel())->Create(&cc, req, &res).ok());
  EXPECT_EQ(res.result(), R"({"id":"s1"})");
  ASSERT_EQ(srv.Calls().size(), 1u);
  EXPECT_EQ(srv.Calls()[0].method, "/sync.SyncService/Create");
  // The request the server recorded equals the message serialized locally, so the stub sends the
  // message unchanged.
  EXPECT_EQ(srv.Calls()[0].request, req.SerializeAsString());
}

}  // namespace
}  // namespace kestrune
