#include "sdk/data_relay/app.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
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

// Until Start subscribes, the stop signals keep their default action: one
// ends the process at once (killed by the signal), whatever start-up is
// waiting for. Start then installs a handler that only writes the signal's
// number into a pipe, and waits on that pipe: the first signal shuts down,
// later ones add bytes nobody reads (the handler never blocks). A handler
// rather than sigwait, because sigwait needs the signals blocked in every
// thread from the very start, and a thread of its own to take them then.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(stopPipe[1], &b, 1);
  (void)n;
  errno = saved;
}

// Subscribes to the stop signals; false when there is no pipe, and the
// default action then stays, which also stops the instance.
bool subscribeStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    logger::Errorf("订阅停止信号: %s", std::string(std::strerror(errno)));
    return false;
  }
  ::fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART the read below returns on a signal (EINTR, read
  // again): a runtime that defers handlers to the end of the interrupted
  // call (ThreadSanitizer's does) would otherwise run ours only after a
  // read that never ends.
  sa.sa_flags = 0;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return true;
}

// Waits for the first stop signal; without a subscription it waits for the
// default action to end the process.
int waitForStopSignal(bool subscribed) {
  if (!subscribed)
    for (;;) ::pause();
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(stopPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    for (;;) ::pause();  // not reached: nothing closes the pipe
  }
}

// Tells the service manager how the instance is doing (READY=1, STOPPING=1);
// does nothing when it was not started by one (no NOTIFY_SOCKET). The
// variable stays in the environment: the same process sends again later,
// and other threads (gRPC's, the logger's) may read the environment while
// unsetenv would change it under them.
void notifyManager(const char* state) {
  int r = sd_notify(0, state);
  if (r < 0) logger::Warnf("通知服务管理器错误: %s %s", state, std::string(std::strerror(-r)));
}

class app final : public App, public std::enable_shared_from_this<app> {
 public:
  std::shared_ptr<apiclient::Client> GetAPIClient() override { return apiClient; }
  mq::MQPtr GetMQ() override { return mq; }
  std::string GetProjectId() override { return config::Cfg.Project; }

  [[noreturn]] void Start(DataRelayPtr relay) override {
    cli = std::make_shared<Client>();
    cli->Start(shared_from_this(), std::move(relay));
    // From here a stop signal no longer ends the process by itself: the
    // first one shuts down; later ones neither interrupt nor repeat that.
    bool subscribed = subscribeStopSignals();
    // Start-up has succeeded (settings and store read, the queue connected,
    // the relay connection started). Reported after the subscription, so
    // that a stop the manager sends once it sees the instance ready is an
    // orderly one.
    notifyManager("READY=1");
    int sig = waitForStopSignal(subscribed);
    notifyManager("STOPPING=1");
    cli->Stop();
    logger::Debugf("关闭服务: 信号=%v", signalName(sig));
    if (clean) clean();
    // Like the platform's services, end without running exit-time
    // destructors under the threads that are still running (request
    // threads, the profiling server); every log line is already written.
    std::fflush(nullptr);
    std::_Exit(0);
  }

  ClientPtr cli;
  std::shared_ptr<etcd::Client> etcdConn;
  std::shared_ptr<apiclient::Client> apiClient;
  std::function<void()> clean;
  mq::MQPtr mq;
  std::optional<PprofHandle> pprof;
};

}  // namespace

void UnblockStopSignals() {
  // A mask inherited from whoever started us must not keep the stop signals
  // from ending start-up.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
  UnblockStopSignals();
  std::vector<std::string> args(argv, argv + argc);
  config::SetProcessArgs(args);
  BuildResult r = BuildApp(settings::Global(), args);
  if (r.err) config::ExitStartup(r.err);
  return r.app;
}

}  // namespace kestrune::data_relay
