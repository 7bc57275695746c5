// The relay settings: one process-wide record, `Cfg`, filled at start-up
// from command-line options, built-in defaults, environment variables, the
// YAML settings file and the JSON documents of the etcd configuration store,
// then only read.
//
//   // NewApp, first thing:
//   config::MustLoad(argc, argv);        // steps 1-9; exit 2 on failure
//   logger::InitLogger(config::Cfg.Log);
//   config::LogSettings(config::Cfg);    // "启动配置=%+v", secrets masked
//
//   // anywhere afterwards:
//   const auto& c = config::Cfg.DataRelayGrpc;
//
// Precedence of a setting that a built-in default, a command-line option or
// the settings file names: option given on the command line, then the
// environment variable named by its dotted key in upper case ("MQ.TYPE"),
// when not empty, then the file, then the default, then the option's own
// default; the store cannot set it. A setting only the store documents name:
// the environment variable, then the store.
//
// Each record's field list (KESTRUNE_JSON) names its settings: the loader
// finds a field under its key, compared without regard to case, so
// "log.outputFile" finds OutputFile; the same list prints the record.
#pragma once

#include <string>
#include <vector>

#include "apiclient/config/config.h"
#include "base/error.h"
#include "json/json.h"
#include "logger/config_record.h"
#include "logger/logger.h"
#include "sdk/conn/mq/config.h"
#include "sdk/data_relay/config.h"
#include "sdk/etcd/config.h"
#include "sdk/settings/loader.h"

namespace kestrune::data_relay::config {

// Identity of the relay service this instance runs ("service").
struct Service {
  std::string ID;
  std::string Name;
};
KESTRUNE_JSON(Service, (ID, "id"), (Name, "name"))

// Optional profiling HTTP server ("pprof").
struct Pprof {
  bool Enable = false;
  std::string Host;
  std::string Port;
};
KESTRUNE_JSON(Pprof, (Enable, "enable"), (Host, "host"), (Port, "port"))

// The platform client's settings ("App").
struct App {
  kestrune::config::Config API;  // decoded under the platform client's JSON keys
};
KESTRUNE_JSON(App, (API, "api"))

struct Config {
  logger::Config Log;
  std::string InstanceID;  // required
  std::string Project;     // required
  struct Service Service;  // ID and Name required
  data_relay::Config DataRelayGrpc;
  struct Pprof Pprof;
  std::string EtcdConfig;  // store key prefix of these settings
  etcd::Config Etcd;
  struct App App;
  mq::Config MQ;
};
KESTRUNE_JSON(Config, (Log, "log"), (InstanceID, "instanceId"), (Project, "project"),
              (Service, "service"), (DataRelayGrpc, "dataRelayGrpc"), (Pprof, "pprof"),
              (EtcdConfig, "etcdConfig"), (Etcd, "etcd"), (App, "app"), (MQ, "mq"))

// The process-wide record: zero-valued until the assembly fills it.
extern Config Cfg;

// Steps 1 to 5 into `cfg` through `loader`: options parsed from `args`
// (args[0] is the program), defaults, the settings file, first decode.
[[nodiscard]] Error Init(settings::Loader& loader, Config& cfg,
                         const std::vector<std::string>& args);

// The whole assembly, steps 1 to 9: Init, the store documents (ScanEtcd),
// the second read of the file, the final decode, the required settings and
// the syslog fields of `Log`. On error `cfg` is left as it was; the text is
// what start-up prints before exiting with status 2. The loader's
// environment is whatever it was given (SetEnvLookup; the process's by
// default).
[[nodiscard]] Error Load(settings::Loader& loader, Config& cfg,
                         const std::vector<std::string>& args);

// Init() of the process: steps 1 to 5 on settings::Global() and Cfg with the
// process's arguments (see SetProcessArgs); a failure ends the process.
void Init();
// Load() of the process on settings::Global() and Cfg; a failure writes its
// text to stderr and ends the process with status 2.
void MustLoad(int argc, char** argv);

// Writes the error's text to stderr and ends the process with status 2.
// When stderr is the journal's stream, each line of it begins with the
// error priority (logger/journal.h).
[[noreturn]] void ExitStartup(const Error& err);

// Arguments Init() uses; defaults to the process's own command line.
void SetProcessArgs(std::vector<std::string> args);
std::vector<std::string> ProcessArgs();

// Step 10: one INFO record "启动配置=%+v" of cfg, its secrets (the three
// passwords, AK and SK) masked by their records' printers.
void LogSettings(const Config& cfg);

void goFormat(std::string& out, const Service& s, bool plus);
void goFormat(std::string& out, const Pprof& p, bool plus);
void goFormat(std::string& out, const App& a, bool plus);
void goFormat(std::string& out, const Config& c, bool plus);

}  // namespace kestrune::data_relay::config
