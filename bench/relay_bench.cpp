// The relay's request path held against the transport's own limit, in one
// run: a real etcd and mosquitto, the benchmark's data-relay service, the
// real kestrune binary with its product settings, a do-nothing echo client
// on the same stream (and a second one that publishes each request's data on
// the broker before answering), and a raw MQTT publisher. It prints
// percentiles of both paths, bursts of start requests, threads and memory of
// the relay and of the echo client, the ratios and the targets they meet.
//
//   kestrune-bench --relay build/cmd/kestrune/kestrune --echo build/bench/kestrune-bench-echo
//                  [--load N] [--samples N] [--bursts N] [--total N] [--no-large]
//
// Every wait is bounded; every child (servers, relay, echo clients, busy
// loops) is stopped on the way out and killed by the kernel if this process
// dies. Exit status 0 when the run completed (targets met or not), 1 when it
// could not be measured.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/mqtt_watch.h"
#include "bench/relay_service.h"
#include "testing/etcd_server.h"
#include "testing/mosquitto_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrune::bench {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProgramSpec;

struct Options {
  std::string relay;
  std::string echo;
  int load = 0;
  int samples = 2000;
  int warmup = 200;
  int bursts = 10;
  int burstSize = 1000;
  int total = 100000;  // requests to each of relay and echo client in all
  bool large = true;
  int largeMiB = 50;
  int deadlineSeconds = 900;
};

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --relay PATH --echo PATH [--load N] [--samples N] [--bursts N]\n"
               "          [--total N] [--large | --no-large] [--large-mib N] [--deadline S]\n",
               argv0);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string f = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (f == "--relay") {
      o.relay = next();
    } else if (f == "--echo") {
      o.echo = next();
    } else if (f == "--load") {
      o.load = std::atoi(next().c_str());
    } else if (f == "--samples") {
      o.samples = std::atoi(next().c_str());
    } else if (f == "--bursts") {
      o.bursts = std::atoi(next().c_str());
    } else if (f == "--total") {
      o.total = std::atoi(next().c_str());
    } else if (f == "--large") {
      o.large = true;
    } else if (f == "--no-large") {
      o.large = false;
    } else if (f == "--large-mib") {
      o.largeMiB = std::atoi(next().c_str());
    } else if (f == "--deadline") {
      o.deadlineSeconds = std::atoi(next().c_str());
    } else {
      usage(argv[0]);
    }
  }
  if (o.relay.empty() || o.echo.empty() || o.samples < 1 || o.bursts < 1 || o.load < 0)
    usage(argv[0]);
  return o;
}

// A start configuration as the platform sends one: a small OPC DA setting
// whose data type carries the marker that finds its publication.
std::string startConfig(const std::string& mark) {
  return R"({"port":4840,"expire":3600,"setting":{"project":"ignored","dataType":")" + mark +
         R"(","table":[{"id":"t1","title":"Boiler"}],"tableData":[{"id":"r1","name":"Boiler 1",)"
         R"("table":{"id":"t1","title":"Boiler"}}],"dataPoint":[{"id":"p1","name":"Temperature",)"
         R"("table":"t1","tableData":{"id":"r1","name":"Boiler 1","table":{"id":"t1",)"
         R"("title":"Boiler"}}}]}})";
}

// A start configuration of about `mib` MiB: data points with long names
// (about 1 KiB each), so the relay's memory shows the copies it keeps of the
// setting rather than the decoder's per-object overhead.
std::string largeConfig(const std::string& mark, int mib) {
  std::string s = R"({"setting":{"dataType":")" + mark +
                  R"(","table":[{"id":"t1","title":"Boiler"}],"dataPoint":[)";
  size_t want = static_cast<size_t>(mib) << 20;
  s.reserve(want + 2048);
  const std::string filler(1000, 'x');
  char buf[2048];
  for (int i = 0; s.size() < want; ++i) {
    int n = std::snprintf(buf, sizeof buf,
                          R"(%s{"id":"p%07d","name":"Point %07d %s","table":"t1","tableData":)"
                          R"({"id":"r1","name":"Boiler 1","table":{"id":"t1","title":"Boiler"}}})",
                          i == 0 ? "" : ",", i, i, filler.c_str());
    s.append(buf, static_cast<size_t>(n));
  }
  s += "]}}";
  return s;
}

// The marker of request n of a kind: fixed width, so that every payload of
// one form has the same size.
std::string marker(char kind, uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c:%08llu", kind, static_cast<unsigned long long>(n));
  return buf;
}

// The same published text with another marker: the payload the echo client
// and the raw publisher send, as large as what the relay publishes.
struct PayloadTemplate {
  std::string prefix, suffix;
  bool Set(const std::string& published) {
    static const std::string key = R"("dataType":")";
    size_t p = published.find(key);
    if (p == std::string::npos) return false;
    p += key.size();
    size_t q = published.find('"', p);
    if (q == std::string::npos) return false;
    prefix = published.substr(0, p);
    suffix = published.substr(q);
    return true;
  }
  std::string Make(char kind, uint64_t n) const { return prefix + marker(kind, n) + suffix; }
};

// Samples threads and memory of some processes every millisecond while on,
// keeping the peaks.
class PeakSampler {
 public:
  explicit PeakSampler(std::vector<pid_t> pids) : pids_(std::move(pids)), peaks_(pids_.size()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (on_) {
          std::lock_guard<std::mutex> l(mu_);
          for (size_t i = 0; i < pids_.size(); ++i) KeepPeak(peaks_[i], ReadProcStat(pids_[i]));
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  void On() { on_ = true; }
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& p : peaks_) p = ProcStat{};
  }
  void Off() { on_ = false; }
  ProcStat Peak(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return peaks_[i];
  }

 private:
  std::vector<pid_t> pids_;
  std::mutex mu_;
  std::vector<ProcStat> peaks_;
  std::atomic<bool> on_{false}, stop_{false};
  std::thread thread_;
};

// One target of start requests (the relay or the echo client): its next
// request number and what it was measured at.
struct Target {
  StartPeer* peer = nullptr;
  pid_t pid = 0;
  char kind = 0;
  uint64_t next = 0;
  Samples toResult, toMqtt, bursts;
  ProcStat idle, peak, after;
  StartPeer::Tally burstTally;
  uint64_t burstTimeouts = 0;
};

std::string stats(Samples& s) {
  return FormatMicros(s.Percentile(50)) + " / " + FormatMicros(s.Percentile(90)) + " / " +
         FormatMicros(s.Percentile(99));
}

struct Verdict {
  std::string text;
  bool met;
};
std::vector<Verdict> verdicts;
void judge(bool met, const std::string& text) { verdicts.push_back({text, met}); }

int run(const Options& o) {
  const auto runDeadline = Clock::now() + std::chrono::seconds(o.deadlineSeconds);
  // The watchdog: a run that overstays its bound ends with a line; the
  // kernel kills every child with us.
  std::thread([runDeadline] {
    std::this_thread::sleep_until(runDeadline);
    std::fprintf(stderr, "bench: the run passed its deadline; stopping\n");
    std::fflush(stdout);
    ::_exit(3);
  }).detach();
  auto within = [](std::chrono::milliseconds d) { return Clock::now() + d; };

  std::printf("Kestrune relay benchmark\nmachine: %s\nrelay:   %s\nload:    %d busy loop(s)\n\n",
              MachineLine().c_str(), o.relay.c_str(), o.load);
  std::fflush(stdout);

  testing::TempDir dir("bench");
  testing::EtcdServer etcd;
  if (auto r = etcd.Start(); !r) {
    std::fprintf(stderr, "etcd: %s\n", r.message());
    return 1;
  }
  testing::MosquittoServer broker;
  if (auto r = broker.Start(); !r) {
    std::fprintf(stderr, "mosquitto: %s\n", r.message());
    return 1;
  }
  BenchRelayService svc;
  if (!svc.Start()) {
    std::fprintf(stderr, "cannot start the data-relay service\n");
    return 1;
  }
  MqttWatch watch;
  MqttPublisher raw;
  if (!watch.Connect(broker.Address()) || !raw.Connect(broker.Address())) return 1;

  // The relay with its product settings; only the addresses are ours.
  std::string config =
      "instanceId: bench-relay\n"
      "service:\n  id: svc-bench\n  name: opcda\n"
      "etcd:\n  endpoints: [\"" +
      etcd.Endpoint() +
      "\"]\n"
      "dataRelayGrpc:\n  host: 127.0.0.1\n  port: " +
      std::to_string(svc.Port()) +
      "\n"
      "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
      std::to_string(broker.port()) + "\n";
  if (!testing::WriteFile(dir.File("config.yaml"), config)) return 1;

  ChildProcess relayProc, echoProc, echoPubProc;
  ProgramSpec rp;
  rp.path = o.relay;
  rp.args = {"--project", "bench", "--config", dir.path()};
  rp.logFile = dir.File("kestrune.log");
  if (auto r = relayProc.Start(rp); !r) {
    std::fprintf(stderr, "kestrune: %s\n", r.message());
    return 1;
  }
  std::string target = "127.0.0.1:" + std::to_string(svc.Port());
  ProgramSpec ep;
  ep.path = o.echo;
  ep.args = {"--target", target, "--instance", "bench-echo"};
  ep.logFile = dir.File("echo.log");
  ProgramSpec epp = ep;
  epp.args = {"--target", target, "--instance", "bench-echo-pub", "--mqtt", broker.Address()};
  epp.logFile = dir.File("echo-pub.log");
  if (!echoProc.Start(ep) || !echoPubProc.Start(epp)) {
    std::fprintf(stderr, "cannot start the echo client %s\n", o.echo.c_str());
    return 1;
  }

  Target relay, echo;
  relay.peer = &svc.Peer("bench-relay");
  relay.pid = relayProc.pid();
  relay.kind = 'r';
  echo.peer = &svc.Peer("bench-echo");
  echo.pid = echoProc.pid();
  echo.kind = 'x';
  StartPeer& echoPub = svc.Peer("bench-echo-pub");
  if (!relay.peer->WaitConnected(within(60s))) {
    std::fprintf(stderr, "kestrune opened no start stream within 60 s; its log:\n%s\n",
                 testing::TailFile(dir.File("kestrune.log")).c_str());
    return 1;
  }
  if (!echo.peer->WaitConnected(within(30s)) || !echoPub.WaitConnected(within(30s))) {
    std::fprintf(stderr, "the echo clients opened no start stream within 30 s\n");
    return 1;
  }

  const uint64_t largeCount = o.large ? 4 : 0;
  const uint64_t capacity =
      std::max<uint64_t>(static_cast<uint64_t>(o.total),
                         static_cast<uint64_t>(o.warmup + o.samples + o.bursts * o.burstSize)) +
      largeCount + 16;
  relay.peer->Reserve(capacity);
  echo.peer->Reserve(capacity);
  echoPub.Reserve(static_cast<size_t>(o.warmup + o.samples) + 16);
  watch.Reserve('r', capacity);
  watch.Reserve('e', static_cast<size_t>(o.warmup + o.samples) + 16);
  watch.Reserve('w', static_cast<size_t>(o.warmup + o.samples) + 16);
  watch.Reserve('L', 16);

  std::optional<BusyLoops> load;
  if (o.load > 0) load.emplace(o.load);

  // Idle: streams open, nothing asked yet, and quiet for long enough that
  // workers made for start-up's one-off work (a connection event, say) have
  // ended as idle workers do after 10 s: what an instance left alone holds.
  std::this_thread::sleep_for(12s);
  relay.idle = ReadProcStat(relay.pid);
  echo.idle = ReadProcStat(echo.pid);

  // One start request to a target, waited for; its times when asked.
  uint64_t timeouts = 0;
  // A run whose measured processes end or stop answering ends early (the
  // figures so far are printed, marked incomplete).
  std::string broken;
  auto healthy = [&] {
    if (!broken.empty()) return false;
    if (!relayProc.Running()) {
      broken = "kestrune ended (wait status " + std::to_string(relayProc.status()) + ")";
    } else if (!echoProc.Running() || !echoPubProc.Running()) {
      broken = "an echo client ended";
    } else if (timeouts > 20) {
      broken = "more than 20 requests went unanswered for 10 s";
    }
    return broken.empty();
  };
  auto one = [&](Target& t, bool waitMqtt, double* toResult, double* toMqtt) {
    uint64_t seq = t.next++;
    if (!t.peer->Send({{seq, startConfig(marker(t.kind, seq))}})) return false;
    if (!t.peer->WaitFor(seq, within(10s))) {
      ++timeouts;
      return false;
    }
    auto rec = t.peer->Record(seq);
    if (toResult) *toResult = Micros(rec.answered - rec.sent);
    if (waitMqtt) {
      if (!watch.WaitArrived(t.kind, seq, within(10s))) {
        ++timeouts;
        return false;
      }
      if (toMqtt) *toMqtt = Micros(watch.Arrival(t.kind, seq) - rec.sent);
    }
    return true;
  };
  PayloadTemplate payload;
  uint64_t echoPubNext = 0, rawNext = 0;
  Samples echoPubToMqtt, rawToMqtt;
  auto oneEchoPub = [&](double* us) {
    uint64_t seq = echoPubNext++;
    if (!echoPub.Send({{seq, payload.Make('e', seq)}})) return false;
    if (!watch.WaitArrived('e', seq, within(10s))) {
      ++timeouts;
      return false;
    }
    if (us) *us = Micros(watch.Arrival('e', seq) - echoPub.Record(seq).sent);
    return true;
  };
  auto oneRaw = [&](double* us) {
    uint64_t seq = rawNext++;
    std::string p = payload.Make('w', seq);
    auto t0 = Clock::now();
    if (!raw.Publish(p)) return false;
    if (!watch.WaitArrived('w', seq, within(10s))) {
      ++timeouts;
      return false;
    }
    if (us) *us = Micros(watch.Arrival('w', seq) - t0);
    return true;
  };

  // Warm-up; the relay's first publication gives the payload's form.
  if (!one(relay, true, nullptr, nullptr) || !payload.Set(watch.Last('r'))) {
    std::fprintf(stderr,
                 "the relay did not answer and publish a first start request; its log:\n%s\n",
                 testing::TailFile(dir.File("kestrune.log")).c_str());
    return 1;
  }
  for (int i = 1; i < o.warmup && healthy(); ++i) one(relay, true, nullptr, nullptr);
  for (int i = 0; i < o.warmup && healthy(); ++i) {
    one(echo, false, nullptr, nullptr);
    oneEchoPub(nullptr);
    oneRaw(nullptr);
  }

  std::printf("measuring %d sequential start requests per path...\n", o.samples);
  std::fflush(stdout);
  for (int i = 0; i < o.samples && healthy(); ++i) {
    double a = 0, b = 0;
    if (one(relay, true, &a, &b)) {
      relay.toResult.Add(a);
      relay.toMqtt.Add(b);
    }
    if (one(echo, false, &a, nullptr)) echo.toResult.Add(a);
    if (oneEchoPub(&a)) echoPubToMqtt.Add(a);
    if (oneRaw(&a)) rawToMqtt.Add(a);
  }

  // Bursts: all requests queued at once on the stream, timed to the last
  // Result; relay and echo client take turns.
  std::printf("measuring %d bursts of %d per target...\n", o.bursts, o.burstSize);
  std::fflush(stdout);
  PeakSampler sampler({relay.pid, echo.pid});
  auto burst = [&](Target& t) {
    std::vector<std::pair<uint64_t, std::string>> reqs;
    uint64_t from = t.next;
    for (int i = 0; i < o.burstSize; ++i) {
      uint64_t seq = t.next++;
      reqs.emplace_back(seq, startConfig(marker(t.kind, seq)));
    }
    uint64_t before = t.peer->Answered();
    auto t0 = Clock::now();
    if (!t.peer->Send(std::move(reqs))) return;
    if (!t.peer->WaitAnswered(before + static_cast<uint64_t>(o.burstSize), within(60s))) {
      ++t.burstTimeouts;
      timeouts += 10;
    }
    Clock::time_point last = t0;
    for (uint64_t s = from; s < t.next; ++s) last = std::max(last, t.peer->Record(s).answered);
    // Later duplicates would show here too: give them a moment.
    std::this_thread::sleep_for(300ms);
    auto tally = t.peer->Check(from, t.next);
    t.burstTally.onceWhole += tally.onceWhole;
    t.burstTally.duplicated += tally.duplicated;
    t.burstTally.missing += tally.missing;
    t.burstTally.broken += tally.broken;
    if (tally.missing == 0) t.bursts.Add(Micros(last - t0));
  };
  sampler.On();
  for (int b = 0; b < o.bursts && healthy(); ++b) {
    burst(relay);
    burst(echo);
  }
  sampler.Off();
  relay.peak = sampler.Peak(0);
  echo.peak = sampler.Peak(1);

  // Up to the total: a window of requests in flight, refilled as Results
  // come back.
  std::printf("sending start requests up to %d per target...\n", o.total);
  std::fflush(stdout);
  uint64_t bulkIncomplete = 0;
  auto bulk = [&](Target& t) {
    const int64_t window = o.burstSize, chunk = 100;
    auto end = within(300s);
    const uint64_t goal = static_cast<uint64_t>(o.total);
    while (t.next < goal && Clock::now() < end && healthy()) {
      int64_t inFlight = static_cast<int64_t>(t.next) - static_cast<int64_t>(t.peer->Answered());
      if (inFlight + chunk > window) {
        t.peer->WaitAnswered(t.next - static_cast<uint64_t>(window - chunk), within(1s));
        continue;
      }
      std::vector<std::pair<uint64_t, std::string>> reqs;
      for (int64_t i = 0; i < chunk && t.next < goal; ++i) {
        uint64_t seq = t.next++;
        reqs.emplace_back(seq, startConfig(marker(t.kind, seq)));
      }
      if (!t.peer->Send(std::move(reqs))) break;
    }
    if (!t.peer->WaitAnswered(t.next, end) || t.next < goal) ++bulkIncomplete;
  };
  auto bulkStart = Clock::now();
  bulk(relay);
  double relayBulkSeconds = std::chrono::duration<double>(Clock::now() - bulkStart).count();
  bulkStart = Clock::now();
  bulk(echo);
  double echoBulkSeconds = std::chrono::duration<double>(Clock::now() - bulkStart).count();
  // Read once the relay's pools are back to their idle size: a worker with
  // nothing to do for 10 s ends.
  std::this_thread::sleep_for(12s);
  relay.after = ReadProcStat(relay.pid);
  echo.after = ReadProcStat(echo.pid);
  const uint64_t relayCount = relay.next, echoCount = echo.next;
  auto relayAll = relay.peer->Check(0, relayCount);
  auto echoAll = echo.peer->Check(0, echoCount);

  // Large settings, then an empty one: the relay's memory and threads
  // after each Result (the next request does not wait for publications),
  // and 2 s after the empty one.
  struct LargeStep {
    std::string what;
    ProcStat st;
    std::string note;
  };
  std::vector<LargeStep> largeSteps;
  ProcStat largePeak;
  if (o.large && healthy()) {
    std::printf("sending 3 start requests of %d MiB, then {}...\n", o.largeMiB);
    std::fflush(stdout);
    auto secondsSince = [](Clock::time_point t0) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.1f s",
                    std::chrono::duration<double>(Clock::now() - t0).count());
      return std::string(buf);
    };
    sampler.Reset();
    sampler.On();
    largeSteps.push_back({"before", ReadProcStat(relay.pid), ""});
    const uint64_t unmarked = watch.Count('?');
    const uint64_t largeFrom = watch.Count('L');
    for (int i = 0; i < 3; ++i) {
      uint64_t seq = relay.next++;
      std::string data = largeConfig(marker('L', static_cast<uint64_t>(i)), o.largeMiB);
      auto t0 = Clock::now();
      bool ok = relay.peer->Send({{seq, std::move(data)}}) && relay.peer->WaitFor(seq, within(60s));
      largeSteps.push_back(
          {"after " + std::to_string(o.largeMiB) + " MiB #" + std::to_string(i + 1),
           ReadProcStat(relay.pid),
           ok ? "answered in " + secondsSince(t0) : "NOT answered within 60 s"});
    }
    uint64_t seq = relay.next++;
    auto t0 = Clock::now();
    bool ok = relay.peer->Send({{seq, "{}"}}) && relay.peer->WaitFor(seq, within(60s));
    largeSteps.push_back({"after {}", ReadProcStat(relay.pid),
                          ok ? "answered in " + secondsSince(t0) : "NOT answered within 60 s"});
    auto answered = Clock::now();
    std::this_thread::sleep_for(2s);
    largeSteps.push_back({"2 s after {}", ReadProcStat(relay.pid), ""});
    bool published = false;
    for (auto end = within(60s); Clock::now() < end;) {
      if (watch.Count('?') > unmarked) {
        published = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    largeSteps.push_back(
        {"when {} is published", ReadProcStat(relay.pid),
         (published ? "seen on MQTT " + secondsSince(answered) + " after its Result"
                    : std::string("NOT seen on MQTT within 60 s")) +
             "; large settings published: " + std::to_string(watch.Count('L') - largeFrom)});
    sampler.Off();
    largePeak = sampler.Peak(0);
  }
  load.reset();

  // ---- the report ----
  const bool loaded = o.load > 0;
  const double f = loaded ? 1.5 : 1.0;  // the targets' allowance on a busy machine
  std::printf("\n== start request paths: p50 / p90 / p99 over %zu sequential requests%s\n",
              relay.toResult.Size(), loaded ? " (machine busy)" : "");
  std::printf("%-44s %-34s %-34s %s\n", "", "relay", "limit", "ratio p50 (p99)");
  double r50 = relay.toResult.Percentile(50) / echo.toResult.Percentile(50);
  double r99 = relay.toResult.Percentile(99) / echo.toResult.Percentile(99);
  std::printf("%-44s %-34s %-34s %s (%s)\n", "start request -> its Result (limit: echo)",
              stats(relay.toResult).c_str(), stats(echo.toResult).c_str(), FormatRatio(r50).c_str(),
              FormatRatio(r99).c_str());
  double m50 = relay.toMqtt.Percentile(50) / echoPubToMqtt.Percentile(50);
  double m99 = relay.toMqtt.Percentile(99) / echoPubToMqtt.Percentile(99);
  std::printf("%-44s %-34s %-34s %s (%s)\n", "start request -> setting on MQTT",
              stats(relay.toMqtt).c_str(), stats(echoPubToMqtt).c_str(), FormatRatio(m50).c_str(),
              FormatRatio(m99).c_str());
  std::printf("%-44s %-34s %-34s\n", "  (limit: echo client publishing, then answering)", "", "");
  std::printf("%-44s %-34s %-34s\n", "raw publish -> subscriber (for scale)", "",
              stats(rawToMqtt).c_str());
  std::printf("payload published: %zu bytes (relay) / %zu bytes (echo, raw)\n",
              watch.Last('r').size(), watch.Last('e').size());

  std::printf(
      "\n== bursts of %d start requests, first queued -> last Result: p50 / p90 / p99 of "
      "%d\n",
      o.burstSize, o.bursts);
  double b50 = relay.bursts.Percentile(50) / echo.bursts.Percentile(50);
  std::printf("%-44s %-34s %-34s %s\n", "burst answered", stats(relay.bursts).c_str(),
              stats(echo.bursts).c_str(), FormatRatio(b50).c_str());
  auto tallyLine = [](const char* who, const StartPeer::Tally& t, uint64_t timeouts) {
    std::printf("  %-6s once and whole %llu, twice or more %llu, unanswered %llu, not ok %llu%s\n",
                who, (unsigned long long)t.onceWhole, (unsigned long long)t.duplicated,
                (unsigned long long)t.missing, (unsigned long long)t.broken,
                timeouts ? " (a burst timed out after 60 s)" : "");
  };
  tallyLine("relay", relay.burstTally, relay.burstTimeouts);
  tallyLine("echo", echo.burstTally, echo.burstTimeouts);

  std::printf("\n== threads and memory (VmRSS / RssAnon)\n");
  std::printf("%-44s %-34s %-34s\n", "", "relay", "echo client");
  auto procLine = [](const char* what, const ProcStat& a, const ProcStat& b) {
    char x[64], y[64];
    std::snprintf(x, sizeof x, "%d thr, %s / %s", a.threads, FormatKb(a.vmRssKb).c_str(),
                  FormatKb(a.rssAnonKb).c_str());
    std::snprintf(y, sizeof y, "%d thr, %s / %s", b.threads, FormatKb(b.vmRssKb).c_str(),
                  FormatKb(b.rssAnonKb).c_str());
    std::printf("%-44s %-34s %-34s\n", what, x, y);
  };
  procLine("idle (streams open 12 s, before any request)", relay.idle, echo.idle);
  procLine("peak during the bursts", relay.peak, echo.peak);
  std::string afterLabel = "after " + std::to_string(relayCount) + " / " +
                           std::to_string(echoCount) + " requests (+12 s)";
  procLine(afterLabel.c_str(), relay.after, echo.after);
  std::printf("up to %d in flight: relay %.1f s, echo client %.1f s%s\n", o.total, relayBulkSeconds,
              echoBulkSeconds, bulkIncomplete ? " (INCOMPLETE: not all answered in 300 s)" : "");
  tallyLine("relay", relayAll, 0);
  tallyLine("echo", echoAll, 0);
  if (relay.peer->Unknown() + echo.peer->Unknown() > 0)
    std::printf("  Results naming no request sent: relay %llu, echo %llu\n",
                (unsigned long long)relay.peer->Unknown(),
                (unsigned long long)echo.peer->Unknown());
  if (timeouts)
    std::printf("  sequential requests not answered within 10 s: %llu\n",
                (unsigned long long)timeouts);

  if (o.large) {
    std::printf("\n== relay with large settings (3 x %d MiB, then {})\n", o.largeMiB);
    for (auto& s : largeSteps) {
      std::printf("  %-22s %3d threads, VmRSS %10s, RssAnon %10s   %s\n", s.what.c_str(),
                  s.st.threads, FormatKb(s.st.vmRssKb).c_str(), FormatKb(s.st.rssAnonKb).c_str(),
                  s.note.c_str());
    }
    std::printf("  %-22s %3d threads, VmRSS %10s, RssAnon %10s\n", "peak in this step",
                largePeak.threads, FormatKb(largePeak.vmRssKb).c_str(),
                FormatKb(largePeak.rssAnonKb).c_str());
  }

  // The targets.
  judge(r50 <= 1.2 * f,
        "start -> Result p50 within " + FormatRatio(1.2 * f) + " of echo: " + FormatRatio(r50, 3));
  judge(r99 <= 2.0 * f,
        "start -> Result p99 within " + FormatRatio(2.0 * f) + " of echo: " + FormatRatio(r99, 3));
  judge(m50 <= 1.3 * f, "start -> MQTT p50 within " + FormatRatio(1.3 * f) +
                            " of echo + publish: " + FormatRatio(m50, 3));
  bool burstWhole =
      relay.burstTally.duplicated + relay.burstTally.missing + relay.burstTally.broken == 0 &&
      relay.burstTimeouts == 0;
  judge(burstWhole, "every burst request answered once and whole");
  judge(b50 <= 2.0 * f,
        "burst within " + FormatRatio(2.0 * f) + " of echo: " + FormatRatio(b50, 3));
  judge(relay.idle.threads <= echo.idle.threads + 8,
        "idle threads at most echo + 8 (" + std::to_string(echo.idle.threads + 8) +
            "): " + std::to_string(relay.idle.threads));
  judge(relay.peak.threads <= relay.idle.threads + 16,
        "burst-peak threads at most idle + 16 (" + std::to_string(relay.idle.threads + 16) +
            "): " + std::to_string(relay.peak.threads));
  double anonRatio =
      static_cast<double>(relay.idle.rssAnonKb) / static_cast<double>(echo.idle.rssAnonKb);
  judge(anonRatio <= 1.5, "idle RssAnon within 1.5x of echo: " + FormatRatio(anonRatio, 3));
  double afterRatio =
      static_cast<double>(relay.after.rssAnonKb) / static_cast<double>(relay.idle.rssAnonKb);
  judge(afterRatio <= 1.1,
        "RssAnon after the requests within 10% of idle: " + FormatRatio(afterRatio, 3));
  bool allWhole = relayAll.duplicated + relayAll.missing + relayAll.broken == 0;
  judge(allWhole, "all " + std::to_string(relayCount) + " relay requests answered once and whole");

  std::printf("\n== targets%s\n", loaded ? " (busy machine: ratio targets x1.5)" : "");
  if (loaded && o.load != static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)))
    std::printf("  (the busy-machine targets are stated for --load equal to the cores)\n");
  for (auto& v : verdicts) std::printf("  [%s] %s\n", v.met ? " met " : "MISSED", v.text.c_str());
  std::fflush(stdout);

  healthy();
  if (!broken.empty()) {
    std::printf("\nRUN INCOMPLETE: %s; the last lines of its log:\n%s\n", broken.c_str(),
                testing::TailFile(dir.File("kestrune.log"), 10).c_str());
  }
  int status = relayProc.Stop(std::chrono::seconds(10));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("note: kestrune ended with wait status %d on SIGTERM\n", status);
  echoProc.Stop(std::chrono::seconds(5));
  echoPubProc.Stop(std::chrono::seconds(5));
  svc.Stop();
  return broken.empty() ? 0 : 1;
}

}  // namespace
}  // namespace kestrune::bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto o = kestrune::bench::parse(argc, argv);
  return kestrune::bench::run(o);
}
