/*
 * Exercises the test harness itself. RunProgram and RunChild report exit code, signal, output and
 * time-outs, and ChildProcess::Stop falls back to SIGKILL. FreePort, TempDir, TailFile, ListensOn
 * and NotifySocket are checked against real sockets and files. TcpGate is tested by forwarding,
 * holding and refusing connections between caller sockets and an upstream listener built with
 * tcpSocket. The etcd, mosquitto and shared RabbitMQ wrappers are started for real, restarted on
 * the same port and checked for credentials through their command-line clients.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "testing/etcd_server.h"
#include "testing/mosquitto_server.h"
#include "testing/net.h"
#include "testing/notify_socket.h"
#include "testing/process.h"
#include "testing/rabbitmq_server.h"
#include "testing/tcp_gate.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, RunProgramReportsHowTheProgramEnded) {
  // Each case is a shell script, the environment overrides it runs under, and the expected exit
  // code, signal and captured output; a killed script expects exitCode -1 together with its
  // signal.
  struct Case {
    std::string script;
    EnvOverrides env;
    int exitCode;
    int signal;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", {}, 3, 0, "out\n", "err\n"},
      {"printf %s \"$KESTRUNE_A/${HOME:-unset}\"",
       {{"KESTRUNE_A", "set"}, {"HOME", std::nullopt}},
       0,
       0,
       "set/unset",
       ""},
      {"kill -TERM $$", {}, -1, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    // The second case uses both kinds of override: KESTRUNE_A is added and HOME, given
    // std::nullopt, is removed, so ${HOME:-unset} falls back and the script prints set/unset.
    ChildResult r = RunProgram("/bin/sh", {"-c", c.script}, c.env);
    SCOPED_TRACE(c.script);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Describe();
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timedOut);
  }

  // A program that cannot be started reports through error rather than through exit fields alone.
  ChildResult missing = RunProgram("no-such-program-kestrune", {});
  EXPECT_FALSE(missing.error.empty());

  // ProgramSpec carries the working directory; /bin/pwd prints it, which shows the child moved
  // into /usr before running.
  ProgramSpec inDir;
  inDir.path = "/bin/pwd";
  inDir.cwd = "/usr";
  EXPECT_EQ(RunProgram(inDir).out, "/usr\n");
}

TEST(ProcessTest, RunProgramKillsAProgramPastItsTimeLimit) {
  // A 200 ms limit against a 30 s sleep forces the time-out path, which must end the child with
  // SIGKILL.
  ChildResult r = RunProgram("/bin/sh", {"-c", "sleep 30"}, {}, 200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessTest, RunChildCapturesTheFunctionsEnd) {
  // Output still buffered in the parent must not reappear in the child.
  std::printf("parent output ");
  // std::exit flushes stdio in the child, so text written without a newline still reaches the
  // captured out and err.
  ChildResult exited = RunChild([] {
    std::printf("to stdout");
    std::fprintf(stderr, "to stderr");
    std::exit(5);
  });
  EXPECT_EQ(exited.exitCode, 5) << exited.Describe();
  EXPECT_EQ(exited.out, "to stdout");
  EXPECT_EQ(exited.err, "to stderr");

  // A function that simply returns counts as a normal exit with status 0.
  EXPECT_TRUE(RunChild([] {}).Exited(0));
  EXPECT_EQ(RunChild([] { std::abort(); }).signal, SIGABRT);
  // An escaping exception ends the child through std::terminate, so it dies of SIGABRT, and the
  // test expects the exception's text on stderr.
  ChildResult threw = RunChild([] { throw std::runtime_error("bad"); });
  EXPECT_EQ(threw.signal, SIGABRT);
  EXPECT_NE(threw.err.find("bad"), std::string::npos);
  // pause never returns, so only the 200 ms limit ends this child.
  EXPECT_TRUE(RunChild([] { ::pause(); }, 200ms).timedOut);
}

TEST(ProcessTest, StopKillsAChildThatIgnoresTerm) {
  TempDir dir("stop");
  ChildProcess p;
  ProgramSpec program;
  program.path = "/bin/sh";
  // The shell ignores TERM, so Stop can only end it by escalating; "ready" is written once the
  // trap is in place.
  program.args = {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"};
  program.logFile = dir.File("log");
  ASSERT_TRUE(p.Start(program));
  pid_t pid = p.pid();
  // Waits up to 500 × 10 ms = 5 s for "ready" in the log, so TERM is not sent before the trap is
  // installed; otherwise TERM alone would kill the shell.
  for (int i = 0; i < 500 && ReadFile(program.logFile).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(p.Running());
  // Stop gives the ignored TERM 200 ms to work, then kills; the returned wait status must show
  // SIGKILL.
  int st = p.Stop(200ms);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_FALSE(p.Running());
  // Signal 0 only checks that the pid exists, which fails once Stop has reaped the child.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, no zombie left
}

TEST(HelpersTest, FreePortsAreDistinctAndTempDirsGo) {
  std::set<int> ports;
  // Twenty calls must yield twenty different ports, or the set would be smaller.
  for (int i = 0; i < 20; ++i) ports.insert(FreePort());
  EXPECT_EQ(ports.size(), 20u);

  std::string path;
  {
    TempDir dir("harness");
    path = dir.path();
    ASSERT_TRUE(WriteFile(dir.File("a"), "one\ntwo\nthree\n"));
    // The last two lines come back with their newlines; the first line is dropped.
    EXPECT_EQ(TailFile(dir.File("a"), 2), "two\nthree\n");
  }
  // The TempDir went out of scope above, and its directory must be gone with it.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HelpersTest, ListensOnSeesOnlyTheProcessThatListens) {
  int port = FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A listener owned by this process, on loopback, for ListensOn to find.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(ListensOn(::getpid(), port));
  // The parent process does not own this socket, so ListensOn must match the owning process and
  // not just the port.
  EXPECT_FALSE(ListensOn(::getppid(), port)) << "another process's socket counted";
  EXPECT_FALSE(ListensOn(::getpid(), FreePort()));
  ::close(fd);
  // Once the socket is closed, the port no longer counts as listened on.
  EXPECT_FALSE(ListensOn(::getpid(), port));
}

// A loopback TCP socket: listening on a port the kernel picks (port 0), or
// connected to `port`.
int tcpSocket(int port, int* listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // With listening set, the port is expected to be 0, and getsockname reads back the port the
  // kernel picked; otherwise connect completes as soon as the listener's backlog takes the
  // connection.
  if (listening) {
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; a failure is recorded and the fd is still returned.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    *listening = ntohs(a.sin_port);
  } else {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  return fd;
}

TEST(HelpersTest, NotifySocketReadsEachDatagramWithItsSender) {
  NotifySocket notify;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s", notify.Path().c_str());
  // Both datagrams are sent before any is read, so Next must hand back queued messages in the
  // order sent.
  for (const char* state : {"READY=1", "STOPPING=1"})
    ASSERT_GT(
        ::sendto(fd, state, std::strlen(state), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(fd);
  for (const char* state : {"READY=1", "STOPPING=1"}) {
    auto m = notify.Next(10s);
    ASSERT_TRUE(m) << state;
    EXPECT_EQ(m->state, state);
    // The sender is the pid that sent the datagram, which here is the test process itself.
    EXPECT_EQ(m->sender, ::getpid());
  }
  // With the queue drained, Next returns nothing both without waiting and after a short wait.
  EXPECT_FALSE(notify.Next(0ms));
  EXPECT_FALSE(notify.Next(20ms));
}

// What a caller sent before the gate opened arrives once it is open; from
// then on bytes go both ways, and the server's end reaches the caller.
TEST(HelpersTest, TcpGateSeesAWaitingCallerAndForwardsBothWaysOnceOpened) {
  int upstreamPort = 0;
  // The upstream listener stands in for the server behind the gate, on a port the kernel picks.
  int upstream = tcpSocket(0, &upstreamPort);
  TcpGate gate(upstreamPort);
  EXPECT_FALSE(gate.WaitForCaller(0ms)) << "a caller before anyone called";
  int caller = tcpSocket(gate.Port(), nullptr);
  // The gate reports a waiting caller even though it has not been opened.
  ASSERT_TRUE(gate.WaitForCaller(10s));
  // These bytes are sent while the gate is still closed, so the gate must keep them until it
  // forwards.
  ASSERT_EQ(::send(caller, "early", 5, 0), 5);

  gate.Open();
  // The upstream connection is accepted only after Open.
  int served = ::accept(upstream, nullptr, nullptr);
  ASSERT_GE(served, 0);
  char buf[8] = {};
  // MSG_WAITALL blocks until all five early bytes arrive.
  ASSERT_EQ(::recv(served, buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "early");
  ASSERT_EQ(::send(served, "hi", 2, 0), 2);
  ASSERT_EQ(::recv(caller, buf, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
  // BytesToCallers counts the server-to-caller direction: the two bytes of "hi".
  EXPECT_EQ(gate.BytesToCallers(), 2u);
  ASSERT_EQ(::send(caller, "yo", 2, 0), 2);
  ASSERT_EQ(::recv(served, buf, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(buf, 2), "yo");
  ::close(served);
  // Closing the served end must reach the caller as end of stream, which recv reports as 0.
  EXPECT_EQ(::recv(caller, buf, 1, 0), 0);
  ::close(caller);
  ::close(upstream);
}

// Held, the server's bytes and its end wait at the gate while the caller's
// still go through; released, the caller gets them in order, then the end.
TEST(HelpersTest, TcpGateHoldsWhatTheServerSendsUntilReleased) {
  int upstreamPort = 0;
  int upstream = tcpSocket(0, &upstreamPort);
  TcpGate gate(upstreamPort);
  gate.Open();
  int caller = tcpSocket(gate.Port(), nullptr);
  int served = ::accept(upstream, nullptr, nullptr);
  ASSERT_GE(served, 0);

  // From here on, bytes and the close from the server side stay at the gate.
  gate.Hold();
  ASSERT_EQ(::send(served, "kept", 4, 0), 4);
  ::close(served);
  // WaitFor polls until the gate has read the four bytes it now holds.
  ASSERT_TRUE(WaitFor([&] { return gate.BytesHeld() == 4; }));
  ASSERT_EQ(::send(caller, "ask", 3, 0), 3);
  // The caller-to-server direction keeps flowing while held.
  ASSERT_TRUE(WaitFor([&] { return gate.BytesToServers() == 3; }));
  char buf[8] = {};
  // MSG_DONTWAIT returns -1 at once when nothing has been delivered.
  EXPECT_EQ(::recv(caller, buf, sizeof buf, MSG_DONTWAIT), -1) << "passed on while held";
  EXPECT_EQ(gate.BytesToCallers(), 0u);

  gate.Release();
  ASSERT_EQ(::recv(caller, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "kept");
  // After release the held bytes come first, then the server's close as end of stream.
  EXPECT_EQ(::recv(caller, buf, 1, 0), 0) << "the server's end follows its bytes";
  ::close(caller);
  ::close(upstream);
}

// Refusing, the gate closes each new caller once its first bytes are in,
// every caller seeing the end of the stream; a caller that says nothing
// holds up neither the connections already forwarded nor the next caller.
TEST(HelpersTest, TcpGateRefusesNewCallersWithoutHoldingUpTheOthers) {
  int upstreamPort = 0;
  int upstream = tcpSocket(0, &upstreamPort);
  TcpGate gate(upstreamPort);
  gate.Open();
  int caller = tcpSocket(gate.Port(), nullptr);
  int served = ::accept(upstream, nullptr, nullptr);
  ASSERT_GE(served, 0);

  // From here on, new callers are refused, while the already forwarded pair stays connected.
  gate.Refuse();
  int silent = tcpSocket(gate.Port(), nullptr);
  // The silent caller is counted as refused without having sent anything.
  ASSERT_TRUE(WaitFor([&] { return gate.Refused().size() == 1; }));
  int refused = tcpSocket(gate.Port(), nullptr);
  // This caller sends first bytes, and after them the gate closes it, seen below as recv returning
  // 0.
  ASSERT_EQ(::send(refused, "hello", 5, 0), 5);
  char buf[8] = {};
  EXPECT_EQ(::recv(refused, buf, 1, 0), 0) << "not the end of the stream";
  // The connection forwarded before Refuse still carries data both ways.
  ASSERT_EQ(::send(caller, "yo", 2, 0), 2);
  ASSERT_EQ(::recv(served, buf, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(buf, 2), "yo");
  // All of that while the silent caller is still waiting at the gate.
  EXPECT_EQ(::recv(silent, buf, 1, MSG_DONTWAIT), -1) << "the silent caller was closed";
  EXPECT_EQ(gate.Refused().size(), 2u);
  // Connections counts only the one forwarded caller; the two refused ones do not add to it.
  EXPECT_EQ(gate.Connections(), 1u);
  for (int fd : {caller, served, silent, refused, upstream}) ::close(fd);
}

TEST(EtcdServerTest, ServesKeysAcrossRestartAndEnablesAuth) {
  EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  // A value starting with "-" and holding blanks checks that Put passes it through intact.
  ASSERT_TRUE(etcd.Put("/a", "-value with blanks"));
  int port = etcd.port();

  etcd.Stop();
  EXPECT_FALSE(TcpOpen(port));
  ASSERT_TRUE(etcd.Start());
  // A restarted server comes back on the same port with its earlier keys, read back below.
  EXPECT_EQ(etcd.port(), port);
  ChildResult got = etcd.Etcdctl({"get", "--print-value-only", "/a"});
  EXPECT_EQ(got.out, "-value with blanks\n") << got.Describe();

  ASSERT_TRUE(etcd.EnableAuth("app", "secret"));
  ASSERT_TRUE(etcd.Put("/b", "2"));  // as root
  // Once auth is on, a client without credentials must fail.
  ChildResult anonymous = RunProgram("etcdctl", {"--endpoints=" + etcd.Endpoint(), "get", "/a"});
  EXPECT_NE(anonymous.exitCode, 0) << anonymous.Describe();
  // The user created by EnableAuth can read a key written as root.
  ChildResult asUser =
      RunProgram("etcdctl", {"--endpoints=" + etcd.Endpoint(), "--user=app", "--password=secret",
                             "get", "--print-value-only", "/b"});
  EXPECT_EQ(asUser.out, "2\n") << asUser.Describe();
}

TEST(MosquittoServerTest, AcceptsClientsAndRestartsOnTheSamePort) {
  MosquittoServer broker;
  ASSERT_TRUE(broker.Start());
  // Each publish runs mosquitto_pub against the broker's current port with a 20 s limit; extra
  // appends options.
  auto publish = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                     "-t", "t",         "-m", "x"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram("mosquitto_pub", args, {}, 20s);
  };
  EXPECT_TRUE(publish({}).Exited(0));
  int port = broker.port();
  broker.Stop();
  EXPECT_FALSE(TcpOpen(port));
  ASSERT_TRUE(broker.Start());
  // The restarted broker must listen on the port it had before.
  EXPECT_EQ(broker.port(), port);
  EXPECT_TRUE(publish({}).Exited(0));

  // This broker requires the user and password, so anonymous publishing must fail while publishing
  // with them succeeds.
  MosquittoServer secured({"user", "pw"});
  ASSERT_TRUE(secured.Start());
  auto securedPublish = [&](std::vector<std::string> creds) {
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(secured.port()),
                                     "-t", "t",         "-m", "x"};
    args.insert(args.end(), creds.begin(), creds.end());
    return RunProgram("mosquitto_pub", args, {}, 20s);
  };
  EXPECT_FALSE(securedPublish({}).Exited(0));
  EXPECT_TRUE(securedPublish({"-u", "user", "-P", "pw"}).Exited(0));
}

TEST(RabbitMQServerTest, SharedBrokerRuns) {
  auto& rabbit = RabbitMQServer::Shared();
  ASSERT_TRUE(rabbit.Ready());
  EXPECT_TRUE(TcpOpen(rabbit.port()));
  ChildResult queues = rabbit.Rabbitmqctl({"list_queues", "-q"});
  EXPECT_TRUE(queues.Exited(0)) << queues.Describe();
  // Shared returns the same instance each time, so the test process starts only one broker.
  EXPECT_EQ(&rabbit, &RabbitMQServer::Shared());
}

}  // namespace
}  // namespace kestrune::testing
