// The transport's own limit, for the benchmark to hold the relay against: a
// client of DataRelayInstanceService that opens the start stream with the
// same call metadata as a relay instance and answers every start request at
// once, on the receiving thread, with the Result a relay sends for an
// accepted request. With --mqtt it first publishes the request's data as it
// stands (QoS 0, the relay's topic) through its own MQTT connection, which
// makes "request -> setting on the broker" measurable without any relay work.
//
//   kestrune-bench-echo --target 127.0.0.1:PORT --instance bench-echo [--mqtt tcp://127.0.0.1:P]
//
// It ends with status 0 when the service ends the stream, 1 when it cannot
// open it.
#include <grpcpp/grpcpp.h>
#include <mqtt/async_client.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "datarelay/data_relay.grpc.pb.h"

namespace {

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, instance = "bench-echo", mqttUri;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--target") {
      target = argv[i + 1];
    } else if (flag == "--instance") {
      instance = argv[i + 1];
    } else if (flag == "--mqtt") {
      mqttUri = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (target.empty()) {
    std::fprintf(stderr, "usage: %s --target HOST:PORT [--instance ID] [--mqtt URI]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<mqtt::async_client> mq;
  if (!mqttUri.empty()) {
    try {
      mqtt::create_options copts(MQTTVERSION_3_1_1);
      copts.set_max_buffered_messages(10000);
      mq = std::make_unique<mqtt::async_client>(mqttUri, "", copts, nullptr);
      mqtt::connect_options opts;
      opts.set_mqtt_version(MQTTVERSION_3_1_1);
      opts.set_clean_session(true);
      if (!mq->connect(opts)->wait_for(std::chrono::seconds(10))) {
        std::fprintf(stderr, "mqtt connect timed out\n");
        return 1;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mqtt: %s\n", e.what());
      return 1;
    }
  }

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(100 << 20);
  args.SetMaxSendMessageSize(100 << 20);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  auto stub = datarelay::DataRelayInstanceService::NewStub(channel);

  grpc::ClientContext ctx;
  ctx.AddMetadata("instanceid", hex(instance));
  ctx.AddMetadata("projectid", hex("bench"));
  ctx.AddMetadata("id", hex("svc-bench"));
  ctx.AddMetadata("name", hex("opcda"));
  auto stream = stub->StartStream(&ctx);
  if (!stream) return 1;

  datarelay::DataRelayInstanceStartRequest req;
  datarelay::Result res;
  while (stream->Read(&req)) {
    if (mq) {
      try {
        mq->publish(
            mqtt::make_message("dataRelay/topics", req.data().data(), req.data().size(), 0, false));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "publish: %s\n", e.what());
      }
    }
    res.set_request(req.request());
    res.set_status(true);
    res.set_info("ok");
    if (!stream->Write(res)) break;
  }
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  if (mq) {
    try {
      mq->disconnect(250)->wait_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
    }
  }
  return st.ok() || st.error_code() == grpc::StatusCode::CANCELLED ? 0 : 1;
}
