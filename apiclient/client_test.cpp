// NewClient against a real etcd: the platform client's own documents and
// the environment completing the passed settings, the registry under
// "/microservices" with in-process stand-ins of the services, every
// per-service client and the clean-up.
#include "apiclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "sdk/etcd/client.h"
#include "sdk/settings/loader.h"
#include "testing/etcd_server.h"
#include "testing/log_mark.h"
#include "testing/platform_standin.h"
#include "testing/temp_dir.h"

namespace kestrune::apiclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::NowSeconds;
using testing::PlatformStandin;
using ::testing::StartsWith;

// The prefix NewClient falls back to for an empty EtcdConfig, so documents put under it, or under
// longer keys that start with it, are what a default-configured client reads.
constexpr const char* kDocument = "/vantrel/config/pro.json";

// One store, one etcd client and one log file for the whole test binary, made on the first get()
// and shared by every test.
class Env {
 public:
  static Env& get() {
    // Made once on first use and never deleted, so the server and the logger stay up until the
    // process exits, even after the last test.
    static Env* env = new Env();
    return *env;
  }
  testing::EtcdServer etcd;
  // Passed to every NewClient; the tests never close it, as the platform client leaves it with its
  // caller.
  std::shared_ptr<etcd::Client> client;
  std::unique_ptr<testing::TempDir> dir = std::make_unique<testing::TempDir>();
  // The file the logger writes to; every LogMark reads it, so all log checks see the same
  // messages.
  std::string logFile;

 private:
  Env() {
    // With no store nothing below can run; the constructor runs outside any test body, so it
    // aborts instead of failing an assertion.
    if (!etcd.Start()) std::abort();
    etcd::ClientOptions o;
    o.Endpoints = {etcd.Endpoint()};
    o.DialTimeout = 10s;
    auto [c, err] = etcd::Client::New(o);
    if (err) std::abort();
    client = std::move(c);
    logFile = dir->File("client.log");
    // Debug level writes the connection layer's messages ("grpc client cc, ", the resolver's
    // "stopped following" lines) to the file, and the tests count them there.
    logger::Config lc;
    lc.Level = logger::DebugLevel;
    lc.Format = "json";
    lc.Output = "file";
    lc.OutputFile = logFile;
    if (logger::InitLogger(lc)) std::abort();
  }
};

// Counts the messages logged since its making that contain a text.
struct LogMark : kestrune::testing::LogMark {
  // Calling Env::get() here sets up the logger first if no test has touched Env yet.
  LogMark() : kestrune::testing::LogMark(Env::get().logFile) {}
};

// Every test starts with an empty store; its loader is its own.
class NewClientTest : public ::testing::Test {
 protected:
  // The environment is read as a settings source, so an "app.api.ak" left over from one test would
  // fill AK in the next; each test therefore starts without it.
  void SetUp() override {
    ASSERT_TRUE(Env::get().etcd.Delete("/", true));
    unsetenv("app.api.ak");
  }
  void TearDown() override {
    // Connections made by a test are closed even when an assertion ends it early; tests that run
    // the clean-up themselves set it to null so it does not run twice.
    if (cleanup) cleanup();
    unsetenv("app.api.ak");
  }
  // NewClient on this test's loader; the clean-up runs at the end.
  NewClientResult make(const config::Config& c) {
    // A failed NewClient returns no clean-up, so the stored one is left unchanged; a second
    // successful make in the same test replaces the stored clean-up.
    NewClientResult r = NewClient(loader, Env::get().client, c);
    if (r.cleanup) cleanup = r.cleanup;
    return r;
  }

  // Each test merges its documents into its own loader, so what one test read from the store
  // cannot complete the settings of the next.
  settings::Loader loader;
  CleanupFunc cleanup;
};

// With an empty store only the two defaults change: EtcdConfig becomes kDocument and Timeout
// becomes 120.
TEST_F(NewClientTest, NothingToCompleteKeepsTheSettingsButTimeout) {
  config::Config c;
  c.Type = "project";
  c.ProjectId = "P1";
  c.AK = "ak";
  c.Metadata = {{"env", "prod"}};
  NewClientResult r = make(c);
  ASSERT_FALSE(r.err) << r.err.Text();

  config::Config want = c;
  want.EtcdConfig = kDocument;
  want.Timeout = 120;
  auto same = [&](const config::Config& got) {
    // "%+v" prints AK and SK masked, so the keys are compared on their own.
    return Sprintf("%+v", got) == Sprintf("%+v", want) && got.AK == want.AK && got.SK == want.SK;
  };
  EXPECT_TRUE(same(r.client->AuthClient->Settings()))
      << Sprintf("%+v", r.client->AuthClient->Settings());
  // Every per-service client must hold the same completed copy as the token holder.
  for (const internal::ServiceClient* s : std::initializer_list<const internal::ServiceClient*>{
           r.client->SpmClient.get(), r.client->CoreClient.get(), r.client->FlowClient.get(),
           r.client->WarningClient.get(), r.client->DriverClient.get(),
           r.client->DataServiceClient.get(), r.client->FlowEngineClient.get(),
           r.client->ReportClient.get(), r.client->LiveClient.get(),
           r.client->AlgorithmClient.get(), r.client->DataRelayClient.get(),
           r.client->JsServerClient.get(), r.client->SyncClient.get()}) {
    EXPECT_TRUE(same(s->Settings())) << s->ServiceName();
  }
}

TEST_F(NewClientTest, StoreAndEnvironmentFillOnlyWhatIsEmpty) {
  // The JSON document sets timeout 30; the YAML document below sets 31, and the check further down
  // expects 31.
  ASSERT_TRUE(Env::get().etcd.Put(kDocument, R"({"app":{"api":{
      "timeout":30,"projectId":"P2","type":"project",
      "metadata":{"env":"dev","zone":"a"},
      "services":{"core":{"metadata":{"zone":"b"}}}}}})"));
  // A longer key comes later and overrides where both say something.
  ASSERT_TRUE(Env::get().etcd.Put(std::string(kDocument) + ".yaml",
                                  "app:\n  api:\n    gateway: gw\n    timeout: 31\n"));
  // Through the environment source this becomes an "App.API" entry whose name matches "ak" without
  // regard to case, so the empty AK is filled with "env-ak".
  ASSERT_EQ(setenv("app.api.ak", "env-ak", 1), 0);
  PlatformStandin core;
  ASSERT_TRUE(core.Start());
  // Picked by the completed per-service metadata.
  ASSERT_TRUE(core.Register(Env::get().etcd, "/microservices", "core", "1", {{"zone", "b"}}));
  core.SetToken("/core.AppService/GetToken", "tok", NowSeconds() + 3600);

  config::Config c;
  // A map that is not empty is completed entry by entry: {"env":"prod"} plus the store's
  // {"env":"dev","zone":"a"} gives {"env":"prod","zone":"a"}.
  c.Metadata = {{"env", "prod"}};
  NewClientResult r = make(c);
  ASSERT_FALSE(r.err) << r.err.Text();
  const config::Config& got = r.client->AuthClient->Settings();
  EXPECT_EQ(got.Timeout, 31u);
  EXPECT_EQ(got.ProjectId, "P2");
  EXPECT_EQ(got.Type, "project");
  EXPECT_EQ(got.Gateway, "gw");
  EXPECT_EQ(got.AK, "env-ak");
  EXPECT_EQ(got.Metadata, (std::map<std::string, std::string>{{"env", "prod"}, {"zone", "a"}}));
  // Below the top level, names the passed settings lack are added, so the store's "core" entry
  // appears though c had no Services.
  ASSERT_EQ(got.Services.count("core"), 1u);
  EXPECT_EQ(got.Services.at("core").Metadata, (std::map<std::string, std::string>{{"zone", "b"}}));

  // The token request of type "project" carries the completed project and key.
  auto t = r.client->AuthClient->Token();
  ASSERT_FALSE(t.err) << t.err.Text();
  auto calls = core.Calls("/core.AppService/GetToken");
  ASSERT_EQ(calls.size(), 1u);
  // The completed ProjectId travels as call metadata, not in the request body.
  auto [b, e] = calls[0].metadata.equal_range("x-request-project");
  ASSERT_NE(b, e);
  EXPECT_EQ(b->second, "P2");
  api::TokenRequest req;
  ASSERT_TRUE(req.ParseFromString(calls[0].request));
  EXPECT_EQ(req.ak(), "env-ak");

  // Values the passed settings hold are kept.
  cleanup();
  // Closes the first client now; it is set to null so that TearDown runs only the second client's
  // clean-up.
  cleanup = nullptr;
  // A fresh loader reads the same documents again, so only the held values differ from the first
  // run.
  settings::Loader other;
  config::Config held;
  held.Timeout = 10;
  held.ProjectId = "P1";
  held.Type = "tenant";
  held.AK = "own-ak";
  NewClientResult kept = NewClient(other, Env::get().client, held);
  ASSERT_FALSE(kept.err) << kept.err.Text();
  cleanup = kept.cleanup;
  const config::Config& k = kept.client->AuthClient->Settings();
  EXPECT_EQ(k.Timeout, 10u);
  EXPECT_EQ(k.ProjectId, "P1");
  EXPECT_EQ(k.Type, "tenant");
  EXPECT_EQ(k.AK, "own-ak");
  // The gateway was empty in held, so the store's value still fills it.
  EXPECT_EQ(k.Gateway, "gw");
}

// Each case has a prefix of its own, so the bad documents do not see one another.
TEST_F(NewClientTest, Failures) {
  struct Case {
    std::string key, value, prefix;
  };
  for (const Case& tc : {
           // An empty Timeout takes "abc"; the merge accepts it, and only the final decoding into
           // Config fails, since the field holds a number.
           Case{"/f1/pro.json", R"({"app":{"api":{"timeout":"abc"}}})", "复制结构配置错误: "},
           Case{"/f2/pro.json.toml", "a = 1", "加载配置中心错误: "},
           Case{"/f3/pro.json", "{not json", "加载配置中心错误: "},
       }) {
    SCOPED_TRACE(tc.key);
    ASSERT_TRUE(Env::get().etcd.Put(tc.key, tc.value));
    settings::Loader l;
    config::Config c;
    // Cuts each key just after "pro.json" (8 characters), e.g. "/f2/pro.json.toml" becomes
    // "/f2/pro.json", so a suffixed document is read under that prefix.
    c.EtcdConfig = tc.key.substr(0, tc.key.find("pro.json") + 8);
    NewClientResult r = NewClient(l, Env::get().client, c);
    EXPECT_THAT(r.err.Text(), StartsWith(tc.prefix));
    // On failure both the client and the clean-up are empty.
    EXPECT_EQ(r.client, nullptr);
    EXPECT_FALSE(r.cleanup);
  }
}

// Each accessor hands out its own service's stub.
template <class Service, class R>
void expectStub(const R& r, const char* what) {
  ASSERT_FALSE(r.err) << what << ": " << r.err.Text();
  // The accessor's result must really be that service's generated Stub, not just any stub.
  EXPECT_NE(dynamic_cast<typename Service::Stub*>(r.client.get()), nullptr) << what;
}

// Each connection or HTTP client, when closed, stops following the registry
// and says so in the layer's debug log; the clean-up's closes are read there.
constexpr const char* kStopped = "[resolver] stopped following the ";

// A fresh client has connected only the algorithm client, so the clean-up stops only its HTTP
// client and then its connection.
TEST_F(NewClientTest, CleanupOfAnUnusedClientClosesOnlyTheAlgorithmClient) {
  NewClientResult r = make(config::Config{});
  ASSERT_FALSE(r.err) << r.err.Text();
  LogMark mark;
  cleanup();
  cleanup = nullptr;
  EXPECT_THAT(
      mark.Matching(kStopped),
      ::testing::ElementsAre(std::string(kStopped) + "http instances of service algorithm",
                             std::string(kStopped) + "grpc instances of service algorithm"));
  EXPECT_EQ(mark.Count("close error"), 0u);
}

TEST_F(NewClientTest, EveryServiceClientAndTheCleanup) {
  PlatformStandin core;
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(core.Register(Env::get().etcd, "/microservices", "core", "core-1"));
  config::Config c;
  // A recognisable key, so the check below can show that printing the settings never writes it.
  c.AK = "ak-secret";
  LogMark mark;
  NewClientResult r = make(c);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Only the algorithm client connects at construction.
  EXPECT_EQ(mark.Count("grpc client cc, "), 1u);
  EXPECT_EQ(mark.Count("algorithm grpc client cc, {Gateway:"), 1u);
  EXPECT_EQ(mark.Count("http client createConn, "), 1u);
  EXPECT_EQ(mark.Count("algorithm http client createConn, {Gateway:"), 1u);
  EXPECT_EQ(mark.Count("ak-secret"), 0u);

  auto found = r.client->RegistryClient->GetServiceInstances(Background(), "core", false);
  ASSERT_FALSE(found.err) << found.err.Text();
  ASSERT_EQ(found.instances.size(), 1u);
  EXPECT_EQ(found.instances[0].ID, "core-1");

  Client& p = *r.client;
  expectStub<spm::ProjectService>(p.SpmClient->GetProjectServiceClient(), "spm project");
  expectStub<spm::UserService>(p.SpmClient->GetUserServiceClient(), "spm user");
  expectStub<spm::SettingService>(p.SpmClient->GetSettingServiceClient(), "spm setting");
  expectStub<core::AppService>(p.CoreClient->GetAppServiceClient(), "app");
  expectStub<core::UserService>(p.CoreClient->GetUserServiceClient(), "user");
  expectStub<core::LogService>(p.CoreClient->GetLogServiceClient(), "log");
  expectStub<core::TableSchemaService>(p.CoreClient->GetTableSchemaServiceClient(), "schema");
  expectStub<core::TableRecordService>(p.CoreClient->GetTableRecordServiceClient(), "record");
  expectStub<core::TableDataService>(p.CoreClient->GetTableDataServiceClient(), "data");
  expectStub<core::MessageService>(p.CoreClient->GetMessageServiceClient(), "message");
  expectStub<core::DataQueryService>(p.CoreClient->GetDataQueryServiceClient(), "query");
  expectStub<core::RoleService>(p.CoreClient->GetRoleServiceClient(), "role");
  expectStub<core::CatalogService>(p.CoreClient->GetCatalogServiceClient(), "catalog");
  expectStub<core::DeptService>(p.CoreClient->GetDeptServiceClient(), "dept");
  expectStub<core::SettingService>(p.CoreClient->GetSettingServiceClient(), "setting");
  expectStub<core::SystemVariableService>(p.CoreClient->GetSystemVariableServiceClient(), "var");
  expectStub<core::BackupService>(p.CoreClient->GetBackupServiceClient(), "backup");
  expectStub<core::TaskManagerService>(p.CoreClient->GetTaskManagerServiceClient(), "task");
  expectStub<core::DashboardService>(p.CoreClient->GetDashboardServiceClient(), "dashboard");
  expectStub<flow::FlowTaskService>(p.FlowClient->GetFlowTaskServiceClient(), "flow task");
  expectStub<flow::FlowService>(p.FlowClient->GetFlowServiceClient(), "flow");
  expectStub<flow::FlowTriggerRecordService>(p.FlowClient->GetFlowTriggerRecordServiceClient(),
                                             "trigger");
  expectStub<warning::WarnService>(p.WarningClient->GetWarnServiceClient(), "warn");
  expectStub<warning::RuleService>(p.WarningClient->GetRuleServiceClient(), "rule");
  expectStub<driver::DriverService>(p.DriverClient->GetDriverServiceClient(), "driver");
  expectStub<driver::DriverInstanceService>(p.DriverClient->GetDriverInstanceServiceClient(),
                                            "instance");
  expectStub<driver::DriverEventCronService>(p.DriverClient->GetDriverEventCronServiceClient(),
                                             "event cron");
  // Checked only for success.
  ASSERT_FALSE(p.DriverClient->GetDriverInstructCronServiceClient().err);
  expectStub<driver::DriverInstructService>(p.DriverClient->GetDriverInstructServiceClient(),
                                            "instruct");
  expectStub<dataservice::DataService>(p.DataServiceClient->GetDataServiceClient(), "ds");
  expectStub<dataservice::DataGroupService>(p.DataServiceClient->GetDataGroupServiceClient(),
                                            "group");
  expectStub<dataservice::DataInterfaceService>(
      p.DataServiceClient->GetDataInterfaceServiceClient(), "interface");
  expectStub<dataservice::DatasetViewService>(p.DataServiceClient->GetDatasetViewServiceClient(),
                                              "view");
  expectStub<dataservice::DatasetService>(p.DataServiceClient->GetDatasetServiceClient(),
                                          "dataset");
  expectStub<engine::EngineService>(p.FlowEngineClient->GetDataServiceClient(), "engine");
  expectStub<engine::PluginService>(p.FlowEngineClient->GetPluginServiceClient(), "plugin");
  expectStub<engine::FlowJobCronService>(p.FlowEngineClient->GetFlowJobCronServiceClient(),
                                         "job cron");
  expectStub<engine::FlowLogCronService>(p.FlowEngineClient->GetFlowLogCronServiceClient(),
                                         "log cron");
  expectStub<report::ReportService>(p.ReportClient->GetReportServiceClient(), "report");
  expectStub<report::ReportCopyService>(p.ReportClient->GetReportCopyServiceClient(), "copy");
  expectStub<live::LiveService>(p.LiveClient->GetLiveServiceClient(), "live");
  expectStub<algorithm::AlgorithmService>(p.AlgorithmClient->GetAlgorithmServiceClient(), "algo");
  expectStub<algorithm::LocalAlgorithmService>(p.AlgorithmClient->GetLocalAlgorithmClient(),
                                               "local algo");
  expectStub<datarelay::DataRelayService>(p.DataRelayClient->GetDataRelayServiceClient(), "relay");
  expectStub<jsserver::Script>(p.JsServerClient->GetScriptClient(), "script");
  expectStub<sync::SyncService>(p.SyncClient->GetSyncServiceClient(), "sync");
  // Every discovery name once: the twelve that connected on first use now.
  for (const char* name : {"spm", "core", "flow", "warning", "driver", "data-service",
                           "flow-engine", "report", "live", "data-relay", "js-server", "sync"}) {
    EXPECT_EQ(mark.Count(std::string(name) + " grpc client cc, "), 1u) << name;
  }

  // Two more HTTP clients, so the order within and across clients shows.
  ASSERT_FALSE(p.SpmClient->GetRestClient().err);
  ASSERT_FALSE(p.CoreClient->GetRestClient().err);

  // The clean-up closes, client by client in the order they were made, the
  // HTTP client and then the connection of each that has them.
  LogMark closing;
  cleanup();
  cleanup = nullptr;
  std::vector<std::string> want;
  auto closed = [&](const char* scheme, const char* name) {
    want.push_back(Sprintf("%s%s instances of service %s", kStopped, scheme, name));
  };
  closed("http", "spm");
  closed("grpc", "spm");
  closed("http", "core");
  closed("grpc", "core");
  for (const char* name :
       {"flow", "warning", "driver", "data-service", "flow-engine", "report", "live"})
    closed("grpc", name);
  closed("http", "algorithm");
  closed("grpc", "algorithm");
  for (const char* name : {"data-relay", "js-server", "sync"}) closed("grpc", name);
  // The exact vector checks both which closes happen and their order.
  EXPECT_EQ(closing.Matching(kStopped), want);
  EXPECT_EQ(closing.Count("close error"), 0u);

  // After the clean-up the stubs stay, and their calls fail.
  auto [stub, err] = p.CoreClient->GetUserServiceClient();
  ASSERT_FALSE(err);
  grpc::ClientContext cc;
  api::QueryRequest req;
  api::Response res;
  grpc::Status st = stub->Query(&cc, req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(core.Calls("/core.UserService/Query").empty());
}

}  // namespace
}  // namespace kestrune::apiclient
