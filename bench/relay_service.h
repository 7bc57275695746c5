// The data-relay service side of the benchmark: a gRPC server of
// DataRelayInstanceService on 127.0.0.1 that answers health calls SERVING,
// keeps every proxy stream open, and sends start requests to one chosen
// client at a time (relay or echo client, told apart by the "instanceid"
// their start stream carries). Unlike the tests' stand-in it records no
// copies: each request is a number, and a flat table per client keeps when
// it was sent, when it was answered, how often, and whether the Result was
// the whole accepted answer (status true, "ok", nothing else).
//
//   BenchRelayService svc;  svc.Start();
//   StartPeer& relay = svc.Peer("bench-relay");   // before or after it connects
//   relay.WaitConnected(deadline);
//   relay.Send({{0, data}});  relay.WaitAnswered(1, deadline);
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "datarelay/data_relay.grpc.pb.h"

namespace kestrune::bench {

struct StreamLink;

// What one request number saw.
struct RequestRecord {
  Clock::time_point sent{};
  Clock::time_point answered{};  // the first Result
  int answers = 0;
  bool whole = false;  // the first Result was the accepted answer
};

// One client of the start stream, by instance id.
class StartPeer {
 public:
  explicit StartPeer(std::string instance) : instance_(std::move(instance)) {}

  const std::string& Instance() const { return instance_; }
  // Whether a start stream of this client is open now; waits up to deadline.
  bool WaitConnected(Clock::time_point deadline);
  // Room for request numbers [0, n); call before sending.
  void Reserve(size_t n);
  // Sends the requests (number, data) in this order on the open stream, one
  // message each, their send time taken just before they are queued. False
  // when no stream is open.
  bool Send(std::vector<std::pair<uint64_t, std::string>> requests);
  // Whether at least n request numbers have been answered (each counted
  // once, however many Results it got).
  bool WaitAnswered(uint64_t n, Clock::time_point deadline);
  // Whether request seq has been answered.
  bool WaitFor(uint64_t seq, Clock::time_point deadline);
  uint64_t Answered();
  RequestRecord Record(uint64_t seq);
  // Counts over numbers [from, to): answered exactly once and whole; more
  // than once; not at all; a first Result that was not the accepted answer.
  struct Tally {
    uint64_t onceWhole = 0, duplicated = 0, missing = 0, broken = 0;
  };
  Tally Check(uint64_t from, uint64_t to);
  // Results naming a request this client was never sent.
  uint64_t Unknown();

  // Called by the stream.
  void Attach(std::shared_ptr<StreamLink> link);
  void Detach(const StreamLink* link);
  void OnResult(const ::datarelay::Result& r);

 private:
  std::string instance_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<StreamLink> link_;
  std::vector<RequestRecord> table_;
  uint64_t answered_ = 0;  // numbers with at least one Result
  uint64_t unknown_ = 0;
};

class BenchRelayService {
 public:
  BenchRelayService();
  ~BenchRelayService();
  BenchRelayService(const BenchRelayService&) = delete;
  BenchRelayService& operator=(const BenchRelayService&) = delete;

  // Serves on a free 127.0.0.1 port; false when it cannot.
  bool Start();
  // Ends every call at once and stops serving.
  void Stop();
  int Port() const { return port_; }

  // The client of that instance id (made on first use, kept for ever).
  StartPeer& Peer(const std::string& instance);

 private:
  class Service;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<StartPeer>> peers_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace kestrune::bench
