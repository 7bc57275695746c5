/*
 * Runs a real etcd as a child process on loopback ports and drives it through etcdctl
 * subprocesses. Start creates the temporary directory and picks the ports only on its first run.
 * It launches etcd with a scrubbed environment and polls until etcdctl reports the endpoint
 * healthy. Put, Delete and EnableAuth go through Etcdctl, and ChangePassword builds the same flags
 * itself. Once auth_ is set, both add root's credentials. EtcdMetric scrapes the Prometheus text
 * of the metrics port, while LogTail and LogLines read the etcd.log kept in the same directory.
 */
#include "testing/etcd_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "testing/net.h"

namespace kestrune::testing {
namespace {

constexpr const char* kMemberName = "kestrune";

// Sixteen characters drawn from a 36-symbol alphabet. EnableAuth uses this as root's password when
// the caller's user is someone other than root.
std::string randomText() {
  std::random_device rd;
  std::mt19937_64 g(rd());
  const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 16; ++i) s += digits[g() % 36];
  return s;
}

::testing::AssertionResult ctlResult(const std::string& what, const ChildResult& r) {
  // Only exit status 0 counts as success; a failure names the etcdctl command and carries the
  // child's description.
  if (r.Exited(0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "etcdctl " << what << ": " << r.Describe();
}

}  // namespace

double EtcdMetric(int port, const std::string& name, const std::string& labels) {
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(std::chrono::seconds(2));
  http.set_read_timeout(std::chrono::seconds(2));
  http.set_write_timeout(std::chrono::seconds(2));
  auto res = http.Get("/metrics");
  if (!res || res->status != 200) return -1;
  std::istringstream in(res->body);
  std::string line;
  double sum = 0;
  bool found = false;
  while (std::getline(in, line)) {
    // Skips blank lines, "#" HELP/TYPE lines and lines that do not begin with the name.
    if (line.empty() || line[0] == '#' || line.compare(0, name.size(), name) != 0) continue;
    std::string rest = line.substr(name.size());
    // The name must be followed by a space or '{'. So asking for "etcd_x" does not also count
    // "etcd_x_total".
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '{')) continue;  // a longer name
    // The value follows the last space. For `name{a="b"} 3`, rest is `{a="b"} 3`, the label text
    // `{a="b"}` is searched for labels, and 3 is added to the sum.
    auto space = rest.rfind(' ');
    if (space == std::string::npos) continue;
    if (!labels.empty() && rest.substr(0, space).find(labels) == std::string::npos) continue;
    sum += std::strtod(rest.c_str() + space + 1, nullptr);
    found = true;
  }
  // found separates "no such series" (-1) from series that really sum to 0.
  return found ? sum : -1;
}

EtcdServer::EtcdServer(EtcdOptions options) : options_(std::move(options)) {}

EtcdServer::~EtcdServer() { Stop(); }

std::string EtcdServer::Endpoint() const { return LoopbackAddress(clientPort_); }

std::string EtcdServer::ClientURL() const { return "http://" + Endpoint(); }

double EtcdServer::Metric(const std::string& name, const std::string& labels) const {
  return EtcdMetric(metricsPort_, name, labels);
}

std::string EtcdServer::LogTail(int lines) const {
  return dir_ ? TailFile(dir_->File("etcd.log"), lines) : std::string();
}

size_t EtcdServer::LogLines(const std::vector<std::string>& parts) const {
  if (!dir_) return 0;
  std::ifstream in(dir_->File("etcd.log"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

bool EtcdServer::Running() { return process_.Running(); }

::testing::AssertionResult EtcdServer::Start() {
  // A second Start while etcd runs does nothing and succeeds.
  if (process_.Running()) return ::testing::AssertionSuccess();
  // The directory and ports are chosen only once. After Stop, Start reuses the same address and
  // data directory.
  if (!dir_) {
    dir_ = std::make_unique<TempDir>("etcd");
    clientPort_ = options_.clientPort > 0 ? options_.clientPort : FreePort();
    peerPort_ = FreePort();
    metricsPort_ = FreePort();
  }
  std::string client = "http://" + LoopbackAddress(clientPort_);
  std::string peer = "http://" + LoopbackAddress(peerPort_);
  ProgramSpec program;
  program.path = "etcd";
  program.args = {"--logger=zap",
               "--log-level=warn",
               "--name=" + std::string(kMemberName),
               "--data-dir=" + dir_->File("data"),
               "--listen-client-urls=" + client,
               "--advertise-client-urls=" + client,
               "--listen-peer-urls=" + peer,
               "--initial-advertise-peer-urls=" + peer,
               "--initial-cluster=" + std::string(kMemberName) + "=" + peer,
               "--listen-metrics-urls=http://" + LoopbackAddress(metricsPort_)};
  if (options_.authTokenTtlSeconds > 0) {
    program.args.push_back("--auth-token-ttl=" + std::to_string(options_.authTokenTtlSeconds));
  }
  program.args.insert(program.args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  // etcd reads ETCD_* variables as flags: give it a clean environment.
  program.clearEnv = true;
  if (const char* path = std::getenv("PATH")) program.env = {{"PATH", std::string(path)}};
  program.logFile = dir_->File("etcd.log");
  auto started = process_.Start(program);
  if (!started) return started;

  // Every 50 ms this fails at once if the child has exited. Once the client port accepts TCP, it
  // asks etcdctl for endpoint health. last stays default-constructed if the port never opened
  // before the deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ChildResult last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.Running()) {
      return ::testing::AssertionFailure()
             << "etcd exited during start-up (status " << process_.status() << "):\n"
             << LogTail();
    }
    if (TcpOpen(clientPort_)) {
      // An open port alone does not show the member serves requests; the health command confirms
      // it.
      last = Etcdctl({"endpoint", "health", "--command-timeout=2s"});
      if (last.Exited(0)) return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  process_.Stop();
  return ::testing::AssertionFailure()
         << "etcd not healthy within 30 s: " << last.Describe() << "\nlog:\n"
         << LogTail();
}

void EtcdServer::Stop() { process_.Stop(); }

ChildResult EtcdServer::Etcdctl(const std::vector<std::string>& args) {
  // The global flags come first and the caller's subcommand and arguments after them.
  std::vector<std::string> full = {"--endpoints=" + Endpoint(), "--dial-timeout=5s"};
  // auth_ becomes true only after "auth enable" succeeds, so the set-up commands in EnableAuth run
  // without credentials.
  if (auth_) {
    full.push_back("--user=root");
    full.push_back("--password=" + rootPassword_);
  }
  full.insert(full.end(), args.begin(), args.end());
  return RunProgram("etcdctl", full, {{"ETCDCTL_API", "3"}}, std::chrono::seconds(30));
}

::testing::AssertionResult EtcdServer::EnableAuth(const std::string& user,
                                                  const std::string& password) {
  // Refusing a second call keeps rootPassword_ matching the password root actually has.
  if (auth_) return ::testing::AssertionFailure() << "authentication is already enabled";
  // For user "root" the caller's password is used; for any other user root gets a random one.
  rootPassword_ = user == "root" ? password : randomText();
  if (auto r = ctlResult("user add root",
                         Etcdctl({"user", "add", "root", "--new-user-password=" + rootPassword_}));
      !r) {
    return r;
  }
  // Turning authentication on requires root to hold the root role.
  if (auto r = ctlResult("role add root", Etcdctl({"role", "add", "root"})); !r) return r;
  if (auto r = ctlResult("grant root", Etcdctl({"user", "grant-role", "root", "root"})); !r) {
    return r;
  }
  // A non-root user gets a readwrite role covering every key, so that user alone can read and
  // write all data.
  if (user != "root") {
    if (auto r = ctlResult("user add",
                           Etcdctl({"user", "add", user, "--new-user-password=" + password}));
        !r) {
      return r;
    }
    if (auto r = ctlResult("role add readwrite", Etcdctl({"role", "add", "readwrite"})); !r) {
      return r;
    }
    // An empty prefix covers every key.
    if (auto r = ctlResult("grant-permission", Etcdctl({"role", "grant-permission", "readwrite",
                                                        "readwrite", "", "--prefix=true"}));
        !r) {
      return r;
    }
    if (auto r = ctlResult("grant readwrite", Etcdctl({"user", "grant-role", user, "readwrite"}));
        !r) {
      return r;
    }
  }
  // Authentication is switched on last. If an earlier step fails, auth stays off, but the users
  // and roles already made remain.
  if (auto r = ctlResult("auth enable", Etcdctl({"auth", "enable"})); !r) return r;
  auth_ = true;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult EtcdServer::ChangePassword(const std::string& user,
                                                      const std::string& password) {
  // etcdctl takes a new password on its command line only when it adds a
  // user; to change one it reads it from its input.
  int fds[2];
  // Writing the line and then closing the write end lets etcdctl read one line followed by end of
  // input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
  std::string line = password + "\n";
  bool written = ::write(fds[1], line.data(), line.size()) == ssize_t(line.size());
  ::close(fds[1]);
  if (!written) {
    ::close(fds[0]);
    return ::testing::AssertionFailure() << "pipe write failed";
  }
  ProgramSpec ctl;
  ctl.path = "etcdctl";
  ctl.args = {"--endpoints=" + Endpoint(), "--dial-timeout=5s"};
  // These are the same flags Etcdctl adds, built by hand here because this run needs its standard
  // input set.
  if (auth_) {
    ctl.args.push_back("--user=root");
    ctl.args.push_back("--password=" + rootPassword_);
  }
  ctl.args.insert(ctl.args.end(), {"user", "passwd", user, "--interactive=false"});
  ctl.env = {{"ETCDCTL_API", "3"}};
  ctl.stdinFd = fds[0];
  ChildResult r = RunProgram(ctl, std::chrono::seconds(30));
  ::close(fds[0]);
  if (!r.Exited(0)) return ctlResult("user passwd " + user, r);
  // rootPassword_ changes only after success, and only for root. Later authenticated calls then
  // log in with the new password.
  if (user == "root") rootPassword_ = password;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult EtcdServer::Put(const std::string& key, const std::string& value) {
  // "--" ends the options, so a key or value starting with '-' is taken as data.
  return ctlResult("put " + key, Etcdctl({"put", "--", key, value}));
}

::testing::AssertionResult EtcdServer::Delete(const std::string& key, bool prefix) {
  std::vector<std::string> args = {"del"};
  // With prefix, every key that begins with key is deleted.
  if (prefix) args.push_back("--prefix");
  args.push_back("--");
  args.push_back(key);
  return ctlResult("del " + key, Etcdctl(args));
}

}  // namespace kestrune::testing
