#include "sdk/data_relay/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// The stop signals are blocked in every thread and taken by one watcher
// thread with sigwait. Until Start subscribes, a stop signal ends the
// process as its default action would; afterwards the first one is handed
// to Start and later ones are dropped.
struct StopSignals {
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
  int received = 0;
};

StopSignals& stopSignalState() {
  static auto* s = new StopSignals;  // never destroyed: the watcher outlives main
  return *s;
}

[[noreturn]] void dieBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action ends the process
}

void watchStopSignals() {
  sigset_t set = stopSignals();
  StopSignals& s = stopSignalState();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock<std::mutex> l(s.mu);
    if (!s.subscribed) {
      l.unlock();
      dieBySignal(sig);
    }
    if (s.received == 0) {
      s.received = sig;
      s.cv.notify_all();
    }
  }
}

// Subscribes to the stop signals and waits for the first one.
int waitForStopSignal() {
  StopSignals& s = stopSignalState();
  std::unique_lock<std::mutex> l(s.mu);
  s.subscribed = true;
  s.cv.wait(l, [&] { return s.received != 0; });
  return s.received;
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
    // From here a stop signal no longer ends the process by itself: the
    // first one shuts down; later ones neither interrupt nor repeat that.
    int sig = waitForStopSignal();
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

Error InterceptStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    std::thread(watchStopSignals).detach();
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return errors::Errorf("创建信号线程错误: %s", std::string(e.what()));
  }
  return {};
}

BuildResult BuildApp(settings::Loader& loader, const std::vector<std::string>& args) {
  BuildResult out;
  // Settings: options, defaults, environment, file, store documents,
  // required settings.
  if (Error e = config::Load(loader, config::Cfg, args)) {
    out.err = e;
    return out;
  }
  if (Error e = logger::InitLogger(config::Cfg.Log)) {
    out.err = errors::Errorf("初始化日志错误: %w", e);
    return out;
  }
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
  if (Error e = InterceptStopSignals()) config::ExitStartup(e);
  std::vector<std::string> args(argv, argv + argc);
  config::SetProcessArgs(args);
  BuildResult r = BuildApp(settings::Global(), args);
  if (r.err) config::ExitStartup(r.err);
  return r.app;
}

}  // namespace kestrune::data_relay
