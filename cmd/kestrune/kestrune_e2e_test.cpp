// End-to-end: the real kestrune binary against a real etcd, a real broker
// and the stand-in data-relay service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "sdk/conn/mq/mqtt.h"
#include "testing/datarelay_standin.h"
#include "testing/etcd_server.h"
#include "testing/mosquitto_server.h"
#include "testing/net.h"
#include "testing/notify_socket.h"
#include "testing/process.h"
#include "testing/rabbitmq_server.h"
#include "testing/tcp_gate.h"
#include "testing/temp_dir.h"
#include "testing/topic_subscriber.h"
#include "testing/wait.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DataRelayStandIn;
using testing::EtcdServer;
using testing::MosquittoServer;
using testing::NotifySocket;
using testing::ProgramSpec;
using testing::RabbitMQServer;
using testing::TcpGate;
using testing::TempDir;
using testing::TopicSubscriber;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A start request whose configuration names another project, and the JSON
// the relay publishes for it (its own project, markup escaped): the same
// bytes on every broker.
constexpr char kStartRequest[] =
    R"({"port":4840,"expire":60,"setting":{"project":"other","dataType":"opcda",)"
    R"("table":[{"id":"t1","title":"T<1>"}],"dataPoint":[]}})";
constexpr char kPublishedSetting[] =
    R"({"project":"proj-e2e","dataType":"opcda","table":[{"id":"t1","title":"T\u003c1\u003e"}],)"
    R"("tableData":null,"dataPoint":[]})";

class RelayE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new EtcdServer();
    ASSERT_TRUE(etcd_->Start());
    mqtt_ = new MosquittoServer();
    ASSERT_TRUE(mqtt_->Start());
  }
  static void TearDownTestSuite() {
    delete mqtt_;
    delete etcd_;
  }

  void SetUp() override { ASSERT_FALSE(standin_.Start()); }

  // Writes the settings file; mqBlock is the YAML of the "mq" group.
  void writeConfig(const std::string& mqBlock) {
    std::ofstream f(dir_.File("config.yaml"));
    f << "instanceId: opcda-e2e\n"
         "service:\n  id: svc-e2e\n  name: opcda\n"
         "etcd:\n  endpoints: [\"" << etcd_->Endpoint() << "\"]\n  dialTimeout: 10\n"
         "dataRelayGrpc:\n  host: 127.0.0.1\n  port: " << standin_.Port() << "\n"
         "  waitTime: 200ms\n  health:\n    requestTime: 2s\n"
         "log:\n  level: 5\n  format: json\n"
      << mqBlock;
  }
  // The "mq" group of an MQTT broker on `port` (the test broker's by default).
  std::string mqttBlock(int port = 0) const {
    return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
           std::to_string(port ? port : mqtt_->port()) + "\n";
  }
  // The "mq" group for a RabbitMQ broker (the type in upper case: any case
  // will do); `more` is added to its rabbit group; `port` is where the relay
  // dials it (the broker's own by default).
  static std::string rabbitBlock(const RabbitMQServer& rabbit, const std::string& more = "",
                                 int port = 0) {
    return "mq:\n  type: RABBIT\n  rabbit:\n    host: 127.0.0.1\n    port: " +
           std::to_string(port ? port : rabbit.port()) + "\n    username: " + rabbit.Username() +
           "\n    password: " + rabbit.Password() + "\n" + more;
  }

  // The relay as these tests run it, not started by a service manager (no
  // NOTIFY_SOCKET, whatever the test's own environment holds, unless `env`
  // names one).
  ProgramSpec relayProgram(const std::string& bin, const testing::EnvOverrides& env = {}) {
    ProgramSpec program;
    program.path = bin;
    program.args = {"--project", "proj-e2e", "--config", dir_.path()};
    program.env = env;
    program.env.emplace("NOTIFY_SOCKET", std::nullopt);
    program.logFile = dir_.File("kestrune.log");
    return program;
  }
  void startRelay(const std::string& bin, const testing::EnvOverrides& env = {}) {
    ASSERT_TRUE(proc_.Start(relayProgram(bin, env)));
    ASSERT_TRUE(standin_.WaitForOpenStreams(1, 1, 60s)) << log();
  }
  std::string log() { return readFile(dir_.File("kestrune.log")); }

  // Sends one start request and waits for its Result.
  ::datarelay::Result start(const std::string& id, const std::string& data) {
    size_t before = standin_.Results().size();
    EXPECT_EQ(standin_.SendStart(id, data), 1);
    EXPECT_TRUE(standin_.WaitForResults(before + 1, 30s)) << log();
    for (const auto& r : standin_.Results())
      if (r.result.request() == id) return r.result;
    return {};
  }

  static inline EtcdServer* etcd_ = nullptr;
  static inline MosquittoServer* mqtt_ = nullptr;
  DataRelayStandIn standin_;
  TempDir dir_{"kestrune-e2e"};
  ChildProcess proc_;
};

TEST_F(RelayE2E, AnswersRequestsPublishesTheSettingAndStopsOnSigterm) {
  writeConfig(mqttBlock());
  TopicSubscriber sub(*mqtt_);
  startRelay(KESTRUNE_BIN);

  // Not JSON: refused with the decoder's text, nothing scheduled.
  auto bad = start("bad-1", "not json");
  EXPECT_FALSE(bad.status());
  EXPECT_EQ(bad.info(), "执行错误");
  EXPECT_EQ(bad.detail(), "invalid character 'o' in literal null (expecting 'u')");

  // A proxy request is refused.
  ::datarelay::HttpProxyRequest proxy;
  proxy.set_request("px-1");
  proxy.set_type("GET");
  ASSERT_EQ(standin_.SendProxy(proxy), 1);
  ASSERT_TRUE(standin_.WaitForResults(2, 30s));
  auto px = standin_.Results().back().result;
  EXPECT_EQ(px.request(), "px-1");
  EXPECT_FALSE(px.status());
  EXPECT_EQ(px.info(), "执行请求错误");
  EXPECT_EQ(px.detail(), "未实现");
  EXPECT_TRUE(sub.Got().empty()) << "nothing is published before a setting is accepted";

  // The configuration names another project; the configured one is published.
  auto ok = start("ok-1", kStartRequest);
  EXPECT_TRUE(ok.status());
  EXPECT_EQ(ok.info(), "ok");
  EXPECT_EQ(ok.detail(), "");
  ASSERT_TRUE(sub.WaitFor(1)) << log();
  EXPECT_EQ(sub.Got()[0], kPublishedSetting);

  // SIGTERM: orderly stop, exit status 0.
  int status = proc_.Stop(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log();
  std::string l = log();
  EXPECT_NE(l.find("停止连接"), std::string::npos);
  EXPECT_NE(l.find("关闭服务: 信号=terminated"), std::string::npos);
}

TEST_F(RelayE2E, ALaterSettingReplacesTheEarlierOnOneSchedule) {
  writeConfig(mqttBlock());
  TopicSubscriber sub(*mqtt_);
  startRelay(KESTRUNE_FAST_BIN);  // publishes every 300 ms

  ASSERT_TRUE(start("a", R"({"setting":{"dataType":"A"}})").status());
  ASSERT_TRUE(sub.WaitFor(2)) << log();
  ASSERT_TRUE(start("b", R"({"setting":{"dataType":"B"}})").status());

  // Watch the queue for a while after B arrives.
  auto firstB = [&] {
    auto got = sub.Got();
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].find(R"("dataType":"B")") != std::string::npos) return i;
    return got.size();
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (firstB() == sub.Got().size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  size_t b0 = firstB();
  size_t n0 = sub.Got().size();
  std::this_thread::sleep_for(1500ms);
  auto got = sub.Got();
  ASSERT_LT(b0, got.size());
  for (size_t i = b0; i < got.size(); ++i)
    EXPECT_NE(got[i].find(R"("dataType":"B")"), std::string::npos) << "A published again: " << got[i];
  // One job: about one run per 300 ms, not two.
  size_t runs = got.size() - n0;
  EXPECT_GE(runs, 2u);
  EXPECT_LE(runs, 7u);
}

// A burst of large settings on one stream, more than the request threads
// can take at once: every request is answered "ok", and the setting
// published from then on is the one sent last, whatever order the requests'
// threads finished in. (The tests of the relay service hold requests to fix
// that order; here it is the machine's.) The broker's messages are read by
// mosquitto_sub, which prints them in the order received; the connector's
// subscriber hands them to handlers on a pool.
TEST_F(RelayE2E, TheLastOfABurstIsTheSettingPublished) {
  writeConfig(mqttBlock());
  ChildProcess sub;
  ProgramSpec program;
  program.path = "mosquitto_sub";
  program.args = {"-h", "127.0.0.1", "-p", std::to_string(mqtt_->port()), "-t", "dataRelay/topics"};
  program.logFile = dir_.File("sub.log");
  ASSERT_TRUE(sub.Start(program));
  auto lines = [&] {
    std::vector<std::string> out;
    std::string text = readFile(program.logFile);
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // whole lines
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  {
    // Subscribed once a message sent now comes through.
    mq::MQTTConfig c;
    c.Host = mqtt_->Host();
    c.Port = mqtt_->port();
    auto probe = mq::NewMQTTClient(c);
    ASSERT_FALSE(probe.err) << probe.err.Text();
    auto until = std::chrono::steady_clock::now() + 30s;
    while (lines().empty() && std::chrono::steady_clock::now() < until) {
      ASSERT_FALSE(probe.mq->Publish(Background(), {"dataRelay", "topics"}, "probe"));
      std::this_thread::sleep_for(50ms);
    }
    probe.cleanup();
    ASSERT_FALSE(lines().empty()) << "mosquitto_sub did not subscribe";
  }
  startRelay(KESTRUNE_FAST_BIN);  // publishes every 300 ms
  constexpr int kBurst = 400;
  const std::string padding(16 * 1024, 'x');
  auto dataType = [](int i) { return "burst-" + std::to_string(i); };
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(standin_.SendStart("b" + std::to_string(i),
                                 R"({"setting":{"dataType":")" + dataType(i) +
                                     R"(","table":[{"id":"t","title":")" + padding + R"("}]}})"),
              1);
  }
  ASSERT_TRUE(standin_.WaitForResults(kBurst, 60s)) << log();
  for (const auto& r : standin_.Results()) {
    EXPECT_TRUE(r.result.status()) << r.result.request();
    EXPECT_EQ(r.result.info(), "ok") << r.result.request();
  }
  const std::string last = R"("dataType":")" + dataType(kBurst - 1) + R"(")";
  auto firstLast = [&](const std::vector<std::string>& got) {
    size_t i = 0;
    while (i < got.size() && got[i].find(last) == std::string::npos) ++i;
    return i;
  };
  // The last setting, then three more runs.
  auto until = std::chrono::steady_clock::now() + 30s;
  auto done = [&] {
    auto got = lines();
    return firstLast(got) + 3 < got.size();
  };
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto got = lines();
  size_t first = firstLast(got);
  ASSERT_LT(first + 3, got.size()) << "the last setting was not published, then three more runs";
  for (size_t i = first; i < got.size(); ++i)
    EXPECT_NE(got[i].find(last), std::string::npos)
        << "publish " << i << ": " << got[i].substr(0, 80);
  sub.Stop(5s);
}

// On RabbitMQ the setting goes to the configured exchange under the key of
// the same topic parts: a queue bound there gets the very bytes that an MQTT
// subscriber gets for the same start request.
TEST_F(RelayE2E, WithRabbitMQTheSettingIsPublishedToTheConfiguredExchange) {
  RabbitMQServer& rabbit = RabbitMQServer::Shared();
  ASSERT_TRUE(rabbit.Ready());
  writeConfig(rabbitBlock(rabbit, "    exchange: amq.topic\n"));
  TopicSubscriber sub(rabbit, "amq.topic", "q.e2e");
  startRelay(KESTRUNE_BIN);
  auto ok = start("ok-1", kStartRequest);
  EXPECT_TRUE(ok.status());
  EXPECT_EQ(ok.info(), "ok");
  ASSERT_TRUE(sub.WaitFor(1)) << log();
  EXPECT_EQ(sub.Got()[0], kPublishedSetting);
  std::string l = log();
  EXPECT_EQ(l.find("发布配置错误"), std::string::npos) << l;
  EXPECT_EQ(l.find(rabbit.Password() + "@"), std::string::npos) << "password leaked";
}

// The broker closes every connection, as a restart does: the relay connects
// again and its next runs reach the exchange, with no failed run and no
// restart of the relay.
TEST_F(RelayE2E, WithRabbitMQPublishingGoesOnAfterTheBrokerClosesTheConnections) {
  RabbitMQServer& rabbit = RabbitMQServer::Shared();
  ASSERT_TRUE(rabbit.Ready());
  writeConfig(rabbitBlock(rabbit, "    exchange: amq.topic\n"));
  startRelay(KESTRUNE_FAST_BIN);  // publishes every 300 ms
  {
    TopicSubscriber before(rabbit, "amq.topic", "q.e2e.before");
    ASSERT_TRUE(start("ok-1", kStartRequest).status());
    ASSERT_TRUE(before.WaitFor(1)) << log();
  }
  auto closed = rabbit.Rabbitmqctl({"close_all_connections", "e2e"});
  ASSERT_TRUE(closed.Exited(0)) << closed.Describe();
  TopicSubscriber after(rabbit, "amq.topic", "q.e2e.after");
  ASSERT_TRUE(after.WaitFor(2)) << log();
  EXPECT_EQ(after.Got()[0], kPublishedSetting);
  std::string l = log();
  EXPECT_NE(l.find("rabbitmq connection lost: Exception (320)"), std::string::npos) << l;
  EXPECT_EQ(l.find("发布配置错误"), std::string::npos) << l;
  EXPECT_TRUE(proc_.Running());
}

// The broker is away for longer than the link's pause takes to reach its
// ceiling and than a minute (a gate in front of it accepts and closes every
// connection). The relay keeps trying about every 10 s at the most, writes
// the failure once and then one line a minute, and is back within seconds
// of the broker: the setting reaches the exchange within 15 s of the gate
// opening again.
TEST_F(RelayE2E, WithRabbitMQALongOutageEndsWithinSecondsOfTheBrokersReturn) {
  RabbitMQServer& rabbit = RabbitMQServer::Shared();
  ASSERT_TRUE(rabbit.Ready());
  TcpGate gate(rabbit.port());
  gate.Open();
  writeConfig(rabbitBlock(rabbit, "    exchange: amq.topic\n", gate.Port()));
  startRelay(KESTRUNE_FAST_BIN);  // publishes every 300 ms
  {
    TopicSubscriber before(rabbit, "amq.topic", "q.e2e.long.before");
    ASSERT_TRUE(start("ok-1", kStartRequest).status());
    ASSERT_TRUE(before.WaitFor(1)) << log();
  }
  gate.Refuse();
  gate.Cut();
  // The outage itself: long enough for the pause to reach its ceiling (about
  // 26 s) and for the same failure to go on for over a minute and a pause.
  std::this_thread::sleep_for(80s);
  TopicSubscriber after(rabbit, "amq.topic", "q.e2e.long.after");
  gate.Forward();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(after.WaitFor(1, 60s)) << log();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - back;
  EXPECT_LE(took.count(), 15.0) << "the setting came that long after the broker";
  EXPECT_EQ(after.Got()[0], kPublishedSetting);

  // Tries at most a ceiling's pause (10 s, +20 %) apart, and near it by the end.
  auto tries = gate.Refused();
  ASSERT_GE(tries.size(), 8u);
  EXPECT_LE(tries.size(), 16u) << "tries without a growing pause";
  for (size_t i = 1; i < tries.size(); ++i) {
    std::chrono::duration<double> gap = tries[i] - tries[i - 1];
    EXPECT_LE(gap.count(), 12.5) << "pause before try " << i;
    if (i + 3 >= tries.size()) {
      EXPECT_GE(gap.count(), 7.5) << "pause before try " << i;
    }
  }
  // The link's records: the failure when it first appeared, one summary
  // after a minute, the reconnection with how long it was down.
  std::vector<std::string> failed, summaries, reconnected;
  for (const std::string& line : linesOf(log())) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("msg") || !j["msg"].is_string()) continue;
    const std::string msg = j["msg"], level = j.value("level", "");
    if (msg.find("创建AMQP客户端错误") == 0) failed.push_back(level + " " + msg);
    if (msg.find("rabbitmq still not connected: ") == 0) summaries.push_back(level + " " + msg);
    if (msg.find("rabbitmq connected again after ") == 0) reconnected.push_back(level + " " + msg);
  }
  ASSERT_EQ(failed.size(), 1u) << "a failure written again within the minute\n" << log();
  EXPECT_EQ(failed[0].rfind("ERROR ", 0), 0u) << failed[0];
  ASSERT_EQ(summaries.size(), 1u) << log();
  EXPECT_THAT(summaries[0],
              ::testing::MatchesRegex("ERROR rabbitmq still not connected: [0-9]+ "
                                      "tries failed since .* \\(1m[0-9.]+s\\), the last: "
                                      "创建AMQP客户端错误: .*"));
  ASSERT_EQ(reconnected.size(), 1u) << log();
  EXPECT_THAT(reconnected[0], ::testing::MatchesRegex("INFO rabbitmq connected again after "
                                                      "1m[0-9.]+s down \\([0-9]+ tries failed\\)"));
  EXPECT_TRUE(proc_.Running());
}

// The broker's memory alarm: it stops reading from the relay's connection at
// its first publish and tells it why. Every run then fails at once with the
// broker's reason instead of waiting for a reply that cannot come; the block
// is written once and the connection stays; a SIGTERM during the block ends
// the relay within seconds, writing no error.
TEST_F(RelayE2E, WithRabbitMQABlockingBrokerFailsRunsAtOnceAndTheStopIsQuick) {
  RabbitMQServer& rabbit = RabbitMQServer::Shared();
  ASSERT_TRUE(rabbit.Ready());
  // Lifted when the test ends, however it ends: the next tests share the broker.
  testing::MemoryAlarm alarm(rabbit);
  ASSERT_TRUE(alarm.Raised());
  writeConfig(rabbitBlock(rabbit, "    exchange: amq.topic\n"));
  startRelay(KESTRUNE_FAST_BIN);  // publishes every 300 ms
  ASSERT_TRUE(start("ok-1", kStartRequest).status());

  auto records = [&](const std::string& level, const std::string& msg) {
    size_t n = 0;
    for (const std::string& line : linesOf(log())) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("level", "") == level && j.value("msg", "") == msg) ++n;
    }
    return n;
  };
  const std::string failedRun = "发布配置错误: the broker blocked publishing: low on memory";
  EXPECT_TRUE(testing::WaitFor([&] { return records("ERROR", failedRun) >= 1; }, 10s)) << log();
  // More runs, so that a block written once per publish would show.
  EXPECT_TRUE(testing::WaitFor([&] { return records("ERROR", failedRun) >= 3; })) << log();

  const auto stopping = std::chrono::steady_clock::now();
  int status = proc_.Stop(30s);
  const std::chrono::duration<double> stopTook = std::chrono::steady_clock::now() - stopping;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log();
  EXPECT_LE(stopTook.count(), 5.0) << "seconds from SIGTERM to the exit, during the block";

  const std::string out = log();
  EXPECT_NE(out.find("关闭服务: 信号=terminated"), std::string::npos) << out;
  EXPECT_EQ(out.find("request timed out"), std::string::npos) << out;
  EXPECT_EQ(out.find("rabbitmq connection lost"), std::string::npos) << out;
  EXPECT_EQ(records("WARN", "rabbitmq connection blocked: low on memory"), 1u) << out;
  // The failed runs are the only errors: the stop writes none.
  std::vector<std::string> errors;
  for (const std::string& line : linesOf(out)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("level", "") == "ERROR") errors.push_back(j.value("msg", ""));
  }
  EXPECT_THAT(errors, ::testing::Each(failedRun));
}

// With no exchange configured (and the publishing job naming none) every run
// fails; the starts are still answered and each failed run is logged.
TEST_F(RelayE2E, WithRabbitMQButNoExchangeStartsAreAnsweredAndFailedRunsLogged) {
  RabbitMQServer& rabbit = RabbitMQServer::Shared();
  ASSERT_TRUE(rabbit.Ready());
  writeConfig(rabbitBlock(rabbit));
  startRelay(KESTRUNE_FAST_BIN);
  auto r = start("r-1", R"({"setting":{"dataType":"opcda"}})");
  EXPECT_TRUE(r.status());
  EXPECT_EQ(r.info(), "ok");
  auto until = std::chrono::steady_clock::now() + 30s;
  while (countOf(log(), "发布配置错误: context exchange not found") < 2 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  std::string l = log();
  EXPECT_GE(countOf(l, "发布配置错误: context exchange not found"), 2u) << l;
  EXPECT_EQ(l.find(rabbit.Password() + "@"), std::string::npos) << "password leaked";
}

// ---------------------------------------------------------------- the journal

// "<device>:<inode>" of a file, as systemd writes JOURNAL_STREAM.
std::string streamIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "stat failed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Where a run's JOURNAL_STREAM points: the file that is its stdout and
// stderr, another file (a variable inherited by a program that writes
// elsewhere), nowhere, or nothing readable.
enum class Journal { TheLog, AnotherFile, Unset, Malformed };
struct JournalCase {
  const char* name;
  Journal where;
};
constexpr JournalCase kJournalCases[] = {{"journal", Journal::TheLog},
                                         {"another file", Journal::AnotherFile},
                                         {"unset", Journal::Unset},
                                         {"malformed", Journal::Malformed}};

// The run's environment; the log file is made first, so its inode is known.
testing::EnvOverrides journalEnv(Journal where, const std::string& log, const std::string& other) {
  EXPECT_TRUE(testing::WriteFile(log, ""));
  switch (where) {
    case Journal::TheLog:
      return {{"JOURNAL_STREAM", streamIdOf(log)}};
    case Journal::AnotherFile:
      return {{"JOURNAL_STREAM", streamIdOf(other)}};
    case Journal::Unset:
      return {{"JOURNAL_STREAM", std::nullopt}};
    case Journal::Malformed:
      return {{"JOURNAL_STREAM", streamIdOf(log) + "x"}};
  }
  return {};
}

// The level of one of the relay's lines: a JSON record's "level", or the
// word after the date of a line written before the logger is set up (a
// plain line there has none: info). Empty for any other line.
std::string levelOf(const std::string& line) {
  static const std::regex record(R"re(^\{"time":"[^"]*","level":"([A-Z]+)",)re");
  static const std::regex dated(
      R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:(DEBUG|INFO|WARN|ERROR) )?)re");
  std::smatch m;
  if (std::regex_search(line, m, record)) return m[1];
  if (std::regex_search(line, m, dated)) return m[1].matched ? m[1].str() : "INFO";
  return "";
}

std::string priorityOf(const std::string& level) {
  if (level == "ERROR") return "<3>";
  if (level == "WARN") return "<4>";
  if (level == "INFO") return "<6>";
  if (level == "DEBUG") return "<7>";
  return "no level";
}

// "<N>" at the start of a line, or empty.
std::string prefixOf(const std::string& line) {
  static const std::regex prefix(R"(^<\d>)");
  std::smatch m;
  return std::regex_search(line, m, prefix) ? m.str() : std::string();
}

// The output with the prefixes taken off and dates made alike, so that two
// runs can be compared byte for byte.
std::string withoutPrefixesAndDates(const std::string& text) {
  static const std::regex prefix(R"((^|\n)<\d>)");
  static const std::regex date(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
  return std::regex_replace(std::regex_replace(text, prefix, "$1"), date, "DATE");
}

// Start-up failures: the message that ExitStartup writes on stderr before
// exit status 2, after the version line that every start writes first.
TEST_F(RelayE2E, StartUpFailuresCarryTheErrorPriorityOnTheJournalAndNowhereElse) {
  const std::string identity = "instanceId: opcda-e2e\nservice:\n  id: svc-e2e\n  name: opcda\n";
  const std::string store =
      "etcd:\n  endpoints: [\"" + etcd_->Endpoint() + "\"]\n  dialTimeout: 10\n";
  struct {
    std::string name, settings;
    std::vector<std::string> args;
    std::string message;
    size_t minLines;  // of the message
  } failures[] = {
      {"no instance id",
       "service:\n  id: svc-e2e\n  name: opcda\n" + store,
       {},
       "实例id未配置或未传参",
       1},
      {"broken settings file",
       identity + store + "mq: [\n",
       {},
       "读取配置错误: While parsing config: yaml: ",
       1},
      // The parser's message and then the usage, one message of many lines.
      {"unknown option", identity + store, {"--bogus"}, "--bogus", 3},
  };
  for (const auto& f : failures) {
    ASSERT_TRUE(testing::WriteFile(dir_.File("config.yaml"), f.settings));
    std::map<Journal, std::string> outputs;
    for (const JournalCase& jc : kJournalCases) {
      const std::string label = f.name + ", " + jc.name;
      const std::string logPath = dir_.File("startup.log");
      ProgramSpec program;
      program.path = KESTRUNE_BIN;
      program.args = {"--project", "proj-e2e", "--config", dir_.path()};
      program.args.insert(program.args.end(), f.args.begin(), f.args.end());
      program.env = journalEnv(jc.where, logPath, dir_.File("config.yaml"));
      program.logFile = logPath;
      ChildProcess relay;
      ASSERT_TRUE(relay.Start(program)) << label;
      ASSERT_TRUE(relay.WaitExit(60s)) << label;
      const std::string out = readFile(logPath);
      ASSERT_TRUE(WIFEXITED(relay.status()) && WEXITSTATUS(relay.status()) == 2)
          << label << ": " << relay.status() << "\n"
          << out;
      std::vector<std::string> lines = linesOf(out);
      ASSERT_GE(lines.size(), 1 + f.minLines) << label << "\n" << out;
      EXPECT_NE(out.find(f.message), std::string::npos) << label << "\n" << out;
      outputs[jc.where] = out;
      if (jc.where != Journal::TheLog) {
        for (const std::string& l : lines) EXPECT_NE(l.rfind("<", 0), 0u) << label << ": " << l;
        continue;
      }
      EXPECT_EQ(lines[0].rfind("<6>", 0), 0u) << label << ": " << lines[0];
      EXPECT_NE(lines[0].find(" INFO 启动服务: 版本="), std::string::npos)
          << label << ": " << lines[0];
      // Lines written before the logger is set up carry their own level;
      // every line of the message, whatever it holds, is an error.
      size_t errors = 0;
      for (const std::string& l : lines) {
        std::string level = levelOf(l.substr(prefixOf(l).size()));
        EXPECT_EQ(prefixOf(l), level.empty() ? "<3>" : priorityOf(level)) << label << ": " << l;
        if (level.empty()) ++errors;
      }
      EXPECT_GE(errors, f.minLines) << label << "\n" << out;
    }
    // Without the journal the output is what it always was: the journal's
    // lines with their prefixes taken off.
    for (const JournalCase& jc : kJournalCases) {
      if (jc.where == Journal::TheLog) continue;
      EXPECT_EQ(withoutPrefixesAndDates(outputs[jc.where]),
                withoutPrefixesAndDates(outputs[Journal::TheLog]))
          << f.name << ", " << jc.name;
    }
  }
}

// A running relay: every record carries its level's priority on the journal
// (the version line, INFO and DEBUG records, the ERROR records of a failing
// health check) and nothing elsewhere.
TEST_F(RelayE2E, RecordsOfARunningRelayCarryTheirPriorityOnTheJournalAndNowhereElse) {
  writeConfig(mqttBlock());
  for (const JournalCase& jc : kJournalCases) {
    standin_.SetHealthFailure(grpc::Status::OK);
    startRelay(KESTRUNE_BIN,
               journalEnv(jc.where, dir_.File("kestrune.log"), dir_.File("config.yaml")));
    standin_.SetHealthFailure(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down for the test"));
    ASSERT_TRUE(testing::WaitFor(
        [&] { return log().find("健康检查第 1 次错误") != std::string::npos; }, 60s))
        << jc.name << "\n"
        << log();
    int status = proc_.Stop(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << jc.name << ": " << status;
    const std::string out = log();
    std::map<std::string, int> levels;
    for (const std::string& l : linesOf(out)) {
      std::string prefix = prefixOf(l);
      std::string level = levelOf(l.substr(prefix.size()));
      ASSERT_FALSE(level.empty()) << jc.name << ": not the relay's: " << l;
      ++levels[level];
      EXPECT_EQ(prefix, jc.where == Journal::TheLog ? priorityOf(level) : "")
          << jc.name << ": " << l;
    }
    EXPECT_GE(levels["INFO"], 2) << jc.name << "\n" << out;  // the version line and records
    EXPECT_GE(levels["DEBUG"], 1) << jc.name << "\n" << out;
    EXPECT_GE(levels["ERROR"], 1) << jc.name << "\n" << out;
    // The next run starts on a stand-in without this run's streams.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return standin_.OpenStreams(testing::StreamKind::Start) == 0 &&
                 standin_.OpenStreams(testing::StreamKind::Proxy) == 0;
        },
        30s));
  }
}

// An orderly stop is no failure: a healthy relay that has answered a start
// request and published its setting, stopped by SIGTERM, writes no ERROR
// record from its start to its exit, and exits with 0. (The stop closes the
// connection; the streams, the health check and the supervisor's cycle end
// with it.)
TEST_F(RelayE2E, AnOrderlyStopWritesNoErrorRecord) {
  writeConfig(mqttBlock());
  TopicSubscriber sub(*mqtt_);
  // Streams are tested for rarely: a stream test before both were open
  // would be a failure of the running relay, which is not what this test
  // is about.
  startRelay(KESTRUNE_BIN, {{"DATARELAYGRPC.HEALTH.RETRY", "50"}});
  auto ok = start("ok-1", kStartRequest);
  EXPECT_TRUE(ok.status());
  ASSERT_TRUE(sub.WaitFor(1)) << log();

  int status = proc_.Stop(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log();
  const std::string out = log();
  EXPECT_NE(out.find("关闭服务: 信号=terminated"), std::string::npos) << out;
  for (const std::string& l : linesOf(out)) {
    std::string level = levelOf(l);
    EXPECT_FALSE(level.empty()) << "not the relay's: " << l;
    EXPECT_NE(level, "ERROR") << l;
  }
}

// Under systemd's Type=notify the relay reports READY=1 once its start-up
// has succeeded and STOPPING=1 when a stop signal arrives, both from its
// own process (the unit accepts them from its main process only). The
// broker is reached through a gate that holds the relay in its connect:
// while it is held, the settings are read and logged but nothing is
// reported yet.
TEST_F(RelayE2E, ReportsReadyOnceStartUpIsDoneAndStoppingOnSigterm) {
  NotifySocket notify;
  TcpGate gate(mqtt_->port());
  writeConfig(mqttBlock(gate.Port()));
  ProgramSpec program = relayProgram(KESTRUNE_BIN);
  program.env["NOTIFY_SOCKET"] = notify.Path();
  ASSERT_TRUE(proc_.Start(program));

  ASSERT_TRUE(gate.WaitForCaller(60s)) << log();
  EXPECT_NE(log().find("启动配置="), std::string::npos) << log();
  auto early = notify.Next(0ms);
  EXPECT_FALSE(early) << "reported before the message queue was connected: " << early->state;
  gate.Open();
  auto ready = notify.Next(60s);
  ASSERT_TRUE(ready) << "no READY=1\n" << log();
  EXPECT_EQ(ready->state, "READY=1");
  EXPECT_EQ(ready->sender, proc_.pid());
  EXPECT_GT(gate.BytesToCallers(), 0u) << "ready before the broker answered the connect";
  // The relay connection started: its streams open.
  ASSERT_TRUE(standin_.WaitForOpenStreams(1, 1, 60s)) << log();
  auto again = notify.Next(0ms);
  EXPECT_FALSE(again) << "reported again: " << again->state;

  ASSERT_EQ(::kill(proc_.pid(), SIGTERM), 0);
  auto stopping = notify.Next(30s);
  ASSERT_TRUE(stopping) << "no STOPPING=1\n" << log();
  EXPECT_EQ(stopping->state, "STOPPING=1");
  EXPECT_EQ(stopping->sender, proc_.pid());
  ASSERT_TRUE(proc_.WaitExit(30s)) << log();
  ASSERT_TRUE(WIFEXITED(proc_.status())) << proc_.status();
  EXPECT_EQ(WEXITSTATUS(proc_.status()), 0) << log();
  auto after = notify.Next(0ms);
  EXPECT_FALSE(after) << "reported after STOPPING=1: " << after->state;
}

// A start-up that fails ends with status 2 and its message and never
// reports ready, whether it fails at its first step or at its last.
TEST_F(RelayE2E, AFailedStartUpEndsWithStatusTwoAndReportsNothing) {
  struct Case {
    const char* what;
    std::string mqBlock;
    testing::EnvOverrides env;
    const char* message;
  };
  const Case cases[] = {
      {"etcd unreachable (the first step)",
       mqttBlock(),
       {{"ETCD.ENDPOINTS", testing::LoopbackAddress(testing::FreePort())},
        {"ETCD.DIALTIMEOUT", "1"}},
       "读etcd错误"},
      {"a duration without its unit (a bare number counts nanoseconds)",
       mqttBlock(),
       {{"DATARELAYGRPC.HEALTH.REQUESTTIME", "5"}},
       "dataRelayGrpc.health.requestTime不能小于1ms: 读到5ns"},
      {"an unknown message queue type (the last step)", "mq:\n  type: nosuch\n", {},
       "初始化消息队列错误: 未知mq类型"},
  };
  for (const auto& c : cases) {
    NotifySocket notify;
    writeConfig(c.mqBlock);
    ProgramSpec program = relayProgram(KESTRUNE_BIN);
    program.env.insert(c.env.begin(), c.env.end());
    program.env["NOTIFY_SOCKET"] = notify.Path();
    auto r = testing::RunProgram(program, 120s);
    EXPECT_TRUE(r.Exited(2)) << c.what << ": " << r.Describe();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // Whatever it sent before it ended is queued by now.
    auto sent = notify.Next(0ms);
    EXPECT_FALSE(sent) << c.what << ": sent " << sent->state;
  }
}

}  // namespace
}  // namespace kestrune
