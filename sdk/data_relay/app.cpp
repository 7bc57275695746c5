#include "sdk/data_relay/app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "apiclient/client.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "sdk/conn/mq/config.h"
#include "sdk/data_relay/client.h"
#include "sdk/data_relay/config/config.h"
#include "sdk/data_relay/internal/app_build.h"
#include "sdk/data_relay/pprof.h"
#include "sdk/etcd/client.h"
#include "sdk/settings/loader.h"

namespace kestrune::data_relay {

namespace {

// The conventional name of a stop signal, as the platform's logs print it.
std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal " + std::to_string(sig);
  }
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

class app final : public App, public std::enable_shared_from_this<app> {
 public:
  std::shared_ptr<apiclient::Client> GetAPIClient() override { return apiClient; }
  mq::MQPtr GetMQ() override { return mq; }
  std::string GetProjectId() override { return config::Cfg.Project; }

  [[noreturn]] void Start(DataRelayPtr relay) override {
    stopped = false;
    cli = std::make_shared<Client>();
    cli->Start(shared_from_this(), std::move(relay));
    // SIGTERM and SIGINT are blocked in every thread (BlockStopSignals), so
    // the first one is taken here; later ones stay pending and are never
    // delivered: they neither interrupt nor repeat the shut-down.
    sigset_t set = stopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    cli->Stop();
    logger::Debugf("关闭服务: 信号=%v", signalName(sig));
    if (clean) clean();
    // Like the platform's services, end without running exit-time
    // destructors under the threads that are still running (request
    // threads, the profiling server); every log line is already written.
    std::fflush(nullptr);
    std::_Exit(0);
  }

  bool stopped = true;
  ClientPtr cli;
  std::shared_ptr<etcd::Client> etcdConn;
  std::shared_ptr<apiclient::Client> apiClient;
  std::function<void()> clean;
  mq::MQPtr mq;
  std::optional<PprofHandle> pprof;
};

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

BuildResult BuildApp(settings::Loader& loader, const std::vector<std::string>& args) {
  BuildResult out;
  // Settings: options, defaults, environment, file, store documents,
  // required settings.
  if (Error e = config::Load(loader, config::Cfg, args)) {
    out.err = e;
    return out;
  }
  logger::InitLogger(config::Cfg.Log);
  config::LogSettings(config::Cfg);

  auto a = std::make_shared<app>();
  const config::Pprof& pp = config::Cfg.Pprof;
  if (pp.Enable) a->pprof = StartPprof(pp.Host, pp.Port, args);

  auto [conn, connErr] = etcd::NewConn(config::Cfg.Etcd);
  if (connErr) {
    out.err = connErr;
    return out;
  }
  a->etcdConn = std::shared_ptr<etcd::Client>(std::move(conn));

  apiclient::NewClientResult api = apiclient::NewClient(loader, a->etcdConn, config::Cfg.App.API);
  if (api.err) {
    out.err = api.err;
    return out;
  }
  a->apiClient = api.client;

  mq::NewResult q = mq::NewMQ(config::Cfg.MQ);
  if (q.err) {
    out.err = errors::Errorf("初始化消息队列错误: %w", q.err);
    return out;
  }
  a->mq = q.mq;

  std::function<void()> apiCleanup = api.cleanup;
  std::function<void()> mqCleanup = q.cleanup;
  std::shared_ptr<etcd::Client> etcdConn = a->etcdConn;
  a->clean = [apiCleanup, mqCleanup, etcdConn] {
    if (apiCleanup) apiCleanup();
    if (mqCleanup) mqCleanup();
    if (Error e = etcdConn->Close()) logger::Errorf("关闭etcd: %v", e);
  };
  out.app = a;
  return out;
}

AppPtr NewApp(int argc, char** argv) {
  BlockStopSignals();
  std::vector<std::string> args(argv, argv + argc);
  config::SetProcessArgs(args);
  BuildResult r = BuildApp(settings::Global(), args);
  if (r.err) config::ExitStartup(r.err);
  return r.app;
}

}  // namespace kestrune::data_relay
