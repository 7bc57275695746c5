// The relay as operators get it: `cmake --install` of this build tree into a
// temporary prefix, the installed binary started with the installed settings
// as the unit would start it, the unit checked by systemd-analyze where that
// exists, and the Debian package that cpack makes of the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "testing/datarelay_standin.h"
#include "testing/etcd_server.h"
#include "testing/mosquitto_server.h"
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
  };
  for (const auto& [key, want] : refs) EXPECT_EQ(unitValue(unit, key), want) << key;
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

// Started as the unit starts it, with the ids in the environment, and
// pointed at this test's servers through environment variables as an
// operator would; the service's identity comes from the store document.
TEST_F(Installed, StartsWithTheInstalledSettingsAndAnswersAStartRequest) {
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  ASSERT_TRUE(etcd.Put("/vantrel/config/dev.json", R"({"service":{"id":"svc-i","name":"opcda"}})"));
  testing::MosquittoServer broker;
  ASSERT_TRUE(broker.Start());
  testing::DataRelayStandIn standin;
  ASSERT_FALSE(standin.Start());

  TempDir work("installed-run");
  testing::ProgramSpec program;
  program.path = layout_.bin;
  program.args = {"--config", layout_.settingsDir};
  program.clearEnv = true;  // nothing but what an operator sets
  program.env = {
      {"PROJECT", "proj-i"},
      {"INSTANCEID", "opcda-i"},
      {"ETCD.ENDPOINTS", etcd.Endpoint()},
      {"DATARELAYGRPC.HOST", "127.0.0.1"},
      {"DATARELAYGRPC.PORT", std::to_string(standin.Port())},
      {"MQ.MQTT.HOST", broker.Host()},
      {"MQ.MQTT.PORT", std::to_string(broker.port())},
  };
  program.logFile = work.File("kestrune.log");
  program.cwd = work.path();
  testing::ChildProcess relay;
  ASSERT_TRUE(relay.Start(program));
  auto log = [&] { return testing::TailFile(program.logFile); };
  // Both streams open, or the relay has ended (its log says why).
  auto open = [&] {
    return standin.OpenStreams(testing::StreamKind::Start) >= 1 &&
           standin.OpenStreams(testing::StreamKind::Proxy) >= 1;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return open() || !relay.Running(); }, 60s)) << log();
  ASSERT_TRUE(open()) << (relay.Running() ? "running" : "ended") << "\n" << log();

  ASSERT_EQ(standin.SendStart("install-1", R"({"setting":{"dataType":"opcda"}})"), 1);
  ASSERT_TRUE(standin.WaitForResults(1, 30s)) << log();
  auto result = standin.Results()[0].result;
  EXPECT_EQ(result.request(), "install-1");
  EXPECT_TRUE(result.status()) << result.info() << ": " << result.detail();

  int status = relay.Stop(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status << log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << log();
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
                           kDebianLayout.envFile, kDebianLayout.unit})
    EXPECT_NE(r.out.find(" ." + path + "\n"), std::string::npos) << path << " in\n" << r.out;
  // Files as installed: the same checks as for an install, on the unpacked
  // package.
  expectInstalled(Root(), kDebianLayout);
}

TEST_F(Package, DependsOnTheLibrariesTheBinaryLinksAndKeepsTheOperatorsFiles) {
  auto depends = dpkgDeb({"--field"});
  ASSERT_TRUE(depends.Exited(0)) << depends.Describe();
  // dpkg-shlibdeps names the packages of the linked libraries.
  for (const char* dep : {"Depends: ", "libc6", "libgrpc++", "libprotobuf", "libyaml-cpp"})
    EXPECT_NE(depends.out.find(dep), std::string::npos) << dep << " in\n" << depends.out;
  auto conffiles = RunProgram("dpkg-deb", {"--info", *deb_, "conffiles"}, {}, 60s);
  ASSERT_TRUE(conffiles.Exited(0)) << conffiles.Describe();
  EXPECT_EQ(conffiles.out, kDebianLayout.settingsDir + "/config\n" + kDebianLayout.envFile + "\n");
}

}  // namespace
}  // namespace kestrune
