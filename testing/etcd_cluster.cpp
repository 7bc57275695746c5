/*
 * Runs a real multi-member etcd cluster as child processes on loopback ports. The constructor
 * reserves each member's temporary directory and its client, peer and metrics ports. Start builds
 * one shared initial-cluster list and token, launches every member, and then polls each member's
 * health against a single deadline. Pause and Resume send SIGSTOP and SIGCONT and keep a
 * per-member paused flag that Metric checks before it queries. The destructor resumes every member
 * before stopping it. Etcdctl runs the client tool against one member only, and Put builds on it.
 */
#include "testing/etcd_cluster.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "testing/etcd_server.h"
#include "testing/net.h"

namespace kestrune::testing {
namespace {

std::string memberName(int i) { return "member" + std::to_string(i); }

std::string clusterToken() {
  std::random_device rd;
  // Two random numbers give each cluster its own initial-cluster token.
  return "kestrune-" + std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

EtcdCluster::EtcdCluster(int members, std::vector<std::string> extraArgs)
    : extraArgs_(std::move(extraArgs)) {
  for (int i = 0; i < members; ++i) {
    auto m = std::make_unique<Member>();
    m->dir = std::make_unique<TempDir>("etcd-" + memberName(i));
    // Ports are chosen once, here, and stay the same for the object's life.
    m->clientPort = FreePort();
    m->peerPort = FreePort();
    m->metricsPort = FreePort();
    members_.push_back(std::move(m));
  }
}

EtcdCluster::~EtcdCluster() {
  // A stopped process would only take SIGTERM once continued.
  for (int i = 0; i < size(); ++i) Resume(i);
  for (auto& m : members_) m->process.Stop();
}

std::string EtcdCluster::Endpoint(int i) const { return LoopbackAddress(members_[i]->clientPort); }

std::vector<std::string> EtcdCluster::Endpoints() const {
  std::vector<std::string> out;
  for (int i = 0; i < size(); ++i) out.push_back(Endpoint(i));
  return out;
}

std::string EtcdCluster::Log(int i) const { return ReadFile(members_[i]->dir->File("etcd.log")); }

std::string EtcdCluster::LogTail(int i, int lines) const {
  return TailFile(members_[i]->dir->File("etcd.log"), lines);
}

::testing::AssertionResult EtcdCluster::Start() {
  std::string initial;
  for (int i = 0; i < size(); ++i) {
    if (!initial.empty()) initial += ",";
    initial += memberName(i) + "=http://" + LoopbackAddress(members_[i]->peerPort);
  }
  const std::string token = clusterToken();
  // Every member waits for the others to form the first quorum, so all start
  // before any is asked whether it is healthy.
  for (int i = 0; i < size(); ++i) {
    Member& m = *members_[i];
    std::string client = "http://" + LoopbackAddress(m.clientPort);
    std::string peer = "http://" + LoopbackAddress(m.peerPort);
    ProgramSpec program;
    program.path = "etcd";
    program.args = {"--logger=zap",
                    "--log-level=warn",
                    "--name=" + memberName(i),
                    "--data-dir=" + m.dir->File("data"),
                    "--listen-client-urls=" + client,
                    "--advertise-client-urls=" + client,
                    "--listen-peer-urls=" + peer,
                    "--initial-advertise-peer-urls=" + peer,
                    "--initial-cluster=" + initial,
                    "--initial-cluster-state=new",
                    "--initial-cluster-token=" + token,
                    "--listen-metrics-urls=http://" + LoopbackAddress(m.metricsPort)};
    // The extra arguments come after the defaults.
    program.args.insert(program.args.end(), extraArgs_.begin(), extraArgs_.end());
    // etcd reads ETCD_* variables as flags: give it a clean environment.
    program.clearEnv = true;
    // Only PATH is carried into the otherwise cleared environment.
    if (const char* path = std::getenv("PATH")) program.env = {{"PATH", std::string(path)}};
    program.logFile = m.dir->File("etcd.log");
    auto started = m.process.Start(program);
    // Start stops at the first launch failure; members already started are stopped by the
    // destructor.
    if (!started) return started;
  }

  // All members share one 60 s deadline, so the whole wait is bounded, not each member's.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < size(); ++i) {
    ChildResult last;
    for (;;) {
      // Exits are checked on every turn, so a member that dies reports its status and log tail at
      // once instead of waiting for the deadline.
      if (!members_[i]->process.Running()) {
        return ::testing::AssertionFailure() << memberName(i) << " exited during start-up (status "
                                             << members_[i]->process.status() << "):\n"
                                             << LogTail(i);
      }
      // etcdctl runs only once the client port accepts TCP. last keeps the latest attempt for the
      // failure message and stays default if the port never opened.
      if (TcpOpen(members_[i]->clientPort)) {
        last = Etcdctl(i, {"endpoint", "health", "--command-timeout=2s"});
        if (last.Exited(0)) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure()
               << memberName(i) << " not healthy within 60 s: " << last.Describe() << "\nlog:\n"
               << LogTail(i);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return ::testing::AssertionSuccess();
}

void EtcdCluster::Pause(int i) {
  Member& m = *members_[i];
  // Repeat calls, or calls on a dead process, do nothing. paused is set only when the signal was
  // delivered.
  if (m.paused || !m.process.Running()) return;
  if (::kill(m.process.pid(), SIGSTOP) == 0) m.paused = true;
}

void EtcdCluster::Resume(int i) {
  Member& m = *members_[i];
  // Only members marked paused are signalled, which makes the destructor's resume-all harmless.
  if (!m.paused) return;
  ::kill(m.process.pid(), SIGCONT);
  m.paused = false;
}

double EtcdCluster::Metric(int i, const std::string& name, const std::string& labels) {
  // A stopped process cannot answer the metrics request, so -1 is returned without asking.
  if (members_[i]->paused) return -1;
  return EtcdMetric(members_[i]->metricsPort, name, labels);
}

int EtcdCluster::MemberWith(const std::string& name, const std::string& labels) {
  int which = -1;
  for (int i = 0; i < size(); ++i) {
    // Metric's -1 is not positive, so paused or unreadable members never count. Metrics 0, 3 and
    // -1 give member 1; metrics 2, 3 and 0 give -1.
    if (Metric(i, name, labels) > 0) {
      if (which >= 0) return -1;
      which = i;
    }
  }
  return which;
}

ChildResult EtcdCluster::Etcdctl(int i, const std::vector<std::string>& args) {
  // Naming only member i's endpoint keeps etcdctl from turning to another member.
  std::vector<std::string> full = {"--endpoints=" + Endpoint(i), "--dial-timeout=5s"};
  full.insert(full.end(), args.begin(), args.end());
  // ETCDCTL_API=3 selects the v3 API; each run is capped at 30 s.
  return RunProgram("etcdctl", full, {{"ETCDCTL_API", "3"}}, std::chrono::seconds(30));
}

::testing::AssertionResult EtcdCluster::Put(int i, const std::string& key,
                                            const std::string& value) {
  // "--" ends option parsing, so a key or value that begins with '-' is not read as a flag.
  ChildResult r = Etcdctl(i, {"put", "--", key, value});
  if (r.Exited(0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "etcdctl put " << key << " at " << memberName(i) << ": " << r.Describe();
}

}  // namespace kestrune::testing
