#include "sdk/data_relay/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>

#include "logger/internal/handler.h"
#include "testing/etcd_server.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrune::data_relay::config {
namespace {

using namespace std::chrono_literals;
using testing::WriteFile;

// One etcd for the whole binary; every case keeps its documents under a
// prefix of its own.
class SettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new testing::EtcdServer();
    ASSERT_TRUE(etcd_->Start());
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }

  // A settings file with the identity, the store and `extra` (YAML lines).
  // "{{ETCD}}" becomes the store endpoint and "{{PREFIX}}" the case's
  // prefix.
  std::string fileWith(const std::string& extra, bool identity = true) {
    std::string y = identity ? "instanceId: i1\nservice:\n  id: s1\n  name: n1\n" : "";
    y += "etcdConfig: {{PREFIX}}\netcd:\n  endpoints: [\"{{ETCD}}\"]\n  dialTimeout: 5\n" + extra;
    return y;
  }
  std::string expand(std::string s) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"{{ETCD}}", etcd_->Endpoint()},
                            {"{{PREFIX}}", prefix_}}) {
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    }
    return s;
  }
  // Writes the file and the store documents; returns the args for Load.
  std::vector<std::string> prepare(const std::string& name, const std::string& file,
                                   const std::vector<std::pair<std::string, std::string>>& store) {
    prefix_ = "/t/" + name + "/dev.json";
    std::string d = dir_.File(name);
    std::filesystem::create_directories(d);
    if (!file.empty()) {
      EXPECT_TRUE(WriteFile(d + "/config.yaml", expand(file)));
    }
    for (const auto& [suffix, value] : store) {
      EXPECT_TRUE(etcd_->Put(prefix_ + suffix, expand(value)));
    }
    return {"kestrune", "--config", d};
  }
  Error load(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             Config& out) {
    settings::Loader l;
    l.SetEnvLookup([env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    return Load(l, out, args);
  }
  // Runs the assembly (MustLoad) with `args` in a process of its own, as
  // the relay starts: a fresh program, not a fork of this multi-threaded
  // one. With `cpuLimit` the kernel ends it (SIGXCPU) once it has used
  // that much processor time.
  static testing::ChildResult runStartup(const std::vector<std::string>& args,
                                         std::optional<int> cpuLimit = std::nullopt,
                                         testing::Seconds timeout = 60s,
                                         const testing::EnvOverrides& env = {}) {
    std::vector<std::string> argv;
    if (cpuLimit) {
      argv = {"--core=0", Sprintf("--cpu=%d:%d", *cpuLimit, *cpuLimit + 1), "--",
              RELAY_CONFIG_STARTUP};
    }
    argv.insert(argv.end(), args.begin() + 1, args.end());  // args[0] is the program
    return testing::RunProgram(cpuLimit ? "prlimit" : RELAY_CONFIG_STARTUP, argv, env, timeout);
  }

  static testing::EtcdServer* etcd_;
  testing::TempDir dir_{"relay-settings"};
  std::string prefix_;
};
testing::EtcdServer* SettingsTest::etcd_ = nullptr;

// Every source against every other: options, environment, file, defaults,
// option defaults and the store.
TEST_F(SettingsTest, Precedence) {
  struct Row {
    std::string name;
    std::string file;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> store;
    std::function<void(const Config&)> check;
  };
  const std::vector<Row> rows = {
      {"defaults",
       fileWith(""),
       {},
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Project, "default");  // the option's own default
         EXPECT_EQ(c.InstanceID, "i1");
         EXPECT_EQ(c.Log.Level, 4u);
         EXPECT_EQ(c.Log.Format, "json");
         EXPECT_EQ(c.Log.Output, "stdout");
         EXPECT_EQ(Sprintf("%+v", c.DataRelayGrpc),
                   "{Host:data-relay Port:9232 Health:{RequestTime:10s Retry:3} WaitTime:5s "
                   "Timeout:10m0s Limit:100}");
         EXPECT_EQ(c.Etcd.Username, "root");
         EXPECT_EQ(c.Etcd.DialTimeout, 5);
         EXPECT_EQ(c.MQ.Type, "mqtt");
         EXPECT_EQ(c.MQ.Timeout, 60s);
         EXPECT_EQ(c.MQ.MQTT.Port, 1883);
         EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
         EXPECT_EQ(c.MQ.Rabbit.Host, "rabbit");
         EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
         EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
         EXPECT_FALSE(c.Pprof.Enable);
         EXPECT_EQ(c.Log.Syslog.ProjectId, "default");
         EXPECT_EQ(c.Log.Syslog.ServiceName, "default-i1-s1");
       }},
      {"option-env-file",
       fileWith("project: file\nmq:\n  type: mqtt\n"),
       {{"PROJECT", "env"}, {"MQ.TYPE", "kafka"}},
       {"--project=opt"},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Project, "opt");    // option beats the variable
         EXPECT_EQ(c.MQ.Type, "kafka");  // variable beats the file
       }},
      {"env-empty-and-case",
       fileWith("Project: File\nMQ:\n  Type: rabbit\n  KAFKA: {GroupId: g1}\nDataRelayGrpc: {PORT: "
                "'9300'}\n"),
       {{"MQ.TYPE", ""}, {"PROJECT", ""}, {"mq.type", "kafka"}},
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.Project, "File");    // empty variable ignored
         EXPECT_EQ(c.MQ.Type, "rabbit");  // only the upper-case name counts
         EXPECT_EQ(c.MQ.Kafka.GroupID, "g1");
         EXPECT_EQ(c.DataRelayGrpc.Port, 9300);
       }},
      {"lists-and-durations",
       fileWith("dataRelayGrpc:\n  waitTime: 5000000\n  timeout: 1m30s\n  health: {retry: -1}\n"),
       {{"MQ.KAFKA.BROKERS", "a:1,b:2"},
        {"DATARELAYGRPC.HEALTH.REQUESTTIME", "2000000"},
        {"DATARELAYGRPC.LIMIT", "7"}},
       {},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
         EXPECT_EQ(c.DataRelayGrpc.WaitTime, 5ms);  // a bare number counts nanoseconds
         EXPECT_EQ(c.DataRelayGrpc.Health.RequestTime, 2ms);
         EXPECT_EQ(c.DataRelayGrpc.Timeout, 90s);
         EXPECT_EQ(c.DataRelayGrpc.Limit, 7);
         EXPECT_EQ(c.DataRelayGrpc.Health.Retry, -1);  // below 0 keeps its meaning
       }},
      {"store-cannot-override",
       fileWith("mq:\n  kafka:\n    version: \"2.10\"\n"),
       {},
       {"--instanceId", "opt-i"},
       {{"",
         R"({"mq":{"type":"rabbit","kafka":{"brokers":["x:1","y:2","z:3"],"version":"3.0"},"mqtt":{"password":"p"}},)"
         R"("etcd":{"endpoints":["a:1","b:2","c:3"]},"project":"store","instanceId":"store","dataRelayGrpc":{"waitTime":"1s"}})"}},
       [this](const Config& c) {
         EXPECT_EQ(c.MQ.Type, "mqtt");
         EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
         EXPECT_EQ(c.MQ.Kafka.Version, "2.10");
         EXPECT_EQ(c.MQ.MQTT.Password, "");
         EXPECT_EQ(c.Etcd.Endpoints, std::vector<std::string>{etcd_->Endpoint()});
         EXPECT_EQ(c.Project, "default");
         EXPECT_EQ(c.InstanceID, "opt-i");
         EXPECT_EQ(c.DataRelayGrpc.WaitTime, 5s);
       }},
      {"store-only-settings",
       fileWith("", false),
       {{"SERVICE.ID", "env-s"}, {"INSTANCEID", "env-i"}, {"PPROF.HOST", "env-h"}},
       {},
       {{"",
         R"({"service":{"id":"store-s","name":"store-n"},"pprof":{"enable":"true","port":"6060"},)"
         R"("mq":{"kafka":{"groupId":"g","partition":2,"autoCommit":false}},)"
         R"("app":{"api":{"type":"project","ak":"A","timeout":30,"metadata":{"Env":"dev"},"services":{"core":{"metadata":{"z":"1"}}}}}})"}},
       [](const Config& c) {
         EXPECT_EQ(c.InstanceID, "env-i");
         EXPECT_EQ(c.Service.ID, "env-s");  // the variable beats the store
         EXPECT_EQ(c.Service.Name, "store-n");
         EXPECT_TRUE(c.Pprof.Enable);
         EXPECT_EQ(c.Pprof.Port, "6060");
         EXPECT_EQ(c.Pprof.Host, "");  // no source names it: its variable is not read
         EXPECT_EQ(c.MQ.Kafka.GroupID, "g");
         EXPECT_EQ(c.MQ.Kafka.Partition, 2);
         EXPECT_EQ(c.MQ.Kafka.AutoCommit, false);
         EXPECT_EQ(c.App.API.Type, "project");
         EXPECT_EQ(c.App.API.AK, "A");
         EXPECT_EQ(c.App.API.Timeout, 30u);
         EXPECT_EQ(c.App.API.Metadata, (std::map<std::string, std::string>{{"env", "dev"}}));
         EXPECT_EQ(c.App.API.Services.at("core").Metadata.at("z"), "1");
       }},
      {"two-documents-placeholders",
       fileWith("pprof:\n  host: file-h\n"),
       {},
       {},
       {{"",
         R"({"service":{"name":"from-json"},"app":{"api":{"projectId":"P","gateway":"g-json"}}})"},
        {".yaml",
         "service:\n  name: from-yaml\napp:\n  api:\n    etcdConfig: "
         "\"${app.api.projectId}/${missing:dflt}/${none}\"\n"
         "    gateway: \"${pprof.host:x}\"\n"}},
       [](const Config& c) {
         EXPECT_EQ(c.Service.Name, "n1");  // the file names it
         EXPECT_EQ(c.App.API.ProjectId, "P");
         EXPECT_EQ(c.App.API.EtcdConfig, "P/dflt/");
         // Placeholders see the store documents only, not the file.
         EXPECT_EQ(c.App.API.Gateway, "x");
       }},
      {"longer-key-wins",
       fileWith("", false) + "instanceId: i\n",
       {},
       {},
       {{"", R"({"service":{"id":"a","name":"json"}})"}, {".yaml", "service:\n  name: yaml\n"}},
       [](const Config& c) {
         EXPECT_EQ(c.Service.ID, "a");
         EXPECT_EQ(c.Service.Name, "yaml");
       }},
      {"no-store-key",
       fileWith(""),
       {},
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.Service.Name, "n1"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = prepare(r.name, r.file, r.store);
    args.insert(args.end(), r.args.begin(), r.args.end());
    Config c;
    Error e = load(args, r.env, c);
    ASSERT_FALSE(e) << e.Text();
    r.check(c);
  }
}

TEST_F(SettingsTest, StoreWithAuthAndADeadEndpoint) {
  testing::EtcdServer secured;
  ASSERT_TRUE(secured.Start());
  ASSERT_TRUE(secured.Put("/t/auth/dev.json", R"({"service":{"name":"secured"}})"));
  ASSERT_TRUE(secured.EnableAuth("relay", "relay-pass"));
  int dead = testing::FreePort();
  std::string d = dir_.File("auth");
  std::filesystem::create_directories(d);
  ASSERT_TRUE(WriteFile(d + "/config.yaml",
                        "instanceId: i\nservice: {id: s}\netcdConfig: /t/auth/dev.json\n"
                        "etcd:\n  dialTimeout: 10\n  username: relay\n"));
  Config c;
  Error e = load({"kestrune", "--config=" + d},
                 {{"ETCD.ENDPOINTS", testing::LoopbackAddress(dead) + "," + secured.Endpoint()},
                  {"ETCD.PASSWORD", "relay-pass"}},
                 c);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(c.Service.Name, "secured");
  EXPECT_EQ(c.Etcd.Endpoints.size(), 2u);
  EXPECT_EQ(c.Etcd.Password, "relay-pass");

  // A wrong password is refused, and the error does not repeat it.
  Config refused;
  e = load({"kestrune", "--config=" + d},
           {{"ETCD.ENDPOINTS", secured.Endpoint()}, {"ETCD.PASSWORD", "wrong-pass"}}, refused);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("读etcd错误,读配置,etcd连接创建错误: 创建etcd客户端错误: ", 0), 0u)
      << e.Text();
  EXPECT_EQ(e.Text().find("wrong-pass"), std::string::npos) << e.Text();
}

// Every failure of the assembly ends the process with status 2 and its
// message on stderr.
TEST_F(SettingsTest, StartupFailuresEndTheProcess) {
  struct Row {
    std::string name;
    std::string file;  // empty: no settings file
    std::vector<std::pair<std::string, std::string>> store;
    std::vector<std::string> extraArgs;
    std::string want;  // whole stderr, or its start when `prefixOnly`
    bool prefixOnly = false;
  };
  std::string base = fileWith("");
  const std::vector<Row> rows = {
      {"bad-option",
       base,
       {},
       {"--bogus"},
       "The following argument was not expected: --bogus\n",
       true},
      {"help", base, {}, {"--help"}, "", true},
      {"no-file",
       "",
       {},
       {},
       "读取配置错误: Config File \"config\" Not Found in \"[" + dir_.File("no-file") + "]\"\n"},
      {"bad-yaml", base + "mq: [\n", {}, {}, "读取配置错误: While parsing config: yaml: ", true},
      {"bad-port",
       base + "dataRelayGrpc:\n  port: abc\n",
       {},
       {},
       "配置解析错误: 1 error(s) decoding:\n\n* cannot parse 'datarelaygrpc.port' as int: parsing "
       "\"abc\": invalid syntax\n"},
      {"no-endpoints",
       "instanceId: i1\nservice: {id: s1, name: n1}\netcd: {endpoints: []}\n",
       {},
       {},
       "读etcd错误,etcd连接为空\n"},
      {"unreachable",
       "instanceId: i\netcd:\n  endpoints: [\"127.0.0.1:1\"]\n  dialTimeout: 1\n",
       {},
       {},
       "读etcd错误,读配置,etcd连接创建错误: 创建etcd客户端错误: ",
       true},
      {"empty-prefix",
       "instanceId: i1\nservice: {id: s1, name: n1}\netcdConfig: \"\"\n"
       "etcd:\n  endpoints: [\"{{ETCD}}\"]\n",
       {},
       {},
       "读etcd错误,读etcd配置错误: path invalid\n"},
      {"unknown-format",
       base,
       {{"", "{}"}, {".toml", "a = 1"}},
       {},
       "读etcd错误,load etcd配置错误: unsupported key: /t/unknown-format/dev.json.toml format: "
       "toml\n"},
      {"store-bad-value",
       base,
       {{"", R"({"pprof":{"enable":"maybe"}})"}},
       {},
       "读etcd错误,settings解析etcd配置到结构体错误: 1 error(s) decoding:\n\n"
       "* cannot parse 'pprof.enable' as bool: parsing \"maybe\": invalid syntax\n"},
      {"empty-project", base + "project: \"\"\n", {}, {}, "项目id未配置或未传参\n"},
      {"no-instance",
       fileWith("", false) + "service: {id: s, name: n}\n",
       {{"", R"({"instanceId":"store"})"}},
       {},
       "实例id未配置或未传参\n"},
      {"no-service-name",
       fileWith("", false) + "instanceId: i\nservice: {id: s}\n",
       {},
       {},
       "服务id和name不能为空\n"},
      // The identity must be UTF-8: a stray byte, a cut sequence, an encoded
      // UTF-16 surrogate, an overlong form.
      {"project-not-utf8", base, {}, {"--project=p\xff"}, "project不是有效的UTF-8文本\n"},
      {"instance-not-utf8",
       fileWith("", false) + "instanceId: \"i\xe6\xb5\"\nservice: {id: s, name: n}\n",
       {},
       {},
       "instanceId不是有效的UTF-8文本\n"},
      {"service-id-not-utf8",
       fileWith("", false) + "instanceId: i\nservice: {id: \"s\xed\xa0\x80\", name: n}\n",
       {},
       {},
       "service.id不是有效的UTF-8文本\n"},
      {"service-name-not-utf8",
       fileWith("", false) + "instanceId: i\nservice: {id: s, name: \"\xc0\xaf\"}\n",
       {},
       {},
       "service.name不是有效的UTF-8文本\n"},
      {"wait-time-zero",
       base + "dataRelayGrpc:\n  waitTime: 0s\n",
       {},
       {},
       "dataRelayGrpc.waitTime必须大于0: 0s\n"},
      {"request-time-negative",
       base + "dataRelayGrpc:\n  health:\n    requestTime: -1s\n",
       {},
       {},
       "dataRelayGrpc.health.requestTime必须大于0: -1s\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = prepare(r.name, r.file, r.store);
    args.insert(args.end(), r.extraArgs.begin(), r.extraArgs.end());
    testing::ChildResult res = runStartup(args);
    ASSERT_TRUE(res.Exited(2)) << res.Describe();
    std::string msg = res.err;
    if (r.name == "bad-option" || r.name == "help") {
      // The parser's message and the usage with the options' descriptions.
      EXPECT_NE(msg.find("--project"), std::string::npos) << msg;
      EXPECT_NE(msg.find("项目id"), std::string::npos) << msg;
      EXPECT_NE(msg.find("服务id"), std::string::npos) << msg;
      EXPECT_NE(msg.find("配置文件"), std::string::npos) << msg;
    } else {
      // The settings directory line comes first, a plain dated line.
      size_t nl = msg.find('\n');
      ASSERT_NE(nl, std::string::npos) << msg;
      EXPECT_NE(msg.substr(0, nl).find("配置文件路径 " + dir_.File(r.name)), std::string::npos)
          << msg;
      msg = msg.substr(nl + 1);
    }
    if (r.prefixOnly) {
      EXPECT_EQ(msg.substr(0, r.want.size()), r.want) << msg;
    } else {
      EXPECT_EQ(msg, r.want);
    }
  }
}

// A duration too small to work ends start-up as one of zero or less does:
// status 2 and a message naming the key, the value read and asking for a
// unit. A bare number counts nanoseconds, so "waitTime: 5", meant as five
// seconds, is 5 ns. Values that work still start, down to the bound of
// 1 ms, and an autoSyncInterval of zero or less still means off.
TEST_F(SettingsTest, DurationsTooSmallToWorkEndStartUp) {
  const std::string unit = ", 不带单位的数字按纳秒计, 请写明单位, 如\"5s\"\n";
  struct Row {
    std::string name;
    std::string extra;  // YAML lines after the etcd group's last one
    testing::EnvOverrides env;
    std::string want;  // the message line; empty: start-up succeeds
  };
  const std::vector<Row> rows = {
      {"wait-time-bare",
       "dataRelayGrpc:\n  waitTime: 5\n",
       {},
       "dataRelayGrpc.waitTime不能小于1ms: 读到5ns" + unit},
      {"request-time-bare",
       "dataRelayGrpc:\n  health: {requestTime: 5}\n",
       {},
       "dataRelayGrpc.health.requestTime不能小于1ms: 读到5ns" + unit},
      {"auto-sync-bare",
       "  autoSyncInterval: 5\n",
       {},
       "etcd.autoSyncInterval不能小于1ms: 读到5ns" + unit},
      {"wait-time-bare-from-the-environment",
       "",
       {{"DATARELAYGRPC.WAITTIME", "5"}},
       "dataRelayGrpc.waitTime不能小于1ms: 读到5ns" + unit},
      {"bare-milliseconds",
       "dataRelayGrpc:\n  health: {requestTime: 999999}\n",
       {},
       "dataRelayGrpc.health.requestTime不能小于1ms: 读到999.999µs" + unit},
      // Values that work. The request time limit is not consulted by this
      // relay service, so even a bare number or zero works.
      {"timeout-bare-still-works", "dataRelayGrpc:\n  timeout: 600\n", {}, ""},
      {"timeout-zero-still-works", "", {{"DATARELAYGRPC.TIMEOUT", "0s"}}, ""},
      {"units",
       "  autoSyncInterval: 1ms\ndataRelayGrpc:\n  waitTime: 5s\n  timeout: 1ms\n"
       "  health: {requestTime: 50ms}\n",
       {},
       ""},
      {"bare-nanoseconds-at-the-bound",
       "dataRelayGrpc:\n  waitTime: 1000000\n",
       {{"DATARELAYGRPC.TIMEOUT", "1000000"}},
       ""},
      {"auto-sync-off", "  autoSyncInterval: 0\n", {}, ""},
      {"auto-sync-below-zero-is-off", "  autoSyncInterval: -5s\n", {}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::ChildResult res =
        runStartup(prepare(r.name, fileWith(r.extra), {}), std::nullopt, 60s, r.env);
    if (r.want.empty()) {
      EXPECT_TRUE(res.Exited(0)) << res.Describe();
      continue;
    }
    EXPECT_TRUE(res.Exited(2)) << res.Describe();
    size_t nl = res.err.find('\n');  // after the settings directory's line
    ASSERT_NE(nl, std::string::npos) << res.err;
    EXPECT_EQ(res.err.substr(nl + 1), r.want);
  }
}

// The settings file is read only when it is a regular file of at most
// 16 MiB whose YAML does not multiply through aliases or repeat a key; any
// other ends start-up at once.
TEST_F(SettingsTest, SettingsFileThatCannotBeReadSafelyEndsStartUpAtOnce) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; i++) {
    bomb += Sprintf("a%d: &a%d [", i, i);
    for (int j = 0; j < 10; j++) bomb += Sprintf("%s*a%d", j ? ", " : "", i - 1);
    bomb += "]\n";
  }
  struct Row {
    std::string name;
    std::function<void(const std::string& file)> make;
    std::string want;  // the start of the message line
  };
  const std::vector<Row> rows = {
      {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "读取配置错误: open {{FILE}}: not a regular file\n"},
      {"link-to-dev-zero",
       [](const std::string& f) { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); },
       "读取配置错误: open {{FILE}}: not a regular file\n"},
      {"too-large",
       [this](const std::string& f) {
         ASSERT_TRUE(WriteFile(f, expand(fileWith(""))));
         ASSERT_EQ(::truncate(f.c_str(), (16 << 20) + 1), 0);
       },
       "读取配置错误: read {{FILE}}: larger than the 16 MiB a settings file may hold\n"},
      {"alias-bomb", [&](const std::string& f) { ASSERT_TRUE(WriteFile(f, bomb)); },
       "读取配置错误: While parsing config: yaml: document contains excessive aliasing at line "},
      {"duplicate-key",
       [this](const std::string& f) {
         ASSERT_TRUE(WriteFile(f, expand(fileWith("") + "instanceId: again\n")));
       },
       "读取配置错误: While parsing config: yaml: line 9: mapping key \"instanceId\" already "
       "defined at line 1\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = prepare(r.name, "", {});
    std::string file = dir_.File(r.name) + "/config.yaml";
    r.make(file);
    // What must end at once is the work: a file that expands or never
    // ends takes many seconds of processor time (and gigabytes), while the
    // program's start and the refusal take a few tenths of a second. So
    // the bound is processor time, which the machine's load does not
    // stretch as it does the time on the clock. The clock's limit only
    // catches a read that blocks (a FIFO without a writer); it is generous
    // so that a loaded machine cannot reach it.
    testing::ChildResult res = runStartup(args, RELAY_CONFIG_CPU_SECONDS, 20s);
    ASSERT_TRUE(res.Exited(2)) << res.Describe();
    std::string want = r.want;
    if (size_t at = want.find("{{FILE}}"); at != std::string::npos) want.replace(at, 8, file);
    size_t nl = res.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << res.err;
    EXPECT_EQ(res.err.substr(nl + 1, want.size()), want) << res.err;
  }
}

TEST_F(SettingsTest, LoggedSettingsHoldNoSecret) {
  std::vector<std::string> args = prepare(
      "secrets",
      fileWith("mq:\n  rabbit: {password: rabbit-secret}\n  mqtt: {password: mqtt-secret}\n"),
      {{"", R"({"app":{"api":{"ak":"access-secret","sk":"secret-secret"}}})"}});
  Config c;
  Error e = load(args, {}, c);
  ASSERT_FALSE(e) << e.Text();
  c.Etcd.Password = "etcd-secret";
  ASSERT_EQ(c.MQ.Rabbit.Password, "rabbit-secret");
  ASSERT_EQ(c.App.API.SK, "secret-secret");
  testing::ChildResult res = testing::RunChild([&] {
    if (logger::InitLogger(c.Log)) std::abort();
    LogSettings(c);
  });
  ASSERT_TRUE(res.Exited(0)) << res.Describe();
  EXPECT_NE(res.out.find("启动配置={Log:{Level:4 Format:json Output:stdout"), std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("Project:default Service:{ID:s1 Name:n1}"), std::string::npos) << res.out;
  for (const char* secret :
       {"rabbit-secret", "mqtt-secret", "etcd-secret", "access-secret", "secret-secret"}) {
    EXPECT_EQ(res.out.find(secret), std::string::npos) << secret << " in " << res.out;
  }
  EXPECT_NE(res.out.find("******"), std::string::npos);
}

// The record start-up logs, with a value in every setting: the whole line,
// byte for byte, as operators and their log tooling know it. Secrets show
// masked; the rest as given.
TEST(StartupRecord, EverySettingByteForByte) {
  Config c;
  c.Log = {5, "text", "file", "/var/log/kestrune/relay.log", 7, 24, 100, 3, {"p1-i1-s1", "p1"}};
  c.InstanceID = "i1";
  c.Project = "p1";
  c.Service = {"s1", "relay one"};
  c.DataRelayGrpc = {"relay.local", 9300, {1500ms, 4}, 2s, 90s, 64};
  c.Pprof = {true, "0.0.0.0", "6061"};
  c.EtcdConfig = "/vantrel/config/test.json";
  c.Etcd = {{"etcd-a:2379", "http://etcd-b:2379"}, 12, "relay", "etcd-secret", 5min};
  c.App.API.Gateway = "gw:8080";
  c.App.API.EtcdConfig = "/api/config.json";
  c.App.API.Metadata = {{"env", "dev"}, {"zone", "a"}};
  c.App.API.Services = {{"core", {{{"tier", "gold"}}}}, {"spm", {}}};
  c.App.API.Type = "project";
  c.App.API.ProjectId = "P9";
  c.App.API.AK = "access-secret";
  c.App.API.SK = "secret-secret";
  c.App.API.Timeout = 30;
  c.App.API.Limit = 8;
  c.App.API.Debug = true;
  c.MQ.Type = "rabbit";
  c.MQ.Timeout = 45s;
  c.MQ.MQTT = {"mqtt.local", 1884, "mq-user", "mqtt-secret", 30, 10, 5};
  c.MQ.Rabbit = {"rabbit.local", 5673, "rb-user", "rabbit-secret", "/relay", "ex1", "q1"};
  c.MQ.Kafka = {{"k1:9092", "k2:9092"}, "2.8.1", "g1", "c1", 5, "CRC32Balancer", 3, false};
  testing::ChildResult res = testing::RunChild([&] {
    setenv("TZ", "CST-8", 1);
    tzset();
    logger::internal::setClockForTest(
        [] { return logger::internal::TimePoint(std::chrono::seconds(1709597350)); });
    logger::Config out;
    out.Level = logger::InfoLevel;
    out.Format = "json";
    out.Output = "stdout";
    if (logger::InitLogger(out)) std::abort();
    LogSettings(c);
  });
  ASSERT_TRUE(res.Exited(0)) << res.Describe();
  EXPECT_EQ(res.out,
            R"({"time":"2024-03-05T08:09:10+08:00","level":"INFO","msg":"启动配置={)"
            "Log:{Level:5 Format:text Output:file OutputFile:/var/log/kestrune/relay.log MaxAge:7 "
            "RotationTime:24 RotationSize:100 RotationCount:3 "
            "Syslog:{ServiceName:p1-i1-s1 ProjectId:p1}} "
            "InstanceID:i1 Project:p1 Service:{ID:s1 Name:relay one} "
            "DataRelayGrpc:{Host:relay.local Port:9300 Health:{RequestTime:1.5s Retry:4} "
            "WaitTime:2s Timeout:1m30s Limit:64} "
            "Pprof:{Enable:true Host:0.0.0.0 Port:6061} EtcdConfig:/vantrel/config/test.json "
            "Etcd:{Endpoints:[etcd-a:2379 http://etcd-b:2379] DialTimeout:12 Username:relay "
            "Password:****** AutoSyncInterval:5m0s} "
            "App:{API:{Gateway:gw:8080 EtcdConfig:/api/config.json Metadata:map[env:dev zone:a] "
            "Services:map[core:{Metadata:map[tier:gold]} spm:{Metadata:map[]}] Type:project "
            "ProjectId:P9 AK:****** SK:****** Timeout:30 Limit:8 Debug:true}} "
            "MQ:{Type:rabbit Timeout:45s "
            "MQTT:{Host:mqtt.local Port:1884 Username:mq-user Password:****** KeepAlive:30 "
            "ConnectTimeout:10 ProtocolVersion:5} "
            "Rabbit:{Host:rabbit.local Port:5673 Username:rb-user Password:****** VHost:/relay "
            "Exchange:ex1 Queue:q1} "
            "Kafka:{Brokers:[k1:9092 k2:9092] Version:2.8.1 GroupID:g1 ClientID:c1 "
            "MaxOpenRequests:5 Balancer:CRC32Balancer Partition:3 AutoCommit:false}}}\"}\n");
}

}  // namespace
}  // namespace kestrune::data_relay::config
