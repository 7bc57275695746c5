#include "apiclient/datarelay/datarelay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "base/grpc.h"
#include "sdk/data_relay/grpc/grpc_context.h"
#include "testing/datarelay_standin.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::DataRelayStandIn;
using testing::StreamKind;

constexpr auto kWait = std::chrono::milliseconds(10s);

// Proto3 does not write fields that hold their zero value, so only the request field is encoded,
// and an empty input parses to all zeros.
TEST(DataRelayWire, ZeroFieldsAreNotSentAndReadBackAsZero) {
  datarelay::Result r;
  r.set_request("r1");
  r.set_status(false);
  r.set_info("");
  r.set_detail("");
  r.set_result("");
  // The explicit length makes the expected bytes exact instead of depending on where the literal
  // happens to end.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x0a\x02r1", 4));

  datarelay::HealthCheckResponse res;
  ASSERT_TRUE(res.ParseFromString(""));
  EXPECT_EQ(res.status(), datarelay::HealthCheckResponse_ServingStatus_UNKNOWN);
  EXPECT_EQ(res.errors_size(), 0);

  // A field this build does not know (number 9) travels on when re-encoded.
  const std::string withUnknown("\x08\x01\x48\x05", 4);
  // Parsing keeps the unknown field, and re-encoding writes it back, so the bytes come out exactly
  // as they went in.
  ASSERT_TRUE(res.ParseFromString(withUnknown));
  EXPECT_EQ(res.status(), datarelay::HealthCheckResponse_ServingStatus_SERVING);
  EXPECT_EQ(res.SerializeAsString(), withUnknown);
}

TEST(DataRelayWire, EnumerationTextsAndMaps) {
  // Unnamed values print as their decimal number, negative ones included.
  EXPECT_EQ(datarelay::String(datarelay::Error_ErrorCode(2)), "HttpProxy");
  EXPECT_EQ(datarelay::String(datarelay::Error_ErrorCode(7)), "7");
  EXPECT_EQ(datarelay::String(datarelay::HealthCheckResponse_ServingStatus(3)), "SERVICE_UNKNOWN");
  EXPECT_EQ(datarelay::String(datarelay::HealthCheckResponse_ServingStatus(-1)), "-1");
  // The log lines print codes with %s.
  datarelay::Error e;
  e.set_code(datarelay::Error_ErrorCode(7));
  // Sprintf finds goFormat for the enumeration through argument-dependent lookup; the empty
  // message prints as nothing.
  EXPECT_EQ(Sprintf("code=%s,错误=%s", e.code(), e.message()), "code=7,错误=");
  EXPECT_EQ(Sprintf("%v", datarelay::Error_ErrorCode_Start), "Start");

  using NameMap = std::map<int32_t, std::string>;
  using ValueMap = std::map<std::string, int32_t>;
  // The maps must hold exactly the schema's names, in both directions.
  EXPECT_EQ(datarelay::HealthCheckResponse_ServingStatus_name,
            (NameMap{{0, "UNKNOWN"}, {1, "SERVING"}, {2, "NOT_SERVING"}, {3, "SERVICE_UNKNOWN"}}));
  EXPECT_EQ(datarelay::HealthCheckResponse_ServingStatus_value,
            (ValueMap{{"UNKNOWN", 0}, {"SERVING", 1}, {"NOT_SERVING", 2}, {"SERVICE_UNKNOWN", 3}}));
  EXPECT_EQ(datarelay::Error_ErrorCode_name,
            (NameMap{{0, "Health"}, {1, "Start"}, {2, "HttpProxy"}}));
  EXPECT_EQ(datarelay::Error_ErrorCode_value,
            (ValueMap{{"Health", 0}, {"Start", 1}, {"HttpProxy", 2}}));
}

// A null pointer gives the default message: status UNKNOWN, code Health (value 0), empty strings,
// and false for the status.
TEST(DataRelayWire, GettersAcceptAbsentMessages) {
  const datarelay::HealthCheckResponse* none = nullptr;
  EXPECT_TRUE(datarelay::GetErrors(none).empty());
  EXPECT_EQ(datarelay::GetStatus(none), datarelay::HealthCheckResponse_ServingStatus_UNKNOWN);
  EXPECT_EQ(datarelay::GetCode(nullptr), datarelay::Error_ErrorCode_Health);
  EXPECT_EQ(datarelay::GetMessage(nullptr), "");
  EXPECT_EQ(api::OrDefault<datarelay::Result>(nullptr).request(), "");
  EXPECT_FALSE(api::GetStatus(nullptr));
  EXPECT_EQ(api::GetCode(nullptr), 0);
  EXPECT_EQ(api::GetInfo(nullptr), "");
  EXPECT_EQ(api::GetResult(nullptr), "");

  datarelay::HealthCheckResponse res;
  res.add_errors()->set_message("m");
  EXPECT_EQ(datarelay::GetErrors(&res).size(), 1);
  EXPECT_EQ(datarelay::GetMessage(&datarelay::GetErrors(&res)[0]), "m");
}

TEST(DataRelayWire, MethodPathsAndStreamIndexes) {
  const struct {
    std::string_view constant;
    const char* path;
  } paths[] = {
      {datarelay::DataRelayService_Query_FullMethodName, "/datarelay.DataRelayService/Query"},
      {datarelay::DataRelayService_Get_FullMethodName, "/datarelay.DataRelayService/Get"},
      {datarelay::DataRelayService_Delete_FullMethodName, "/datarelay.DataRelayService/Delete"},
      {datarelay::DataRelayService_Update_FullMethodName, "/datarelay.DataRelayService/Update"},
      {datarelay::DataRelayService_Replace_FullMethodName, "/datarelay.DataRelayService/Replace"},
      {datarelay::DataRelayService_Create_FullMethodName, "/datarelay.DataRelayService/Create"},
      {datarelay::DataRelayInstanceService_HealthCheck_FullMethodName,
       "/datarelay.DataRelayInstanceService/HealthCheck"},
      {datarelay::DataRelayInstanceService_StartStream_FullMethodName,
       "/datarelay.DataRelayInstanceService/StartStream"},
      {datarelay::DataRelayInstanceService_HttpProxyStream_FullMethodName,
       "/datarelay.DataRelayInstanceService/HttpProxyStream"},
  };
  for (const auto& p : paths) EXPECT_EQ(p.constant, p.path);

  // The generated stubs call "/" + service full name + "/" + method: the
  // schema must give exactly these nine, and the streams in this order.
  std::vector<std::string> fromSchema;
  std::map<std::string, int> streamIndex;
  // Walks every service and method of the proto file in declaration order. The stream counter
  // restarts for each service, and a method counts as streaming if either side streams.
  const auto* file = ::datarelay::Result::descriptor()->file();
  ASSERT_EQ(file->name(), "datarelay/data_relay.proto");
  for (int s = 0; s < file->service_count(); ++s) {
    const auto* svc = file->service(s);
    int streams = 0;
    for (int m = 0; m < svc->method_count(); ++m) {
      const auto* method = svc->method(m);
      fromSchema.push_back("/" + svc->full_name() + "/" + method->name());
      if (method->client_streaming() || method->server_streaming())
        streamIndex[method->name()] = streams++;
    }
  }
  // The sizes must match before the pairwise loop, so that the loop never reads past the end of
  // paths.
  ASSERT_EQ(fromSchema.size(), std::size(paths));
  for (size_t i = 0; i < fromSchema.size(); ++i) EXPECT_EQ(fromSchema[i], paths[i].path);
  EXPECT_EQ(
      streamIndex,
      (std::map<std::string, int>{
          {"StartStream", datarelay::DataRelayInstanceService_StartStream_StreamIndex},
          {"HttpProxyStream", datarelay::DataRelayInstanceService_HttpProxyStream_StreamIndex},
      }));
  EXPECT_EQ(datarelay::DataRelayInstanceService_StartStream_StreamIndex, 0);
  EXPECT_EQ(datarelay::DataRelayInstanceService_HttpProxyStream_StreamIndex, 1);
}

// ---- over a real connection, against the stand-in service ----

class DataRelayRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.Start().ok());
    channel = grpc::CreateChannel(svc.Address(), grpc::InsecureChannelCredentials());
    stub = datarelay::DataRelayInstanceService::NewStub(channel);
  }

  // Each call builds a fresh ClientContext, since a context serves only one RPC; the deadline is
  // absolute, now plus timeout. With waitForReady false, a call to an unreachable server fails
  // instead of waiting for the channel.
  grpc::Status health(datarelay::HealthCheckResponse* res,
                      std::chrono::milliseconds timeout = kWait, bool waitForReady = false) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + timeout);
    cc.set_wait_for_ready(waitForReady);
    datarelay::HealthCheckRequest req;
    req.set_service("inst-1");
    req.set_projectid("proj");
    req.set_type("opcda");
    return stub->HealthCheck(&cc, req, res);
  }

  DataRelayStandIn svc;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<datarelay::DataRelayInstanceService::Stub> stub;
};

TEST_F(DataRelayRoundTrip, HealthCallGetsTheScriptedReply) {
  datarelay::HealthCheckResponse scripted;
  scripted.set_status(datarelay::HealthCheckResponse_ServingStatus_SERVING);
  auto* e = scripted.add_errors();
  e->set_code(datarelay::Error_ErrorCode_HttpProxy);
  e->set_message("代理失败");
  svc.SetHealthReply(scripted);

  datarelay::HealthCheckResponse res;
  ASSERT_TRUE(health(&res).ok());
  EXPECT_EQ(res.status(), datarelay::HealthCheckResponse_ServingStatus_SERVING);
  ASSERT_EQ(res.errors_size(), 1);
  EXPECT_EQ(datarelay::String(res.errors(0).code()), "HttpProxy");
  EXPECT_EQ(res.errors(0).message(), "代理失败");
  ASSERT_EQ(svc.HealthCalls(), 1);
  EXPECT_EQ(svc.HealthRequests()[0].service(), "inst-1");
  EXPECT_EQ(svc.HealthRequests()[0].projectid(), "proj");
  EXPECT_EQ(svc.HealthRequests()[0].type(), "opcda");

  svc.SetHealthFailure(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  grpc::Status st = health(&res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "gone");

  // A delayed reply: the caller's own deadline ends the call.
  svc.SetHealthFailure(grpc::Status::OK);
  svc.SetHealthDelay(60s);
  EXPECT_EQ(health(&res, 200ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The call that timed out was still received, which makes three calls in all.
  EXPECT_EQ(svc.HealthCalls(), 3);
  svc.Stop();  // releases the hung call
}

TEST_F(DataRelayRoundTrip, StartStreamCarriesIdentityRequestsAndResults) {
  grpc::ClientContext cc;
  // The identity given here becomes the outgoing metadata, and PrepareClientContext copies it into
  // cc. It must run before StartStream, because metadata is sent when the stream opens.
  Context ctx = relaygrpc::GetGrpcContext(WithOutgoingMetadata(Background(), {{"stale", "x"}}),
                                          "abc", "项目", "opcda", "OPC DA");
  PreparedCall call = PrepareClientContext(ctx, cc);
  ASSERT_TRUE(call.ok()) << call.error.Text();
  auto stream = stub->StartStream(&cc);
  // The two counts are the open start streams and the open proxy streams, here one and zero.
  ASSERT_TRUE(svc.WaitForOpenStreams(1, 0, kWait));

  testing::StreamRecord rec = svc.Streams().at(0);
  EXPECT_EQ(rec.kind, StreamKind::Start);
  // The identity values arrive in an encoded form, and the expected strings are fixed for these
  // inputs.
  EXPECT_EQ(rec.Meta("instanceid"), "616263");
  EXPECT_EQ(rec.Meta("projectid"), "e9a1b9e79bae");
  EXPECT_EQ(rec.Meta("id"), "6f70636461");
  EXPECT_EQ(rec.Meta("name"), "4f5043204441");
  EXPECT_EQ(rec.metadata.count("stale"), 0u);  // replaced, not merged

  // The return value is the number of open start streams that received the request.
  ASSERT_EQ(svc.SendStart("r1", R"({"a":1})"), 1);
  datarelay::DataRelayInstanceStartRequest req;
  ASSERT_TRUE(stream->Read(&req));
  EXPECT_EQ(req.request(), "r1");
  EXPECT_EQ(req.data(), R"({"a":1})");

  datarelay::Result r;
  r.set_request("r1");
  r.set_status(true);
  r.set_info("ok");
  ASSERT_TRUE(stream->Write(r));
  ASSERT_TRUE(svc.WaitForResults(1, kWait));
  auto got = svc.ResultsFor("r1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, StreamKind::Start);
  // The result is linked back to the stream it arrived on through the stream's id.
  EXPECT_EQ(got[0].stream, rec.id);
  EXPECT_TRUE(got[0].result.status());
  EXPECT_EQ(got[0].result.info(), "ok");

  // The service ends the stream with a status of its choosing.
  EXPECT_EQ(svc.EndStreams(StreamKind::Start, grpc::Status(grpc::StatusCode::ABORTED, "bye")), 1);
  // Once the service has ended the stream, Read returns false and Finish returns the status the
  // service chose.
  EXPECT_FALSE(stream->Read(&req));
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(st.error_message(), "bye");
  EXPECT_EQ(svc.OpenStreams(StreamKind::Start), 0);
  EXPECT_FALSE(svc.Streams().at(0).open);
}

// Every request queued before EndStreams is delivered, in order, before the stream ends; a request
// sent after the end reaches no stream, so the count is 0.
TEST_F(DataRelayRoundTrip, RequestsQueuedBeforeTheEndAllArriveInOrder) {
  grpc::ClientContext cc;
  auto stream = stub->StartStream(&cc);
  ASSERT_TRUE(svc.WaitForOpenStreams(1, 0, kWait));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(svc.SendStart("r" + std::to_string(i), "{}"), 1);
  EXPECT_EQ(svc.EndStreams(StreamKind::Start), 1);
  EXPECT_EQ(svc.SendStart("late", "{}"), 0);

  datarelay::DataRelayInstanceStartRequest req;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(stream->Read(&req)) << i;
    EXPECT_EQ(req.request(), "r" + std::to_string(i));
  }
  EXPECT_FALSE(stream->Read(&req));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(DataRelayRoundTrip, ProxyStreamCarriesRequestsAndReplyBytes) {
  grpc::ClientContext cc;
  auto stream = stub->HttpProxyStream(&cc);
  ASSERT_TRUE(svc.WaitForOpenStreams(0, 1, kWait));

  datarelay::HttpProxyRequest out;
  out.set_request("p1");
  out.set_type("read");
  out.set_headers(R"({"Accept":["application/json"]})");
  out.set_data("body");
  ASSERT_EQ(svc.SendProxy(out), 1);
  datarelay::HttpProxyRequest in;
  ASSERT_TRUE(stream->Read(&in));
  // Comparing the serialised forms checks every field at once.
  EXPECT_EQ(in.SerializeAsString(), out.SerializeAsString());

  datarelay::Result r;
  r.set_request("p1");
  r.set_status(true);
  r.set_info("ok");
  // The explicit length is needed because the bytes contain a NUL, where the char* constructor
  // would stop.
  r.set_result(std::string("\x00\xff", 2));
  ASSERT_TRUE(stream->Write(r));
  ASSERT_TRUE(svc.WaitForResults(1, kWait));
  EXPECT_EQ(svc.Results()[0].kind, StreamKind::Proxy);
  EXPECT_EQ(svc.Results()[0].result.result(), std::string("\x00\xff", 2));

  // The client closing its side ends the stream cleanly.
  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&in));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(svc.OpenStreams(StreamKind::Proxy), 0);
}

TEST_F(DataRelayRoundTrip, StopEndsStreamsAndStartServesTheSamePortAgain) {
  const int port = svc.Port();
  grpc::ClientContext cc;
  auto stream = stub->StartStream(&cc);
  ASSERT_TRUE(svc.WaitForOpenStreams(1, 0, kWait));

  svc.Stop();
  datarelay::DataRelayInstanceStartRequest req;
  // Stopping the server breaks the open stream, so Read fails and Finish reports an error status.
  EXPECT_FALSE(stream->Read(&req));
  EXPECT_FALSE(stream->Finish().ok());
  datarelay::HealthCheckResponse res;
  // The two-second deadline limits how long this call can take to fail while the server is down.
  EXPECT_FALSE(health(&res, 2s).ok());
  EXPECT_EQ(svc.SendStart("r1", "{}"), 0);

  ASSERT_TRUE(svc.Start().ok());
  EXPECT_EQ(svc.Port(), port);
  // Waiting for ready lets the call hold on while the channel reconnects to the restarted server,
  // instead of failing on the broken connection.
  ASSERT_TRUE(health(&res, kWait, /*waitForReady=*/true).ok());
  EXPECT_EQ(res.status(), datarelay::HealthCheckResponse_ServingStatus_SERVING);

  grpc::ClientContext cc2;
  auto again = stub->StartStream(&cc2);
  ASSERT_TRUE(svc.WaitForStreams(2, kWait));
  ASSERT_TRUE(svc.WaitForOpenStreams(1, 0, kWait));
  EXPECT_EQ(svc.Streams().at(1).id, 2);
  ASSERT_EQ(svc.SendStart("r2", "{}"), 1);
  ASSERT_TRUE(again->Read(&req));
  EXPECT_EQ(req.request(), "r2");
  // Cancelling lets Finish return without the service ending the stream; its status is ignored.
  cc2.TryCancel();
  (void)again->Finish();
}

}  // namespace
}  // namespace kestrune
