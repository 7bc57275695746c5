#include "testing/rabbitmq_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "testing/net.h"

namespace kestrune::testing {

// The memory threshold of the harness's brokers: high enough that a small
// test machine does not trip the alarm, which would block publishers.
constexpr char kHarnessWatermark[] = "0.95";

namespace {

constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
constexpr const char* kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";

// Processes the broker leaves behind once it has detached from its start
// script; they are re-parented to this process and must be reaped here.
// Plain constants: Stop runs from exit handlers, after other statics are gone.
constexpr const char* kDetachedNames[] = {"beam.smp", "erl_child_setup", "inet_gethost", "epmd",
                                          "erlexec"};

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

pid_t readPid(const std::string& file) {
  std::string s = ReadFile(file);
  return static_cast<pid_t>(std::atol(s.c_str()));
}

}  // namespace

RabbitMQServer::RabbitMQServer() : owner_(::getpid()) {}

RabbitMQServer::~RabbitMQServer() {
  if (owner_ != ::getpid()) return;
  (void)Stop();
}

RabbitMQServer& RabbitMQServer::Shared() {
  static RabbitMQServer server;
  static std::once_flag once;
  std::call_once(once, [] { (void)server.Start(); });
  return server;
}

std::string RabbitMQServer::URL() const {
  return "amqp://guest:guest@" + LoopbackAddress(amqpPort_) + "/";
}

std::string RabbitMQServer::LogTail(int lines) const {
  return dir_ ? TailFile(dir_->File("log/" + nodeName_ + ".log"), lines) : std::string();
}

EnvOverrides RabbitMQServer::env() const {
  const char* path = std::getenv("PATH");
  return {
      {"PATH", std::string(path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")},
      {"LANG", "C.UTF-8"},
      {"HOME", dir_->File("home")},
      {"RABBITMQ_NODENAME", nodeName_},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(amqpPort_)},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
      {"RABBITMQ_MNESIA_BASE", dir_->File("mnesia")},
      {"RABBITMQ_LOG_BASE", dir_->File("log")},
      {"RABBITMQ_PID_FILE", dir_->File("rabbit.pid")},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_->File("enabled_plugins")},
      {"RABBITMQ_CONFIG_FILE", dir_->File("rabbitmq.conf")},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", dir_->File("advanced.config")},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
  };
}

ChildResult RabbitMQServer::Rabbitmqctl(const std::vector<std::string>& args, Seconds timeout) {
  if (!dir_) {
    ChildResult r;
    r.error = "broker never started";
    return r;
  }
  ProgramSpec program;
  program.path = kCtl;
  program.args = args;
  program.env = env();
  program.clearEnv = true;
  ChildResult r = RunProgram(program, timeout);
  // rabbitmqctl may start an epmd daemon whose short-lived parent ends up
  // as our zombie.
  reapDetached();
  return r;
}

::testing::AssertionResult RabbitMQServer::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "rabbitmq: " << failure_;
}

::testing::AssertionResult RabbitMQServer::Start() {
  std::unique_lock<std::mutex> lock(mu_);
  if (running_) return ::testing::AssertionSuccess();
  if (!dir_) {
    dir_ = std::make_unique<TempDir>("rabbitmq");
    static std::atomic<int> counter{0};
    nodeName_ =
        "kestrune" + std::to_string(::getpid()) + "n" + std::to_string(counter++) + "@localhost";
    amqpPort_ = FreePort();
    distPort_ = FreePort();
    epmdPort_ = FreePort();
    ::mkdir(dir_->File("home").c_str(), 0700);
    bool ok = WriteFile(dir_->File("enabled_plugins"), "[].\n") &&
              // A small test machine must not trip the broker's resource
              // alarms, which would block publishers.
              WriteFile(dir_->File("rabbitmq.conf"),
                        "disk_free_limit.absolute = 1MB\n"
                        "vm_memory_high_watermark.relative = " +
                            std::string(kHarnessWatermark) + "\n") &&
              WriteFile(dir_->File("advanced.config"), "[].\n");
    if (!ok) return ::testing::AssertionFailure() << (failure_ = "cannot write config files");
  }
  BecomeSubreaper();

  // The guard waits on a pipe that only this process writes to; when the
  // process dies the pipe closes and the guard stops the broker.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return ::testing::AssertionFailure() << (failure_ = "pipe failed");
  }
  ProgramSpec guard;
  guard.path = "/bin/sh";
  guard.args = {"-c",
                "read _ignored; "
                "if [ -f \"$RABBITMQ_PID_FILE\" ]; then "
                "pid=$(cat \"$RABBITMQ_PID_FILE\"); "
                "timeout 60 " +
                    std::string(kCtl) +
                    " stop \"$RABBITMQ_PID_FILE\" >/dev/null 2>&1 "
                    "|| kill -9 \"$pid\"; fi; "
                    "epmd -kill >/dev/null 2>&1; "
                    "rm -rf " +
                    shellQuote(dir_->path())};
  guard.env = env();
  guard.clearEnv = true;
  guard.stdinFd = fds[0];
  guard.dieWithParent = false;
  auto guardStarted = guard_.Start(guard);
  ::close(fds[0]);
  if (!guardStarted) {
    ::close(fds[1]);
    failure_ = guardStarted.message();
    return guardStarted;
  }
  guardPipe_ = fds[1];

  ProgramSpec start;
  start.path = kServer;
  start.args = {"-detached"};
  start.env = env();
  start.clearEnv = true;
  ChildResult r = RunProgram(start, std::chrono::seconds(60));
  if (r.Exited(0)) {
    r = Rabbitmqctl({"wait", "--timeout", "60", dir_->File("rabbit.pid")},
                    std::chrono::seconds(90));
  }
  if (r.Exited(0) && !WaitForTcp(amqpPort_, std::chrono::seconds(10))) {
    r.error = "AMQP port not open";
  }
  if (!r.Exited(0)) {
    failure_ = "start-up failed: " + r.Describe() + "\nlog:\n" + LogTail();
    running_ = true;  // let Stop clean up whatever did start
    lock.unlock();
    (void)Stop();
    lock.lock();
    return ::testing::AssertionFailure() << failure_;
  }
  running_ = true;
  failure_.clear();
  return ::testing::AssertionSuccess();
}

void RabbitMQServer::stopGuard() {
  guard_.Stop(std::chrono::seconds(5));
  if (guardPipe_ >= 0) {
    ::close(guardPipe_);
    guardPipe_ = -1;
  }
}

void RabbitMQServer::reapDetached() {
  ReapOrphans(std::vector<std::string>(std::begin(kDetachedNames), std::end(kDetachedNames)));
}

::testing::AssertionResult RabbitMQServer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_ || owner_ != ::getpid()) return ::testing::AssertionSuccess();
  running_ = false;
  if (failure_.empty()) failure_ = "stopped";
  // The guard stays until the broker is gone: should this process die while
  // stopping, it finishes the job.

  std::string pidFile = dir_->File("rabbit.pid");
  pid_t beam = readPid(pidFile);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (beam > 0) {
    // rabbitmqctl waits until the broker's OS process is gone; once it has
    // exited it is our zombie, so reap while waiting.
    ChildProcess ctl;
    ProgramSpec program;
    program.path = kCtl;
    program.args = {"stop", pidFile};
    program.env = env();
    program.clearEnv = true;
    program.logFile = dir_->File("stop.log");
    if (ctl.Start(program)) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (ctl.Running() && std::chrono::steady_clock::now() < deadline) {
        reapDetached();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ctl.Stop(std::chrono::seconds(1));
    }
    reapDetached();
    if (::kill(beam, 0) == 0) {
      ::kill(beam, SIGKILL);
      result = ::testing::AssertionFailure() << "broker did not stop, killed";
    }
    ::unlink(pidFile.c_str());
  }
  // epmd refuses to quit while any node is still registered, which a
  // just-ended rabbitmqctl may be for a moment: ask until it is gone.
  ProgramSpec epmd;
  epmd.path = "epmd";
  epmd.args = {"-kill"};
  epmd.env = env();
  epmd.clearEnv = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (TcpOpen(epmdPort_) && std::chrono::steady_clock::now() < deadline) {
    (void)RunProgram(epmd, std::chrono::seconds(5));
    reapDetached();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  reapDetached();
  stopGuard();
  return result;
}

namespace {

::testing::AssertionResult setWatermark(RabbitMQServer& broker, const std::string& fraction) {
  ChildResult r = broker.Rabbitmqctl({"set_vm_memory_high_watermark", fraction});
  if (r.Exited(0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "set_vm_memory_high_watermark " << fraction << ": "
                                       << r.Describe();
}

}  // namespace

MemoryAlarm::MemoryAlarm(RabbitMQServer& broker)
    : broker_(broker), raised_(setWatermark(broker, "0")) {}

MemoryAlarm::~MemoryAlarm() { (void)Lift(); }

::testing::AssertionResult MemoryAlarm::Lift() {
  if (lifted_) return ::testing::AssertionSuccess();
  lifted_ = true;
  return setWatermark(broker_, kHarnessWatermark);
}

}  // namespace kestrune::testing
