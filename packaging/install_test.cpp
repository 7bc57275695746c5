// The relay as operators get it: `cmake --install` of this build tree into a
// temporary prefix, the installed binary started with the installed settings
// as the unit would start it, the unit's restart policy held against how the
// relay really ends, its wait for the relay's readiness against the installed
// settings, the unit checked by systemd-analyze where that exists,
// the hardening of the binary, the Debian package that cpack makes of the
// same files with lintian's verdict on it, and the package's version order.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "testing/datarelay_standin.h"
#include "testing/etcd_server.h"
#include "testing/mosquitto_server.h"
#include "testing/net.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;

// Where the files of an install are, relative to the root of the file
// system they land in.
struct Layout {
  std::string bin, settingsDir, envFile, unit;
};

// `cmake --install --prefix P` keeps everything below P ...
Layout prefixLayout(const std::string& p) {
  return {p + "/bin/kestrune", p + "/etc/kestrune", p + "/etc/default/kestrune",
          p + "/lib/systemd/system/kestrune.service"};
}
// ... and the package puts it where Debian has it.
const Layout kDebianLayout = {"/usr/bin/kestrune", "/etc/kestrune", "/etc/default/kestrune",
                              "/lib/systemd/system/kestrune.service"};

// The value of the first "Key=value" line of a unit.
std::string unitValue(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// The installed files under `root` ("" for an install on this file system):
// all there, the unit naming the installed binary, settings and environment
// file, the settings (which can hold passwords) readable by their owner only.
void expectInstalled(const std::string& root, const Layout& l) {
  std::string settings = l.settingsDir + "/config";
  EXPECT_EQ(::access((root + l.bin).c_str(), X_OK), 0) << root + l.bin;
  struct stat st {};
  ASSERT_EQ(::stat((root + settings).c_str(), &st), 0) << root + settings;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(root + settings), ReadFile(KESTRUNE_SAMPLE_SETTINGS)) << root + settings;
  EXPECT_NE(ReadFile(root + l.envFile).find("INSTANCEID="), std::string::npos) << root + l.envFile;

  std::string unit = ReadFile(root + l.unit);
  ASSERT_FALSE(unit.empty()) << root + l.unit;
  const std::pair<const char*, std::string> refs[] = {
      {"ExecStart", l.bin + " --config %d"},
      {"LoadCredential", "config:" + settings},
      {"EnvironmentFile", l.envFile},
      {"AssertPathExists", settings},
  };
  for (const auto& [key, want] : refs) EXPECT_EQ(unitValue(unit, key), want) << key;
  // Started once the relay reports ready, which systemd takes from the
  // relay's own process only (NotifyAccess's default).
  EXPECT_EQ(unitValue(unit, "Type"), "notify");
  std::string access = unitValue(unit, "NotifyAccess");
  EXPECT_TRUE(access.empty() || access == "main") << "NotifyAccess=" << access;
}

// systemd-analyze's verdict on a unit: no complaint about the unit file
// itself (it warns about unknown or invalid lines, exiting with 0 all the
// same). Skips where the tool does not exist.
void expectUnitVerified(const std::string& unit) {
  std::string tool = testing::FindProgram("systemd-analyze");
  if (tool.empty()) GTEST_SKIP() << "no systemd-analyze on this host";
  auto r = RunProgram(tool, {"verify", "--man=no", unit}, {}, 60s);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err.find("kestrune.service"), std::string::npos) << r.err;
}

// How a run of the service ended: an exit status, or the signal that ended it.
struct Ending {
  int status = -1;
  int signal = 0;
};

std::string describe(Ending e) {
  return e.signal ? std::string("killed by SIG") + ::sigabbrev_np(e.signal)
                  : "exit status " + std::to_string(e.status);
}

// Whether systemd starts the unit again after a run that ended so by itself
// (not through `systemctl stop`), by the rules of systemd.service(5):
// RestartPreventExitStatus= never and RestartForceExitStatus= always
// restart; otherwise Restart= decides, where status 0, SIGHUP, SIGINT,
// SIGTERM, SIGPIPE and what SuccessExitStatus= adds are a clean end.
bool systemdRestarts(const std::string& unit, Ending e) {
  auto listed = [&](const std::string& key) {
    std::istringstream in(unitValue(unit, key));
    std::string w;
    while (in >> w) {
      if (e.signal ? (w == std::string("SIG") + ::sigabbrev_np(e.signal) || w == ::sigabbrev_np(e.signal))
                   : w == std::to_string(e.status))
        return true;
    }
    return false;
  };
  if (listed("RestartPreventExitStatus")) return false;
  if (listed("RestartForceExitStatus")) return true;
  bool clean = listed("SuccessExitStatus") ||
               (e.signal ? (e.signal == SIGHUP || e.signal == SIGINT || e.signal == SIGTERM ||
                            e.signal == SIGPIPE)
                         : e.status == 0);
  std::string restart = unitValue(unit, "Restart");
  if (restart == "always") return true;
  if (restart == "on-success") return clean;
  if (restart == "on-failure") return !clean;
  if (restart == "on-abnormal" || restart == "on-abort") return e.signal && !clean;
  return false;  // "no", the default, and on-watchdog
}

// A systemd time span in seconds ("5s", "5", "1min", "500ms"); -1 if unread.
double unitSeconds(const std::string& v) {
  static const std::regex span(R"(^\s*([0-9.]+)\s*(ms|s|sec|m|min)?\s*$)");
  std::smatch m;
  if (!std::regex_match(v, m, span)) return -1;
  double n = std::stod(m[1].str());
  std::string unit = m[2].str();
  if (unit == "ms") return n / 1000;
  if (unit == "m" || unit == "min") return n * 60;
  return n;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir("install");
    auto r = RunProgram(KESTRUNE_CMAKE, {"--install", KESTRUNE_BUILD_DIR, "--prefix", prefix_->path()},
                        {}, 120s);
    if (!r.Exited(0)) installError_ = new std::string(r.Describe());
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete installError_;
  }
  void SetUp() override { ASSERT_EQ(installError_, nullptr) << *installError_; }

  static inline TempDir* prefix_ = nullptr;
  static inline std::string* installError_ = nullptr;
  Layout layout_ = prefixLayout(prefix_->path());
};

TEST_F(Installed, HoldsTheBinaryTheSampleSettingsAndTheUnit) { expectInstalled("", layout_); }

TEST_F(Installed, UnitPassesSystemdAnalyzeVerify) { expectUnitVerified(layout_.unit); }

// systemd's own rating of the unit's sandbox: at most 3.0 ("OK") on its
// scale of 0 to 10. Skips where systemd-analyze cannot rate a unit file
// without a running systemd.
TEST_F(Installed, UnitIsRatedAtMostThreeBySystemdAnalyzeSecurity) {
  std::string tool = testing::FindProgram("systemd-analyze");
  if (tool.empty()) GTEST_SKIP() << "no systemd-analyze on this host";
  auto r = RunProgram(tool, {"security", "--offline=true", "--no-pager", layout_.unit}, {}, 60s);
  if (r.err.find("--offline") != std::string::npos) GTEST_SKIP() << "no --offline: " << r.err;
  std::smatch m;
  static const std::regex overall(R"(Overall exposure level for kestrune\.service: ([0-9.]+))");
  ASSERT_TRUE(std::regex_search(r.out, m, overall)) << r.Describe();
  EXPECT_LE(std::stod(m[1].str()), 3.0) << r.out;
}

// The pause between restarts keeps them below the unit's start limit, so
// that an outage of any length never stops the restarts.
TEST_F(Installed, UnitRestartsAfterAPauseThatItsStartLimitAllowsForever) {
  std::string unit = ReadFile(layout_.unit);
  double pause = unitSeconds(unitValue(unit, "RestartSec"));
  ASSERT_GT(pause, 0) << "RestartSec=" << unitValue(unit, "RestartSec");
  // systemd's defaults: 5 starts in 10 s.
  std::string i = unitValue(unit, "StartLimitIntervalSec"), b = unitValue(unit, "StartLimitBurst");
  double interval = i.empty() ? 10 : unitSeconds(i);
  int burst = b.empty() ? 5 : std::stoi(b);
  ASSERT_GE(interval, 0) << "StartLimitIntervalSec=" << i;
  if (interval == 0) return;  // no limit
  // Runs that end at once, restarted every `pause`: the most starts that
  // fit into one interval.
  int starts = static_cast<int>(interval / pause) + 1;
  EXPECT_LT(starts, burst) << "RestartSec=" << pause << " StartLimitIntervalSec=" << interval
                           << " StartLimitBurst=" << burst;
}

// A setting of the "etcd" group of a settings file as written in the sample
// ("  key: value  # comment"); empty when it is not written out.
std::string etcdSetting(const std::string& settings, const std::string& key) {
  std::istringstream in(settings);
  std::string line;
  bool inEtcd = false;
  static const std::regex entry(R"(^  (\w+):\s*([^#\s]*))");
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#') inEtcd = line == "etcd:";
    std::smatch m;
    if (inEtcd && std::regex_search(line, m, entry) && m[1].str() == key) return m[2].str();
  }
  return "";
}

// While no etcd endpoint is reachable, start-up waits for one four times in a
// row, each time at most etcd.dialTimeout seconds (the dial and the read of
// the relay's documents, the dial of the lasting client, the read of the
// platform client's documents). The unit must wait longer than that for the
// relay to be ready, so that the relay, not systemd, ends such a start-up.
TEST_F(Installed, UnitWaitsForReadinessLongerThanTheInstalledSettingsLetTheStoreTake) {
  std::string unit = ReadFile(layout_.unit);
  std::string dial = etcdSetting(ReadFile(layout_.settingsDir + "/config"), "dialTimeout");
  ASSERT_FALSE(dial.empty()) << "etcd.dialTimeout not written out in the installed settings";
  double storeWaits = 4 * std::stod(dial);
  ASSERT_GT(storeWaits, 0) << "dialTimeout " << dial << " (0: no bound)";
  double timeout = unitSeconds(unitValue(unit, "TimeoutStartSec"));
  EXPECT_GT(timeout, storeWaits) << "TimeoutStartSec=" << unitValue(unit, "TimeoutStartSec")
                                 << ", etcd.dialTimeout: " << dial;
}

// The installed binary's dynamic section and symbols: a position-independent
// executable, relocations made read-only before main (RELRO with
// BIND_NOW), stack protection and the checked (_FORTIFY_SOURCE) variants of
// the C library's buffer functions. Optimised builds without a sanitizer
// only.
void expectHardened(const std::string& bin) {
  if (!KESTRUNE_HARDENED) GTEST_SKIP() << "a build without the hardening flags";
  auto r = RunProgram("readelf", {"--file-header", "--dynamic", "--program-headers", "--dyn-syms",
                                  "--wide", bin},
                      {}, 60s);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::pair<const char*, const char*> wants[] = {
      {"position-independent executable", R"(Type:\s+DYN )"},
      {"read-only relocations", R"(GNU_RELRO)"},
      {"bind now", R"(\(FLAGS\)\s+.*BIND_NOW)"},
      {"bind now and PIE flags", R"(\(FLAGS_1\)\s+Flags:.*NOW.*PIE)"},
      {"stack protector", R"( __stack_chk_fail\b)"},
      {"fortified calls", R"( __(mem|str|stp|v?s?n?printf|fprintf|read|fgets|vsnprintf)\w*_chk\b)"},
  };
  for (const auto& [what, pattern] : wants)
    EXPECT_TRUE(std::regex_search(r.out, std::regex(pattern))) << what << " (" << pattern << ") in " << bin;
}

TEST_F(Installed, BinaryIsBuiltWithDebiansHardening) { expectHardened(layout_.bin); }

// The installed relay started as the unit starts it, with the ids in the
// environment, and pointed at this test's servers through environment
// variables as an operator would; the service's identity comes from the
// store document.
class ServingRelay {
 public:
  // Starts the servers and the relay and waits until both its streams are
  // open.
  ::testing::AssertionResult Start(const Layout& l) {
    if (!etcd_.Start()) return ::testing::AssertionFailure() << "etcd";
    if (!etcd_.Put("/vantrel/config/dev.json", R"({"service":{"id":"svc-i","name":"opcda"}})"))
      return ::testing::AssertionFailure() << "etcd put";
    if (!broker_.Start()) return ::testing::AssertionFailure() << "mosquitto";
    if (standin_.Start()) return ::testing::AssertionFailure() << "stand-in";
    program_.path = l.bin;
    program_.args = {"--config", l.settingsDir};
    program_.clearEnv = true;  // nothing but what an operator sets
    program_.env = {
        {"PROJECT", "proj-i"},
        {"INSTANCEID", "opcda-i"},
        {"ETCD.ENDPOINTS", etcd_.Endpoint()},
        {"DATARELAYGRPC.HOST", "127.0.0.1"},
        {"DATARELAYGRPC.PORT", std::to_string(standin_.Port())},
        {"MQ.MQTT.HOST", broker_.Host()},
        {"MQ.MQTT.PORT", std::to_string(broker_.port())},
    };
    program_.logFile = work_.File("kestrune.log");
    program_.cwd = work_.path();
    if (auto r = relay_.Start(program_); !r) return r;
    // Both streams open, or the relay has ended (its log says why).
    auto open = [&] {
      return standin_.OpenStreams(testing::StreamKind::Start) >= 1 &&
             standin_.OpenStreams(testing::StreamKind::Proxy) >= 1;
    };
    testing::WaitFor([&] { return open() || !relay_.Running(); }, 60s);
    if (!open())
      return ::testing::AssertionFailure() << (relay_.Running() ? "running" : "ended") << "\n" << Log();
    return ::testing::AssertionSuccess();
  }
  std::string Log() const { return testing::TailFile(program_.logFile); }
  testing::DataRelayStandIn& standin() { return standin_; }
  testing::ChildProcess& relay() { return relay_; }

 private:
  testing::EtcdServer etcd_;
  testing::MosquittoServer broker_;
  testing::DataRelayStandIn standin_;
  TempDir work_{"installed-run"};
  testing::ProgramSpec program_;
  testing::ChildProcess relay_;
};

TEST_F(Installed, StartsWithTheInstalledSettingsAndAnswersAStartRequest) {
  ServingRelay serving;
  ASSERT_TRUE(serving.Start(layout_));
  auto& standin = serving.standin();
  ASSERT_EQ(standin.SendStart("install-1", R"({"setting":{"dataType":"opcda"}})"), 1);
  ASSERT_TRUE(standin.WaitForResults(1, 30s)) << serving.Log();
  auto result = standin.Results()[0].result;
  EXPECT_EQ(result.request(), "install-1");
  EXPECT_TRUE(result.status()) << result.info() << ": " << result.detail();

  int status = serving.relay().Stop(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status << serving.Log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << serving.Log();
}

// How the installed relay really ends, each way held against the installed
// unit's restart policy: the service must run again after each. The relay
// keeps its own statuses (2 for every failed start-up); the unit restarts.
TEST_F(Installed, UnitStartsTheRelayAgainAfterEveryWayItEndsByItself) {
  std::string unit = ReadFile(layout_.unit);
  ASSERT_FALSE(unit.empty()) << layout_.unit;
  struct Case {
    const char* what;
    Ending want;
    std::function<Ending()> run;
  };
  const Case cases[] = {
      {"start-up while etcd is unreachable (as at boot, before etcd is up)", {2, 0},
       [&] {
         testing::ProgramSpec p;
         p.path = layout_.bin;
         p.args = {"--config", layout_.settingsDir};
         p.clearEnv = true;
         p.env = {{"PROJECT", "proj-i"},
                  {"INSTANCEID", "opcda-i"},
                  {"SERVICE.ID", "svc-i"},
                  {"SERVICE.NAME", "opcda"},
                  {"ETCD.ENDPOINTS", "127.0.0.1:" + std::to_string(testing::FreePort())},
                  {"ETCD.DIALTIMEOUT", "1"}};
         auto r = RunProgram(p, 120s);
         EXPECT_FALSE(r.timedOut) << r.Describe();
         return Ending{r.exitCode, r.signal};
       }},
      {"SIGHUP while serving", {-1, SIGHUP},
       [&] {
         ServingRelay serving;
         EXPECT_TRUE(serving.Start(layout_));
         ::kill(serving.relay().pid(), SIGHUP);
         EXPECT_TRUE(serving.relay().WaitExit(30s)) << serving.Log();
         int st = serving.relay().status();
         return WIFSIGNALED(st) ? Ending{-1, WTERMSIG(st)} : Ending{WEXITSTATUS(st), 0};
       }},
  };
  for (const auto& c : cases) {
    Ending got = c.run();
    EXPECT_EQ(describe(got), describe(c.want)) << c.what;
    EXPECT_TRUE(systemdRestarts(unit, got))
        << c.what << " (" << describe(got) << ") is not restarted by the unit: Restart="
        << unitValue(unit, "Restart") << " RestartPreventExitStatus=" << unitValue(unit, "RestartPreventExitStatus");
  }
}

// The package cpack makes in the build tree, into a directory of the test's.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = new TempDir("cpack");
    testing::ProgramSpec cpack;
    cpack.path = KESTRUNE_CPACK;
    cpack.args = {"-G", "DEB", "--config", std::string(KESTRUNE_BUILD_DIR) + "/CPackConfig.cmake",
                  "-B", out_->path()};
    cpack.cwd = out_->path();
    auto r = RunProgram(cpack, 240s);
    std::vector<std::string> debs;
    for (const auto& e : std::filesystem::directory_iterator(out_->path()))
      if (e.path().extension() == ".deb") debs.push_back(e.path().string());
    if (r.Exited(0) && debs.size() == 1)
      deb_ = new std::string(debs[0]);
    else
      error_ = new std::string(r.Describe() + "\n" + std::to_string(debs.size()) + " packages");
  }
  static void TearDownTestSuite() {
    delete out_;
    delete deb_;
    delete error_;
  }
  void SetUp() override { ASSERT_NE(deb_, nullptr) << *error_; }

  static testing::ChildResult dpkgDeb(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back(*deb_);
    return RunProgram("dpkg-deb", all, {}, 60s);
  }
  // The package's files unpacked (once).
  static const std::string& Root() {
    static const std::string root = [] {
      std::string dir = out_->File("root");
      auto r = RunProgram("dpkg-deb", {"-x", *deb_, dir}, {}, 60s);
      EXPECT_TRUE(r.Exited(0)) << r.Describe();
      return dir;
    }();
    return root;
  }

  static inline TempDir* out_ = nullptr;
  static inline std::string* deb_ = nullptr;
  static inline std::string* error_ = nullptr;
};

TEST_F(Package, ListsTheBinaryTheSampleSettingsAndTheUnit) {
  auto r = dpkgDeb({"--contents"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  for (const auto& path : {kDebianLayout.bin, kDebianLayout.settingsDir + "/config",
                           kDebianLayout.envFile, kDebianLayout.unit,
                           std::string("/usr/share/man/man1/kestrune.1.gz"),
                           std::string("/usr/share/doc/kestrune/copyright"),
                           std::string("/usr/share/doc/kestrune/changelog.gz"),
                           std::string("/usr/share/lintian/overrides/kestrune")})
    EXPECT_NE(r.out.find(" ." + path + "\n"), std::string::npos) << path << " in\n" << r.out;
  // Files as installed: the same checks as for an install, on the unpacked
  // package.
  expectInstalled(Root(), kDebianLayout);
}

TEST_F(Package, DependsOnTheLibrariesTheBinaryLinksAndKeepsTheOperatorsFiles) {
  auto depends = dpkgDeb({"--field"});
  ASSERT_TRUE(depends.Exited(0)) << depends.Describe();
  // dpkg-shlibdeps names the packages of the linked libraries.
  for (const char* dep :
       {"Depends: ", "libc6", "libgrpc++", "libprotobuf", "libyaml-cpp", "libsystemd0"})
    EXPECT_NE(depends.out.find(dep), std::string::npos) << dep << " in\n" << depends.out;
  auto conffiles = RunProgram("dpkg-deb", {"--info", *deb_, "conffiles"}, {}, 60s);
  ASSERT_TRUE(conffiles.Exited(0)) << conffiles.Describe();
  EXPECT_EQ(conffiles.out, kDebianLayout.settingsDir + "/config\n" + kDebianLayout.envFile + "\n");
}

TEST_F(Package, HoldsAHardenedBinary) { expectHardened(Root() + kDebianLayout.bin); }

// lintian, Debian's package checker: no error, and no warning but those the
// package overrides with a comment that says why.
TEST_F(Package, PassesLintianWithEveryOverrideExplained) {
  std::string lintian = testing::FindProgram("lintian");
  ASSERT_FALSE(lintian.empty()) << "no lintian: scripts/deps.sh installs it";
  auto r = RunProgram(lintian, {"--tag-display-limit", "0", "--show-overrides", *deb_}, {}, 240s);
  ASSERT_FALSE(r.timedOut) << r.Describe();
  std::istringstream lines(r.out + r.err);
  std::string line;
  int overridden = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) ADD_FAILURE() << line;
    if (line.rfind("O: ", 0) == 0) ++overridden;
  }
  EXPECT_TRUE(r.Exited(0)) << r.Describe();

  // Each override follows a comment, the reason.
  std::istringstream overrides(ReadFile(Root() + "/usr/share/lintian/overrides/kestrune"));
  bool reason = false;
  int listed = 0;
  while (std::getline(overrides, line)) {
    if (line.rfind("#", 0) == 0) {
      reason = true;
    } else if (!line.empty()) {
      ++listed;
      EXPECT_TRUE(reason) << "no reason given for: " << line;
      reason = false;
    }
  }
  // An override that no longer matches anything would hide nothing.
  EXPECT_EQ(overridden, listed) << r.out;
}

// The package's version of each commit of a throw-away repository: a later
// commit sorts higher for dpkg whatever the hashes are and however deep the
// clone it was built from, and releases (tags) sort above the commits before
// them and below the next release.
class PackageVersion : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(git(repo_.path(), {"init", "-q"}).Exited(0)); }
  static testing::ChildResult git(const std::string& dir, std::vector<std::string> args,
                                  const std::string& date = "2026-01-01T00:00:00Z") {
    args.insert(args.begin(), {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.org",
                               "-c", "commit.gpgsign=false", "-c", "protocol.file.allow=always"});
    return RunProgram("git", args, {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}}, 60s);
  }
  // A commit made at `date` (UTC); its full hash.
  std::string commit(const std::string& message, const std::string& date) {
    EXPECT_TRUE(git(repo_.path(), {"commit", "-q", "--allow-empty", "-m", message}, date).Exited(0));
    auto r = git(repo_.path(), {"rev-parse", "HEAD"});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    return r.out.substr(0, r.out.find('\n'));
  }
  static std::string version(const std::string& dir, const std::string& rev) {
    auto r = RunProgram(KESTRUNE_CMAKE,
                        {"-DSOURCE_DIR=" + dir, "-DREVISION=" + rev, "-P", KESTRUNE_VERSION_SCRIPT},
                        {}, 60s);
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    return r.out.substr(0, r.out.find('\n'));
  }
  std::string version(const std::string& rev) { return version(repo_.path(), rev); }
  // A clone of the repository's branch, of the given depth (0: all of it),
  // as CI makes them; the directory it is in.
  std::string clone(const std::string& branch, int depth) {
    std::string dir = clones_.File(branch + "-" + std::to_string(depth));
    std::vector<std::string> args = {"clone", "-q", "--branch", branch};
    if (depth > 0) args.insert(args.end(), {"--depth", std::to_string(depth)});
    args.insert(args.end(), {"file://" + repo_.path(), dir});
    auto r = git(repo_.path(), args);
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    return dir;
  }
  static void expectOrdered(const std::string& older, const std::string& newer,
                            const std::string& what) {
    auto r = RunProgram("dpkg", {"--compare-versions", older, "lt", newer}, {}, 60s);
    EXPECT_TRUE(r.Exited(0)) << older << " does not sort below " << newer << ": " << what;
  }
  TempDir repo_{"version-repo"};
  TempDir clones_{"version-clones"};
};

// Two commits a, b in order (b's hash below a's, as about half are), each
// built from a full clone and from a --depth 1 clone of its branch: every
// build of b is newer than every build of a, both clones give one version,
// and the versions of the earlier, count-based form stay below.
TEST_F(PackageVersion, LaterCommitsSortHigherFromShallowAndFullClones) {
  std::string a = commit("a", "2026-01-01T10:00:00Z");
  ASSERT_TRUE(git(repo_.path(), {"branch", "at-a"}).Exited(0));
  std::string b;
  for (int i = 0; i < 64; ++i) {
    b = commit("b" + std::to_string(i), "2026-01-01T10:00:01Z");
    if (b < a) break;
    ASSERT_TRUE(git(repo_.path(), {"reset", "-q", "--hard", a}).Exited(0));
  }
  ASSERT_LT(b, a);
  ASSERT_TRUE(git(repo_.path(), {"branch", "at-b"}).Exited(0));

  const std::string builds[][2] = {
      {version(clone("at-a", 0), "HEAD"), version(clone("at-a", 1), "HEAD")},
      {version(clone("at-b", 0), "HEAD"), version(clone("at-b", 1), "HEAD")},
  };
  EXPECT_EQ(builds[0][0], "0~git20260101.100000." + a.substr(0, 7));
  EXPECT_EQ(builds[1][0], "0~git20260101.100001." + b.substr(0, 7));
  for (const auto& commitBuilds : builds) EXPECT_EQ(commitBuilds[0], commitBuilds[1]) << "full, shallow";
  for (int older = 0; older < 2; ++older)
    for (int newer = 0; newer < 2; ++newer)
      expectOrdered(builds[0][older], builds[1][newer],
                    std::string(older ? "shallow" : "full") + " a, " + (newer ? "shallow" : "full") + " b");
  // Every version built before this form: the newest and a higher count.
  for (const char* earlier : {"0~git231.20261217.3d6ebc1", "0~git9999.20991231.fffffff"})
    expectOrdered(earlier, builds[1][1], "an earlier form");
}

TEST_F(PackageVersion, ReleasesSortAboveTheCommitsBeforeThemAndBelowTheNext) {
  std::string a = commit("a", "2026-01-01T00:00:00Z");
  std::string b = commit("b", "2026-01-02T00:00:00Z");
  ASSERT_TRUE(git(repo_.path(), {"tag", "v1.0"}).Exited(0));
  std::string c = commit("c", "2026-01-03T00:00:00Z");
  std::string va = version(a), vb = version(b), vc = version(c);
  EXPECT_EQ(va, "0~git20260101.000000." + a.substr(0, 7));
  EXPECT_EQ(vb, "1.0");
  EXPECT_EQ(vc, "1.0+20260103.000000." + c.substr(0, 7));
  expectOrdered(va, vb, "a commit before the first release, the release");
  expectOrdered(vb, vc, "a release, the commit after it");
  expectOrdered(vc, "1.0.1", "that commit, the next release");
}

}  // namespace
}  // namespace kestrune
