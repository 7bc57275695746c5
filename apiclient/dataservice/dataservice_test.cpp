/*
 * Pins the wire form of the data service's messages and method paths, and checks that every way of
 * calling the dataset replace through the generated stub reaches the server under the ReplaceWhole
 * path. The first test fixes the bytes and JSON of ProxyResponse and ViewPreviewReq. The second
 * compares the method-name constants, and then the schema's own method list, with a literal table.
 * The third drives a recording gRPC server: it scripts replies by path, makes calls in every
 * client form, then reads back the recorded calls in the order they were made.
 */
#include "apiclient/dataservice/dataservice.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

// Only http_code is set at first, so the serialised form and the JSON each hold that one field;
// JSON uses the camel-case name httpCode.
TEST(DataServiceWire, ProxyResponseAndPreviewRequest) {
  dataservice::ProxyResponse res;
  res.set_http_code(404);
  EXPECT_EQ(res.SerializeAsString(), std::string("\x38\x94\x03", 3));  // field 7, varint 404
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(res, &json).ok());
  EXPECT_EQ(json, R"({"httpCode":404})");

  // The remaining fields are filled so that a round trip through the wire form can be checked
  // field by field.
  res.set_status(true);
  res.set_result("body");
  res.set_headers(R"({"A":["b"]})");
  dataservice::ProxyResponse back;
  ASSERT_TRUE(back.ParseFromString(res.SerializeAsString()));
  EXPECT_TRUE(back.status());
  EXPECT_EQ(back.http_code(), 404);
  EXPECT_EQ(back.result(), "body");
  EXPECT_EQ(back.headers(), R"({"A":["b"]})");
  // Fields 1 to 6 are the envelope's: a proxy reply reads as an api.Response.
  api::Response env;
  // Parsing the same bytes as api.Response reads status and result unchanged, so code that expects
  // the envelope can take a proxy reply as it is.
  ASSERT_TRUE(env.ParseFromString(res.SerializeAsString()));
  EXPECT_TRUE(env.status());
  EXPECT_EQ(env.result(), "body");

  // A dataset preview leaves the view empty: field 3 is not written.
  dataservice::ViewPreviewReq req;
  req.set_mode("m");
  req.set_datesetid("d");
  req.set_data("{}");
  // Mode, dataset id and data appear in field order; with the view id unset, proto3 writes nothing
  // for it.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x01m\x12\x01"
                                                 "d\x22\x02{}",
                                                 10));
}

// The two arrays must stay in the same order, because entry i of paths is compared with entry i of
// want.
TEST(DataServiceWire, MethodPathsOfEveryRpc) {
  const std::string_view paths[] = {
      dataservice::DataGroupService_Query_FullMethodName,
      dataservice::DataGroupService_Get_FullMethodName,
      dataservice::DataGroupService_Delete_FullMethodName,
      dataservice::DataGroupService_Update_FullMethodName,
      dataservice::DataGroupService_Replace_FullMethodName,
      dataservice::DataGroupService_Create_FullMethodName,
      dataservice::DataGroupService_CreateMany_FullMethodName,
      dataservice::DataGroupService_DeleteMany_FullMethodName,
      dataservice::DataInterfaceService_Query_FullMethodName,
      dataservice::DataInterfaceService_Get_FullMethodName,
      dataservice::DataInterfaceService_Delete_FullMethodName,
      dataservice::DataInterfaceService_Update_FullMethodName,
      dataservice::DataInterfaceService_Replace_FullMethodName,
      dataservice::DataInterfaceService_Create_FullMethodName,
      dataservice::DataInterfaceService_CreateMany_FullMethodName,
      dataservice::DataInterfaceService_DeleteMany_FullMethodName,
      dataservice::DataService_Proxy_FullMethodName,
      dataservice::DatasetService_Query_FullMethodName,
      dataservice::DatasetService_QueryWhole_FullMethodName,
      dataservice::DatasetService_CreateWhole_FullMethodName,
      dataservice::DatasetService_ReplaceWhole_FullMethodName,
      dataservice::DatasetService_Preview_FullMethodName,
      dataservice::DatasetService_DeleteAll_FullMethodName,
      dataservice::DatasetViewService_Query_FullMethodName,
      dataservice::DatasetViewService_Create_FullMethodName,
      dataservice::DatasetViewService_Replace_FullMethodName,
      dataservice::DatasetViewService_Preview_FullMethodName,
      dataservice::DatasetViewService_DeleteAll_FullMethodName,
  };
  const char* want[] = {
      "/dataService.DataGroupService/Query",
      "/dataService.DataGroupService/Get",
      "/dataService.DataGroupService/Delete",
      "/dataService.DataGroupService/Update",
      "/dataService.DataGroupService/Replace",
      "/dataService.DataGroupService/Create",
      "/dataService.DataGroupService/CreateMany",
      "/dataService.DataGroupService/DeleteMany",
      "/dataService.DataInterfaceService/Query",
      "/dataService.DataInterfaceService/Get",
      "/dataService.DataInterfaceService/Delete",
      "/dataService.DataInterfaceService/Update",
      "/dataService.DataInterfaceService/Replace",
      "/dataService.DataInterfaceService/Create",
      "/dataService.DataInterfaceService/CreateMany",
      "/dataService.DataInterfaceService/DeleteMany",
      "/dataService.DataService/Proxy",
      "/dataService.DatasetService/Query",
      "/dataService.DatasetService/QueryWhole",
      "/dataService.DatasetService/CreateWhole",
      "/dataService.DatasetService/ReplaceWhole",
      "/dataService.DatasetService/Preview",
      "/dataService.DatasetService/DeleteAll",
      "/dataService.DatasetViewService/Query",
      "/dataService.DatasetViewService/Create",
      "/dataService.DatasetViewService/Replace",
      "/dataService.DatasetViewService/Preview",
      "/dataService.DatasetViewService/DeleteAll",
  };
  // A length mismatch would let the index loops read past the end of one array, so it stops the
  // test first.
  ASSERT_EQ(std::size(paths), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(paths[i], want[i]) << i;

  // What the generated stubs send: the schema's names, which agree with the
  // table everywhere but at the dataset replace.
  const auto* file = dataservice::Request::descriptor()->file();
  // The descriptor's file fixes which schema the path list is read from.
  ASSERT_EQ(file->name(), "dataService/ds.proto");
  // The per-index comparison below assumes the helper lists methods in the same order as the
  // table.
  std::vector<std::string> fromSchema = testing::SchemaMethodPaths(file);
  ASSERT_EQ(fromSchema.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    // Only the ReplaceWhole constant differs from the schema, whose method there is named Replace;
    // every other index must match exactly.
    if (paths[i] == dataservice::DatasetService_ReplaceWhole_FullMethodName)
      EXPECT_EQ(fromSchema[i], "/dataService.DatasetService/Replace");
    else
      EXPECT_EQ(fromSchema[i], want[i]);
  }
}

// Every replace form below must come back with the scripted count of 3 and be recorded under
// ReplaceWhole.
TEST(DataServiceCalls, DatasetReplaceTravelsUnderReplaceWhole) {
  testing::GrpcRecorder srv;
  ASSERT_TRUE(srv.Start());
  api::Response scripted;
  scripted.set_status(true);
  scripted.set_count(3);
  // The reply is registered under the full method path, so it is the answer for calls sent under
  // ReplaceWhole.
  srv.SetReply("/dataService.DatasetService/ReplaceWhole", scripted.SerializeAsString());

  auto channel = srv.Channel();
  // Made the way every other service's stub is made.
  std::unique_ptr<dataservice::DatasetServiceClient> client =
      dataservice::DatasetService::NewStub(channel);
  // The same request is sent by all four replace forms, so the recorded bytes can be compared with
  // one serialisation.
  api::UpdateRequest req;
  req.set_id("ds1");
  req.set_data(R"({"name":"n"})");

  {  // the named call
    // Each block makes its own ClientContext, since a gRPC context serves a single call.
    grpc::ClientContext cc;
    api::Response res;
    ASSERT_TRUE(client->ReplaceWhole(&cc, req, &res).ok());
    EXPECT_TRUE(res.status());
    EXPECT_EQ(res.count(), 3);
  }
  {  // Replace through the stub interface goes the same way
    // Calling through the base interface checks that Replace is not bound to a separate path
    // there.
    dataservice::DatasetService::StubInterface* stub = client.get();
    grpc::ClientContext cc;
    api::Response res;
    ASSERT_TRUE(stub->Replace(&cc, req, &res).ok());
    EXPECT_EQ(res.count(), 3);
  }
  {  // and so does the completion-queue form
    grpc::CompletionQueue cq;
    grpc::ClientContext cc;
    api::Response res;
    grpc::Status st;
    // AsyncReplace starts the call at once; Finish then registers tag 1 for its completion.
    auto reader = client->AsyncReplace(&cc, req, &cq);
    reader->Finish(&res, &st, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    // Next blocks until that one completion arrives; ok reports that the operation finished, and
    // st carries the call's status.
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(res.count(), 3);
  }
  {  // and the callback form
    grpc::ClientContext cc;
    api::Response res;
    std::promise<grpc::Status> done;
    // The callback runs on a gRPC thread; the promise hands the status back, and waiting on its
    // future also ensures res is filled before it is read.
    client->async()->Replace(&cc, &req, &res, [&](grpc::Status st) { done.set_value(st); });
    EXPECT_TRUE(done.get_future().get().ok());
    EXPECT_EQ(res.count(), 3);
  }
  {  // the other dataset calls keep the generated paths, in either form
    grpc::ClientContext cc;
    api::Response res;
    dataservice::ViewPreviewReq preview;
    preview.set_datesetid("ds1");
    // Only the dataset id is set, so the recorded request holds that single field.
    ASSERT_TRUE(client->Preview(&cc, preview, &res).ok());
    grpc::ClientContext cc2;
    std::promise<grpc::Status> done;
    api::QueryRequest all;
    // DeleteAll reuses res but needs its own context, cc2, because it is a second call within this
    // block.
    client->async()->DeleteAll(&cc2, &all, &res, [&](grpc::Status st) { done.set_value(st); });
    EXPECT_TRUE(done.get_future().get().ok());
  }

  auto calls = srv.Calls();
  // Four replace forms plus Preview and DeleteAll make six recorded calls, listed in the order
  // they were made.
  ASSERT_EQ(calls.size(), 6u);
  // The first four entries are the replace forms, each under ReplaceWhole and each carrying the
  // same bytes.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].method, "/dataService.DatasetService/ReplaceWhole") << i;
    EXPECT_EQ(calls[i].request, req.SerializeAsString()) << i;
  }
  EXPECT_EQ(calls[4].method, "/dataService.DatasetService/Preview");
  // Empty mode, view id and data are omitted, so five bytes remain: the dataset id field alone.
  EXPECT_EQ(calls[4].request, std::string("\x12\x03"
                                          "ds1",
                                          5));
  EXPECT_EQ(calls[5].method, "/dataService.DatasetService/DeleteAll");

  // A failure comes back as the transport reports it.
  srv.SetFailure("/dataService.DatasetService/ReplaceWhole",
                 grpc::Status(grpc::StatusCode::NOT_FOUND, "no dataset"));
  // A fresh context again, since each earlier one has already served a call.
  grpc::ClientContext cc;
  api::Response res;
  // The scripted failure takes the place of the reply on this path; its code and message pass
  // through unchanged.
  grpc::Status st = client->ReplaceWhole(&cc, req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "no dataset");
}

}  // namespace
}  // namespace kestrune
