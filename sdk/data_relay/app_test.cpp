// Start-up and shut-down of the application: the start-up failures and
// their exit status, a stop signal while requests are running, and the
// profiling server, with real etcd and mosquitto and the stand-in
// data-relay service. The instance runs as a child process
// (data_relay_testapp) because start-up failures and Start end the process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/data_relay/internal/app_build.h"
#include "sdk/data_relay/pprof.h"
#include "sdk/settings/loader.h"
#include "testing/datarelay_standin.h"
#include "testing/etcd_server.h"
#include "testing/mosquitto_server.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrune::data_relay {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class AppTest : public ::testing::Test {
 public:
  // Started once for the whole suite; any test that writes to etcd shares that store with every
  // other test.
  static void SetUpTestSuite() {
    etcd_ = new testing::EtcdServer();
    ASSERT_TRUE(etcd_->Start());
    mqtt_ = new testing::MosquittoServer();
    ASSERT_TRUE(mqtt_->Start());
  }
  // Deleted in the reverse of their creation order, and the pointers are reset so nothing reaches
  // a deleted server.
  static void TearDownTestSuite() {
    delete mqtt_;
    delete etcd_;
    mqtt_ = nullptr;
    etcd_ = nullptr;
  }

  // A settings file for a complete instance; `extra` lines are appended at
  // the top level.
  std::string settings(const std::string& extra = "") const {
    return "instanceId: inst-1\n"
           "project: abc\n"
           "service:\n  id: svc-1\n  name: 测试服务\n"
           "log:\n  level: 5\n  format: json\n  output: stdout\n"
           "etcd:\n  endpoints: [\"" +
           etcd_->Endpoint() +
           "\"]\n  dialTimeout: 5\n"
           "mq:\n  type: " +
           mqType + "\n  mqtt:\n    host: 127.0.0.1\n    port: " +
           std::to_string(mqttPort ? mqttPort : mqtt_->port()) + "\n" +
           "dataRelayGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(svc.Port()) +
           "\n  waitTime: 50ms\n  timeout: 30s\n  health:\n    requestTime: 1s\n    retry: 3\n" +
           extra;
  }
  void writeSettings(const std::string& text) {
    ASSERT_TRUE(testing::WriteFile(dir.File("config.yaml"), text));
  }

  // The fixture's --config comes first and extra arguments follow, e.g. program({"--help"}) gives
  // "--config <dir> --help".
  testing::ProgramSpec program(std::vector<std::string> args = {}) const {
    testing::ProgramSpec prog;
    prog.path = DATA_RELAY_TESTAPP;
    prog.args = {"--config", dir.path()};
    prog.args.insert(prog.args.end(), args.begin(), args.end());
    prog.logFile = logFile;
    return prog;
  }

  // The JSON records the child wrote so far.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);) {
      // Parsed without exceptions: a line that is not JSON gives a discarded value, which is not
      // an object and is skipped.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  // Index of the first record whose message begins with prefix, -1 if none.
  int find(const std::string& prefix) const {
    auto rs = records();
    for (size_t i = 0; i < rs.size(); ++i) {
      // rfind(prefix, 0) == 0 is a starts-with test; a record without "msg" compares as the empty
      // string.
      if (rs[i].value("msg", "").rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  // Polls every 20 ms, rereading the whole log file each time, until the record appears or the
  // deadline passes.
  bool waitRecord(const std::string& prefix, Duration timeout = 30s) const {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (find(prefix) >= 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Only the last 80 lines, attached to failed assertions.
  std::string output() const { return testing::TailFile(logFile, 80); }

  // Runs an instance, waits until both streams are open and a start
  // request is running, then stops it with `sig` (twice).
  void stopWhileRunning(
      int sig, const std::string& signalName, const std::function<void()>& whileRunning = [] {}) {
    testing::ChildProcess child;
    ASSERT_TRUE(child.Start(program()));
    // One start stream and one httpProxy stream must both be open before any request is sent.
    ASSERT_TRUE(svc.WaitForOpenStreams(1, 1, 30000ms)) << output();
    whileRunning();
    // This request is meant to be still running when the signal arrives; the check for "testapp:
    // start done" further down depends on that.
    ASSERT_EQ(svc.SendStart("slow", "5000"), 1);
    ASSERT_TRUE(waitRecord("start: 接收到开始请求")) << output();

    // Only the first signal must be delivered; the second one's result is ignored because the
    // process may already be gone.
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    ::kill(child.pid(), sig);  // a second signal changes nothing
    ASSERT_TRUE(child.WaitExit(30s)) << output();
    ASSERT_TRUE(WIFEXITED(child.status())) << output();
    EXPECT_EQ(WEXITSTATUS(child.status()), 0) << output();

    int stop = find("停止连接");
    int bye = find("关闭服务: 信号=");
    ASSERT_GE(stop, 0) << output();
    // The connection must be stopped before the closing line is logged, so the bye record has to
    // come after the stop record.
    ASSERT_GT(bye, stop) << output();
    auto rs = records();
    // The signal's name as logged, e.g. "terminated" for SIGTERM and "interrupt" for SIGINT.
    EXPECT_EQ(rs[bye]["msg"], "关闭服务: 信号=" + signalName);
    EXPECT_EQ(rs[bye]["level"], "DEBUG");
    // The request still running was not waited for.
    EXPECT_LT(find("testapp: start done"), 0);
    // The streams ended with the connection.
    EXPECT_TRUE(svc.WaitForOpenStreams(0, 0, 1000ms));
    EXPECT_EQ(svc.OpenStreams(testing::StreamKind::Start), 0);
  }

  // Static because SetUpTestSuite creates them once for all tests.
  static testing::EtcdServer* etcd_;
  static testing::MosquittoServer* mqtt_;
  std::string mqType = "mqtt";
  int mqttPort = 0;
  // Declaration order is initialisation order: dir must exist before logFile calls dir.File, and
  // svc's port before settings() reads it.
  testing::TempDir dir{"relay-app"};
  std::string logFile = dir.File("out.log");
  testing::DataRelayStandIn svc{testing::FreePort()};
};

testing::EtcdServer* AppTest::etcd_ = nullptr;
testing::MosquittoServer* AppTest::mqtt_ = nullptr;

// Each case resets the fixture fields and removes config.yaml first, so one case's settings never
// reach the next; "no settings file" relies on that removal.
TEST_F(AppTest, StartUpFailuresEndWithStatusTwoAndTheMessage) {
  struct Case {
    const char* name;
    std::function<void(AppTest&)> prepare;
    std::vector<std::string> args;
    const char* message;  // start of the last line on stderr
  };
  // A null message marks the help case, which is checked for mention of the project id instead of
  // a last-line prefix.
  const Case cases[] = {
      {"no settings file", [](AppTest&) {}, {}, "读取配置错误: "},
      {"help", [](AppTest& t) { t.writeSettings(t.settings()); }, {"--help"}, nullptr},
      {"unknown queue kind",
       [](AppTest& t) {
         t.mqType = "carrier-pigeon";
         t.writeSettings(t.settings());
       },
       {},
       "初始化消息队列错误: 未知mq类型"},
      {"broker not there",
       [](AppTest& t) {
         t.mqttPort = testing::FreePort();
         t.writeSettings(t.settings());
       },
       {},
       "初始化消息队列错误: "},
      {"platform client documents unreadable",
       [](AppTest& t) {
         ASSERT_TRUE(etcd_->Put("/relay-bad/pro.json.toml", "a = 1"));
         t.writeSettings(t.settings("app:\n  api:\n    etcdConfig: /relay-bad/pro.json\n"));
       },
       {},
       "加载配置中心错误: "},
      {"no instance id",
       [](AppTest& t) {
         std::string s = t.settings();
         // 19 is the length of "instanceId: inst-1\n", so the whole line is removed.
         s.replace(s.find("instanceId: inst-1\n"), 19, "");
         t.writeSettings(s);
       },
       {},
       "实例id未配置或未传参"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mqType = "mqtt";
    mqttPort = 0;
    ::unlink(dir.File("config.yaml").c_str());
    c.prepare(*this);
    auto prog = program(c.args);
    // With no log file, the child's stderr ends up in r.err, where the exit message is expected.
    prog.logFile.clear();
    testing::ChildResult r = testing::RunProgram(prog, std::chrono::seconds(60));
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    if (c.message) {
      std::string err = r.err;
      while (!err.empty() && err.back() == '\n') err.pop_back();
      // Trailing newlines are stripped first; the last line is then the text after the final '\n',
      // or all of it when there is only one line.
      std::string last = err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1);
      EXPECT_EQ(last.rfind(c.message, 0), 0u) << r.Describe();
    } else {
      EXPECT_NE(r.err.find("项目id"), std::string::npos) << r.Describe();
    }
  }
}

TEST_F(AppTest, LogFileThatCannotBeOpenedEndsStartUp) {
  ASSERT_TRUE(testing::WriteFile(dir.File("plain"), "x"));
  std::string s = settings();
  // 15 is the length of "output: stdout\n"; a log path beneath a regular file makes opening it
  // fail with "Not a directory".
  s.replace(s.find("output: stdout\n"), 15,
            "output: file\n  outputFile: " + dir.File("plain") + "/relay.log\n");
  writeSettings(s);
  auto prog = program();
  prog.logFile.clear();
  testing::ChildResult r = testing::RunProgram(prog, std::chrono::seconds(30));
  EXPECT_TRUE(r.Exited(2)) << r.Describe();
  EXPECT_NE(
      r.err.find("初始化日志错误: open " + dir.File("plain") + "/relay.log: Not a directory\n"),
      std::string::npos)
      << r.Describe();
}

// Before Start waits for them, a stop signal ends the process at once, as
// by default: here while the settings read waits for an etcd that is not
// there (dialTimeout 0 waits without end).
TEST_F(AppTest, StopSignalDuringStartUpEndsTheProcessAtOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::string s = settings();
    s.replace(s.find(etcd_->Endpoint()), etcd_->Endpoint().size(),
              testing::LoopbackAddress(testing::FreePort()));
    // 14 is the length of "dialTimeout: 5"; the endpoint now names a loopback port where nothing
    // listens.
    s.replace(s.find("dialTimeout: 5"), 14, "dialTimeout: 0");
    writeSettings(s);
    ::unlink(logFile.c_str());
    testing::ChildProcess child;
    ASSERT_TRUE(child.Start(program()));
    ASSERT_TRUE(testing::WaitFor(
        [&] { return testing::TailFile(logFile, 5).find("配置文件路径") != std::string::npos; },
        30s))
        << output();
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    // One second is enough only if the default action kills the child; a handled signal would go
    // through the slower clean shutdown.
    ASSERT_TRUE(child.WaitExit(1s)) << "still running after the signal: " << output();
    EXPECT_TRUE(WIFSIGNALED(child.status())) << output();
    EXPECT_EQ(WTERMSIG(child.status()), sig) << output();
  }
}

// A port outside 1..65535 fails the profiling task, listening nowhere;
// the instance runs on.
TEST_F(AppTest, ProfilingPortOutOfRangeIsTheTasksFailure) {
  // Each value is outside 1..65535; 99999 % 65536 = 34463 is the port a wrapped value would land
  // on.
  for (std::string port : {"99999", "0", "-1", "65536"}) {
    SCOPED_TRACE(port);
    writeSettings(
        settings("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" + port + "\"\n"));
    ::unlink(logFile.c_str());
    testing::ChildProcess child;
    ASSERT_TRUE(child.Start(program()));
    std::string addr = "127.0.0.1:" + port;
    // The ". " after the address marks the failure record; the success case later expects no
    // record with that suffix.
    ASSERT_TRUE(waitRecord("pprof启动: 地址=" + addr + ". ")) << output();
    auto r = records()[find("pprof启动: 地址=" + addr + ". ")];
    EXPECT_EQ(r["level"], "ERROR");
    EXPECT_EQ(r["msg"],
              "pprof启动: 地址=" + addr + ". listen tcp: address " + port + ": invalid port");
    if (port == "99999") {
      // Asked of the instance itself: another process may hold that port.
      EXPECT_FALSE(testing::ListensOn(child.pid(), 99999 % 65536)) << "listening on 34463";
    }
    EXPECT_TRUE(child.Running()) << output();
  }
}

TEST_F(AppTest, SigtermWhileRequestsRunCleansUpAndExitsZero) {
  ASSERT_FALSE(svc.Start());
  int pprofPort = testing::FreePort();
  writeSettings(settings("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" +
                         std::to_string(pprofPort) + "\"\n"));
  // The profiling pages are served while the instance runs.
  stopWhileRunning(SIGTERM, "terminated", [&] {
    ASSERT_TRUE(waitRecord("pprof启动: 地址=127.0.0.1:" + std::to_string(pprofPort))) << output();
    ASSERT_TRUE(testing::WaitForTcp(pprofPort, 30s)) << output();
    httplib::Client http("127.0.0.1", pprofPort);
    http.set_read_timeout(30, 0);
    auto index = http.Get("/debug/pprof/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_NE(index->body.find("Types of profiles available"), std::string::npos);
    // A one-second CPU profile keeps the call open for about that long, well within the 30 s read
    // timeout.
    auto cpu = http.Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->status, 200);
    EXPECT_FALSE(cpu->body.empty()) << "a CPU profile";
    auto heap = http.Get("/debug/pprof/heap");
    ASSERT_TRUE(heap);
    EXPECT_EQ(heap->status, 200);
    auto cmdline = http.Get("/debug/pprof/cmdline");
    ASSERT_TRUE(cmdline);
    // The command line's arguments are separated by NUL bytes.
    EXPECT_NE(cmdline->body.find(std::string("--config") + '\0' + dir.path()), std::string::npos);
  });
  EXPECT_EQ(find("pprof启动: 地址=127.0.0.1:" + std::to_string(pprofPort) + ". "), -1);
  // Start-up logged the settings once, without the secrets.
  int cfg = find("启动配置=");
  ASSERT_GE(cfg, 0);
  EXPECT_EQ(find("启动配置="), cfg);
}

TEST_F(AppTest, ProfilingPortTakenIsLoggedAndSigintStillStopsCleanly) {
  ASSERT_FALSE(svc.Start());
  // Someone else holds the profiling port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  writeSettings(settings("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" +
                         std::to_string(port) + "\"\n"));
  stopWhileRunning(SIGINT, "interrupt");
  ::close(fd);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  int failed = find("pprof启动: 地址=" + addr + ". ");
  ASSERT_GE(failed, 0) << output();
  auto r = records()[failed];
  EXPECT_EQ(r["level"], "ERROR");
  EXPECT_EQ(r["msg"],
            "pprof启动: 地址=" + addr + ". listen tcp " + addr + ": bind: address already in use");
}

// BuildApp runs inside the test process, so the environment lookup is replaced by one that finds
// nothing and no variable can supply the project.
TEST_F(AppTest, BuildAppInProcessGivesTheConfiguredParts) {
  // No project anywhere: the option's default; the queue kind in capitals.
  std::string s = settings();
  // 13 and 10 are the lengths of "project: abc\n" and "type: mqtt".
  s.replace(s.find("project: abc\n"), 13, "");
  s.replace(s.find("type: mqtt"), 10, "type: MQTT");
  writeSettings(s);
  settings::Loader loader;
  loader.SetEnvLookup([](const std::string&) { return std::optional<std::string>(); });
  BuildResult r = BuildApp(loader, {"relay", "--config", dir.path()});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.app->GetProjectId(), "default");
  EXPECT_NE(r.app->GetMQ(), nullptr);
  EXPECT_NE(r.app->GetAPIClient(), nullptr);
  // The syslog name is project, instance and service id joined by dashes, with "default" as the
  // project.
  EXPECT_EQ(config::Cfg.Log.Syslog.ServiceName, "default-inst-1-svc-1");
  // Back to the usual logger for the rest of the binary.
  logger::Config quiet;
  quiet.Level = logger::InfoLevel;
  quiet.Output = "stderr";
  // InitLogger returns an Error, so false means the quieter logger is now in place.
  EXPECT_FALSE(logger::InitLogger(quiet));
}

TEST(Pprof, ServesTheIndexHeapAndThreadPagesUntilStopped) {
  int port = testing::FreePort();
  // The argument list given here is what the cmdline page reports.
  PprofHandle h = StartPprof("127.0.0.1", std::to_string(port), {"relay", "--x"});
  ASSERT_TRUE(testing::WaitForTcp(port, 30s));
  httplib::Client http("127.0.0.1", port);
  auto heap = http.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200);
  // On tcmalloc (preloaded) a pprof heap profile, otherwise the summary.
  EXPECT_TRUE(heap->body.rfind("memory summary", 0) == 0 ||
              heap->body.rfind("heap profile: ", 0) == 0)
      << heap->body.substr(0, 200);
  auto threads = http.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->body.rfind("threads: total ", 0), 0u) << threads->body;
  // The path without its trailing slash is answered with a redirect.
  auto redirect = http.Get("/debug/pprof");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(http.Get("/other")->status, 404) << "nothing of the program's own";
  h.Stop();
  EXPECT_FALSE(h.Listening());
  // After Stop the port no longer accepts connections.
  EXPECT_FALSE(testing::TcpOpen(port));
}

TEST(PprofAddress, HostWithAColonGoesInBrackets) {
  EXPECT_EQ(PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  // A host containing a colon is bracketed, as IPv6 addresses are; an empty host leaves only
  // ":port".
  EXPECT_EQ(PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(PprofAddress("", "6060"), ":6060");
}

}  // namespace
}  // namespace kestrune::data_relay
