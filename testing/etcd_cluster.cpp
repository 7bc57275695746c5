#include "testing/etcd_cluster.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "testing/net.h"

namespace kestrune::testing {
namespace {

std::string memberName(int i) { return "member" + std::to_string(i); }

std::string clusterToken() {
  std::random_device rd;
  return "kestrune-" + std::to_string(rd()) + std::to_string(rd());
}

// The body of GET path on 127.0.0.1:port over HTTP/1.0; empty when nothing
// answers within two seconds (a paused server accepts, then stays silent).
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a = LoopbackSockaddr(port);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[16384];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
        response.append(buf, static_cast<size_t>(n));
      // A time-out leaves a partial answer: not one to read numbers from.
      if (n < 0) response.clear();
    }
  }
  ::close(fd);
  if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") == std::string::npos) return {};
  auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

}  // namespace

EtcdCluster::EtcdCluster(int members, std::vector<std::string> extraArgs)
    : extraArgs_(std::move(extraArgs)) {
  for (int i = 0; i < members; ++i) {
    auto m = std::make_unique<Member>();
    m->dir = std::make_unique<TempDir>("etcd-" + memberName(i));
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
    program.args.insert(program.args.end(), extraArgs_.begin(), extraArgs_.end());
    // etcd reads ETCD_* variables as flags: give it a clean environment.
    program.clearEnv = true;
    if (const char* path = std::getenv("PATH")) program.env = {{"PATH", std::string(path)}};
    program.logFile = m.dir->File("etcd.log");
    auto started = m.process.Start(program);
    if (!started) return started;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < size(); ++i) {
    ChildResult last;
    for (;;) {
      if (!members_[i]->process.Running()) {
        return ::testing::AssertionFailure() << memberName(i) << " exited during start-up (status "
                                             << members_[i]->process.status() << "):\n"
                                             << LogTail(i);
      }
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
  if (m.paused || !m.process.Running()) return;
  if (::kill(m.process.pid(), SIGSTOP) == 0) m.paused = true;
}

void EtcdCluster::Resume(int i) {
  Member& m = *members_[i];
  if (!m.paused) return;
  ::kill(m.process.pid(), SIGCONT);
  m.paused = false;
}

double EtcdCluster::Metric(int i, const std::string& name, const std::string& labels) {
  if (members_[i]->paused) return -1;
  std::string text = httpGet(members_[i]->metricsPort, "/metrics");
  std::istringstream in(text);
  std::string line;
  double sum = 0;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.compare(0, name.size(), name) != 0) continue;
    std::string rest = line.substr(name.size());
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '{')) continue;  // a longer name
    auto space = rest.rfind(' ');
    if (space == std::string::npos) continue;
    if (!labels.empty() && rest.substr(0, space).find(labels) == std::string::npos) continue;
    sum += std::strtod(rest.c_str() + space + 1, nullptr);
    found = true;
  }
  return found ? sum : -1;
}

int EtcdCluster::MemberWith(const std::string& name, const std::string& labels) {
  int which = -1;
  for (int i = 0; i < size(); ++i) {
    if (Metric(i, name, labels) > 0) {
      if (which >= 0) return -1;
      which = i;
    }
  }
  return which;
}

ChildResult EtcdCluster::Etcdctl(int i, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--endpoints=" + Endpoint(i), "--dial-timeout=5s"};
  full.insert(full.end(), args.begin(), args.end());
  return RunProgram("etcdctl", full, {{"ETCDCTL_API", "3"}}, std::chrono::seconds(30));
}

::testing::AssertionResult EtcdCluster::Put(int i, const std::string& key,
                                            const std::string& value) {
  ChildResult r = Etcdctl(i, {"put", "--", key, value});
  if (r.Exited(0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "etcdctl put " << key << " at " << memberName(i) << ": " << r.Describe();
}

}  // namespace kestrune::testing
