#include "sdk/data_relay/config/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "errors/errors.h"
#include "json/print.h"
#include "logger/journal.h"
#include "sdk/etcd/scan.h"

namespace kestrune::data_relay::config {

Config Cfg;

namespace {

using settings::Value;

std::mutex argsMu;
std::optional<std::vector<std::string>> processArgs;

// The built-in defaults, in the order operators find them documented. The
// passwords are registered empty so that they count among the settings
// with a default, which the store cannot set.
void registerDefaults(settings::Loader& l) {
  l.SetDefault("log.level", Value::Integer(4));
  l.SetDefault("log.format", Value::Text("json"));
  l.SetDefault("log.output", Value::Text("stdout"));
  l.SetDefault("dataRelayGrpc.host", Value::Text("data-relay"));
  l.SetDefault("dataRelayGrpc.port", Value::Integer(9232));
  l.SetDefault("dataRelayGrpc.health.requestTime", Value::Text("10s"));
  l.SetDefault("dataRelayGrpc.health.retry", Value::Integer(3));
  l.SetDefault("dataRelayGrpc.waitTime", Value::Text("5s"));
  l.SetDefault("dataRelayGrpc.timeout", Value::Text("600s"));
  l.SetDefault("dataRelayGrpc.limit", Value::Integer(100));
  l.SetDefault("etcdConfig", Value::Text("/vantrel/config/dev.json"));
  l.SetDefault("etcd.endpoints", Value::MakeList({Value::Text("etcd:2379")}));
  l.SetDefault("etcd.username", Value::Text("root"));
  l.SetDefault("etcd.password", Value::Text(""));
  l.SetDefault("etcd.dialTimeout", Value::Integer(60));
  l.SetDefault("mq.type", Value::Text("mqtt"));
  l.SetDefault("mq.timeout", Value::Text("60s"));
  l.SetDefault("mq.mqtt.host", Value::Text("mqtt"));
  l.SetDefault("mq.mqtt.port", Value::Integer(1883));
  l.SetDefault("mq.mqtt.username", Value::Text("admin"));
  l.SetDefault("mq.mqtt.password", Value::Text(""));
  l.SetDefault("mq.mqtt.keepAlive", Value::Integer(60));
  l.SetDefault("mq.mqtt.connectTimeout", Value::Integer(20));
  l.SetDefault("mq.mqtt.protocolVersion", Value::Integer(4));
  l.SetDefault("mq.rabbit.host", Value::Text("rabbit"));
  l.SetDefault("mq.rabbit.port", Value::Integer(5672));
  l.SetDefault("mq.rabbit.username", Value::Text("admin"));
  l.SetDefault("mq.rabbit.password", Value::Text(""));
  l.SetDefault("mq.kafka.brokers", Value::MakeList({Value::Text("kafka:9092")}));
}

bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The smallest value of each duration setting that can work, and whether
// zero or less switches the setting off. A bare number counts nanoseconds,
// so "waitTime: 5", meant as five seconds, is 5 ns. The bound is 1 ms for
// each: every bare number below 1,000,000 is below it, whatever unit its
// writer had in mind, and a call of the relay takes about that long (given
// "waitTime: 5", a relay made some 1,000 health calls a second), so below
// it a pause no longer paces the calls and a time limit ends them first:
//   waitTime paces the redials, the stream openings and the health checks:
//     the supervisor would spin;
//   health.requestTime bounds one health call, connecting included: every
//     health call would fail and the connection be redialled for ever;
//   etcd.autoSyncInterval (zero or less: off) paces the store client's
//     refresh of its endpoint list, a member-list call each: the refreshes
//     would run back to back.
// dataRelayGrpc.timeout only bounds the dial (which does not wait) and the
// context of each request, which this relay service does not consult: any
// value works, so none is refused. mq.timeout is read by nothing and needs
// no bound either; the other time settings
// (etcd.dialTimeout, App.API.timeout, log.maxAge, the MQTT ones) are whole
// numbers of seconds or days, not durations.
struct DurationBound {
  const char* key;
  Duration value;
  Duration least;
  bool offAtZeroOrLess;
};

// Settings that decode but cannot work. The identity travels in protobuf
// text fields, which must be UTF-8: otherwise every health call fails and
// the connection is redialled for ever. A duration below its bound (see
// DurationBound) would make a loop spin or every call fail.
Error checkSettings(const Config& c) {
  const std::pair<const char*, const std::string*> identity[] = {
      {"project", &c.Project},
      {"instanceId", &c.InstanceID},
      {"service.id", &c.Service.ID},
      {"service.name", &c.Service.Name},
  };
  for (const auto& [key, value] : identity) {
    if (!validUTF8(*value)) return errors::New(Sprintf("%s不是有效的UTF-8文本", key));
  }
  constexpr Duration ms = std::chrono::milliseconds(1);
  const DurationBound durations[] = {
      {"dataRelayGrpc.waitTime", c.DataRelayGrpc.WaitTime, ms, false},
      {"dataRelayGrpc.health.requestTime", c.DataRelayGrpc.Health.RequestTime, ms, false},
      {"etcd.autoSyncInterval", c.Etcd.AutoSyncInterval, ms, true},
  };
  for (const auto& b : durations) {
    if (b.value <= Duration::zero()) {
      if (b.offAtZeroOrLess) continue;
      return errors::New(Sprintf("%s必须大于0: %v", b.key, PrintedDuration{b.value}));
    }
    if (b.value < b.least) {
      return errors::New(
          Sprintf("%s不能小于%v: 读到%v, 不带单位的数字按纳秒计, 请写明单位, 如\"5s\"", b.key,
                  PrintedDuration{b.least}, PrintedDuration{b.value}));
    }
  }
  return {};
}

}  // namespace

Error Init(settings::Loader& l, Config& cfg, const std::vector<std::string>& args) {
  // 1. Command-line options.
  l.AddOption("project", "default", "项目id");
  l.AddOption("instanceId", "", "服务id");
  l.AddOption("config", "./etc/", "配置文件");
  if (Error e = l.ParseOptions(args)) return e;
  // 2. Built-in defaults.
  registerDefaults(l);
  // 3. The settings file's name; the file is YAML whatever its extension.
  l.SetConfigName("config");
  std::string dir = l.OptionValue("config");
  logger::PlainPrintln("配置文件路径 " + dir);
  // 4. The settings file.
  l.AddConfigPath(dir);
  if (Error e = l.ReadInConfig()) return errors::Errorf("读取配置错误: %w", e);
  // 5. First decode.
  if (Error e = l.Decode(cfg)) return errors::Errorf("配置解析错误: %w", e);
  return {};
}

Error Load(settings::Loader& l, Config& cfg, const std::vector<std::string>& args) {
  Config work = cfg;
  if (Error e = Init(l, work, args)) return e;
  // 6. The store documents, merged into the file layer and decoded.
  etcd::Config store = work.Etcd;
  if (Error e = etcd::ScanEtcd(l, work.EtcdConfig, work, store))
    return errors::Errorf("读etcd错误,%w", e);
  // 7. The file read again: the store's documents leave the loader, so the
  // final decode cannot take them for a setting the other sources name.
  if (Error e = l.ReadInConfig()) return errors::Errorf("读取配置错误,%w", e);
  // 8. Final decode.
  if (Error e = l.Decode(work)) return errors::Errorf("配置解析错误,%w", e);
  // 9. Required settings and the logger's syslog fields.
  if (work.Project.empty()) return errors::New("项目id未配置或未传参");
  if (work.InstanceID.empty()) return errors::New("实例id未配置或未传参");
  if (work.Service.ID.empty() || work.Service.Name.empty())
    return errors::New("服务id和name不能为空");
  if (Error e = checkSettings(work)) return e;
  work.Log.Syslog.ProjectId = work.Project;
  work.Log.Syslog.ServiceName = Sprintf("%s-%s-%s", work.Project, work.InstanceID, work.Service.ID);
  cfg = std::move(work);
  return {};
}

void ExitStartup(const Error& err) {
  std::string text = err.Text();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Under systemd every line of the message is an error in the journal.
  if (logger::IsJournalStream(2)) {
    std::string marked;
    logger::AppendPrefixedLines(marked, logger::JournalPrefix(logger::Level::Error), text);
    text.swap(marked);
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  // Like Go's os.Exit: no static destructors, which could meet threads that
  // gRPC or the logger still run.
  std::fflush(nullptr);
  _exit(2);
}

void SetProcessArgs(std::vector<std::string> args) {
  std::lock_guard<std::mutex> g(argsMu);
  processArgs = std::move(args);
}

std::vector<std::string> ProcessArgs() {
  {
    std::lock_guard<std::mutex> g(argsMu);
    if (processArgs) return *processArgs;
  }
  // The kernel keeps the command line NUL-separated.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void Init() {
  if (Error e = Init(settings::Global(), Cfg, ProcessArgs())) ExitStartup(e);
}

void MustLoad(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  SetProcessArgs(args);
  if (Error e = Load(settings::Global(), Cfg, args)) ExitStartup(e);
}

void LogSettings(const Config& cfg) { logger::Infof("启动配置=%+v", cfg); }

void goFormat(std::string& out, const Service& s, bool plus) { json::PrintRecord(out, s, plus); }
void goFormat(std::string& out, const Pprof& p, bool plus) { json::PrintRecord(out, p, plus); }
void goFormat(std::string& out, const App& a, bool plus) { json::PrintRecord(out, a, plus); }
void goFormat(std::string& out, const Config& c, bool plus) { json::PrintRecord(out, c, plus); }

}  // namespace kestrune::data_relay::config
