// A unary call through CreateConn against the raw generated stub on the
// same in-process service: the connection layer's own cost per call.
//
//   build/bench/kestrune-bench-conn [calls per round] [rounds]
//
// Both paths call the same server in alternating rounds (so drift in the
// machine's load hits both alike) and carry the same "authorization"
// value; the figures are the median and mean wall time per call and the
// process CPU time per call (client and server together).
#include <grpcpp/grpcpp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apiclient/conn/conn.h"
#include "datarelay/data_relay.grpc.pb.h"
#include "logger/logger.h"
#include "testing/etcd_server.h"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;

// Answers every health check with SERVING at once, so the timed work is the call path and not the
// handler.
class Service final : public ::datarelay::DataRelayInstanceService::Service {
  grpc::Status HealthCheck(grpc::ServerContext*, const ::datarelay::HealthCheckRequest*,
                           ::datarelay::HealthCheckResponse* res) override {
    res->set_status(::datarelay::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// Gives the same single authorization pair on every call, so the connection path sends the same
// header the raw stub adds by hand.
class FixedToken final : public conn::PerRPCCredentials {
 public:
  conn::RequestMetadataResult GetRequestMetadata(const Context&,
                                                 const std::vector<std::string>&) override {
    return {{{"authorization", "token-1234567890"}}, Error()};
  }
  bool RequireTransportSecurity() const override { return false; }
};

// The default process clock covers every thread, the in-process gRPC server's included;
// CLOCK_THREAD_CPUTIME_ID covers only the caller. A reading of 2 s and 500000000 ns gives 2.5.
double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  std::vector<double> us;
  double cpu = 0;
  double threadCpu = 0;  // of the calling thread alone
  int failed = 0;
};

// Appends one wall-time sample per call, so rounds accumulate into one Figures. CPU is read once
// around the whole loop, and report divides it by the sample count. A failed call still leaves its
// time.
template <class Call>
void round(Figures& f, int n, Call call) {
  double c0 = cpuSeconds(), t0c = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = call();
    auto t1 = std::chrono::steady_clock::now();
    f.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    f.failed += !ok;
  }
  f.cpu += cpuSeconds() - c0;
  f.threadCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0c;
}

// Sorts the samples in place, and the ratio line in main relies on that. A quantile takes the
// index q*(size-1), truncated: with 20000 samples p50 is index 9999 and p90 index 17999.
void report(const char* name, Figures& f) {
  std::sort(f.us.begin(), f.us.end());
  double sum = 0;
  for (double v : f.us) sum += v;
  auto at = [&](double q) { return f.us[static_cast<size_t>(q * (f.us.size() - 1))]; };
  std::printf(
      "%-10s p50 %7.1f us  p90 %7.1f us  mean %7.1f us  cpu/call %7.1f us  caller cpu/call %6.1f "
      "us  failed %d\n",
      name, at(0.5), at(0.9), sum / f.us.size(), f.cpu / f.us.size() * 1e6,
      f.threadCpu / f.us.size() * 1e6, f.failed);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;

  logger::Config lc;
  lc.Level = logger::InfoLevel;
  lc.Format = "json";
  lc.Output = "file";
  lc.OutputFile = "/dev/null";
  (void)logger::InitLogger(lc);

  kestrune::testing::EtcdServer etcd;
  if (!etcd.Start()) return 1;
  Service svc;
  int port = 0;
  grpc::ServerBuilder b;
  // Port 0 lets the kernel choose; BuildAndStart writes the chosen port into port.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  auto server = b.BuildAndStart();
  std::string address = "127.0.0.1:" + std::to_string(port);
  // The record names the service "bench", the name CreateConn is given below, and carries the
  // server's address, so the registry leads to the same server.
  if (!etcd.Put("/microservices/bench/1",
                R"({"id":"1","name":"bench","version":"v1","metadata":{},"endpoints":["grpc://)" +
                    address + R"("]})"))
    return 1;

  etcd::ClientOptions o;
  o.Endpoints = {etcd.Endpoint()};
  auto [client, err] = etcd::Client::New(o);
  if (err) return 1;
  auto [cc, dialErr] =
      conn::CreateConn("bench", config::Config{},
                       conn::NewRegistry(std::shared_ptr<etcd::Client>(std::move(client))),
                       {conn::WithPerRPCCredentials(std::make_shared<FixedToken>())});
  if (dialErr) {
    std::fprintf(stderr, "%s\n", dialErr.Text().c_str());
    return 1;
  }
  auto viaConn = ::datarelay::DataRelayInstanceService::NewStub(cc);
  auto raw = ::datarelay::DataRelayInstanceService::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));

  ::datarelay::HealthCheckRequest req;
  req.set_type("t");
  auto connCall = [&] {
    grpc::ClientContext ctx;
    // The value is held until the lambda returns, so whatever PrepareCall sets up lasts through
    // the call.
    auto prepared = conn::PrepareCall(Background(), ctx);
    ::datarelay::HealthCheckResponse res;
    return viaConn->HealthCheck(&ctx, req, &res).ok();
  };
  auto rawCall = [&] {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "token-1234567890");
    ::datarelay::HealthCheckResponse res;
    return raw->HealthCheck(&ctx, req, &res).ok();
  };
  // warm collects one round of each path and is never reported, which keeps first-call and
  // connection costs out of the figures.
  Figures warm, fc, fr;
  round(warm, n, connCall);
  round(warm, n, rawCall);
  for (int r = 0; r < rounds; ++r) {
    round(fr, n, rawCall);
    round(fc, n, connCall);
  }
  std::printf("%d calls each, %d rounds, gRPC %s\n", n * rounds, rounds, grpc::Version().c_str());
  report("raw stub", fr);
  report("CreateConn", fc);
  // Both vectors were sorted by report, so size/2 is the median. Both hold n*rounds samples, so
  // the ratio of sums equals the ratio of means.
  std::printf(
      "ratio p50 %.3f  mean %.3f  cpu %.3f  caller cpu %.3f\n",
      fc.us[fc.us.size() / 2] / fr.us[fr.us.size() / 2],
      [&] {
        double a = 0, b = 0;
        for (double v : fc.us) a += v;
        for (double v : fr.us) b += v;
        return a / b;
      }(),
      fc.cpu / fr.cpu, fc.threadCpu / fr.threadCpu);
  // The connection is dropped before the server shuts down, with a 1 s grace period.
  cc.reset();
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}
