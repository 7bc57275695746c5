#include "internal/service/opcda_server.h"

#include <malloc.h>

#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"

namespace kestrune::service {

namespace {

// A setting can be tens of MiB, decoded into many small records. Once such a
// setting (or the decoded form of one) is gone, its memory lies free inside
// the allocator's arenas, which glibc keeps rather than returning; the
// process would stay at its largest setting's size for good. Giving it back
// costs a walk over the heap, so it is done only after large ones.
constexpr size_t kReturnMemoryAbove = 1 << 20;

void returnFreeMemory() { malloc_trim(0); }

// The encoded setting, shared by the runs that publish it; a large one gives
// its memory back to the system when the last run lets go of it.
std::shared_ptr<const std::string> shareSetting(std::string text) {
  return std::shared_ptr<const std::string>(new std::string(std::move(text)),
                                            [](const std::string* s) {
                                              bool large = s->capacity() > kReturnMemoryAbove;
                                              delete s;
                                              if (large) returnFreeMemory();
                                            });
}

}  // namespace

OpcdaServer::OpcdaServer(std::chrono::steady_clock::duration interval) : interval_(interval) {}

OpcdaServer::~OpcdaServer() { Scheduler.Stop(); }

std::shared_ptr<OpcdaServer> NewOpcdaServer() { return std::make_shared<OpcdaServer>(); }

data_relay::ProxyReply OpcdaServer::HttpProxy(const Context&, data_relay::App&, const std::string&,
                                              const data_relay::Headers*, const std::string&) {
  return {std::string(), errors::New("未实现")};
}

Error OpcdaServer::Start(const Context& ctx, data_relay::App& app, const std::string& config) {
  {
    std::lock_guard<std::mutex> l(lock_);
    app_ = &app;
    api_ = app.GetAPIClient();
  }
  if (logger::Default().IsLevelEnabled(logger::DebugLevel)) {
    logger::WithContext(ctx).Debugf("解析配置: 配置=%s", config);
  }
  entity::ReceiveConfig rc;
  if (Error err = json::Unmarshal(config, rc)) {
    logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("解析配置: 配置不正确");
    return err;
  }
  rc.Setting.Project = app.GetProjectId();
  auto [text, encodeErr] = json::Marshal(rc.Setting);
  rc = entity::ReceiveConfig();
  if (config.size() > kReturnMemoryAbove) returnFreeMemory();
  auto encoded = shareSetting(std::move(text));

  // One publishing job for the life of the server: a new setting is
  // published at once and then every interval from then on. (Adding a job
  // per start request would publish the same setting ever more often.)
  const std::optional<data_relay::Arrival> arrival = data_relay::ArrivalOf(ctx);
  std::optional<service::Scheduler::JobId> rerun;
  {
    std::lock_guard<std::mutex> l(lock_);
    // A request received after this one has already put its setting in
    // effect (and asks for its run): this one is answered, and its setting
    // goes with `encoded` at the end of this call.
    if (arrival && *arrival <= settingArrival_) return Error();
    if (arrival) settingArrival_ = *arrival;
    // The old text goes with `encoded` at the end of this call, outside the
    // lock, unless a run still holds it.
    std::swap(setting_, encoded);
    settingErr_ = encodeErr;
    if (!job_) {
      std::weak_ptr<OpcdaServer> self = weak_from_this();
      job_ = Scheduler.Every(interval_, [self] {
        if (auto s = self.lock()) s->publishRun();
      });
    } else {
      rerun = job_;
    }
  }
  // The scheduler is started and told outside the server's lock: a run
  // takes that lock to read the setting.
  Scheduler.Start();
  if (rerun) Scheduler.RunNow(*rerun);
  return Error();
}

void OpcdaServer::publishRun() {
  Error err = PublishTopic();
  // A run that the stop ended (the queue was closed under it) is no failure.
  if (err && !errors::Is(err, mq::ErrClosed())) {
    // A failed run is retried by the next one; say so, or an instance on a
    // queue that refuses every publish looks healthy while sending nothing.
    Context ctx = logger::NewModuleContext(Background(), "启动服务");
    logger::WithContext(ctx).Errorf("发布配置错误: %s", err.Text());
  }
}

std::shared_ptr<const std::string> OpcdaServer::EncodedSetting() {
  std::lock_guard<std::mutex> l(lock_);
  return setting_;
}

Error OpcdaServer::PublishTopic() {
  std::shared_ptr<const std::string> text;
  data_relay::App* app;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (settingErr_) return settingErr_;
    text = setting_;
    app = app_;
  }
  if (!app || !text) return errors::New("未启动");
  mq::MQPtr q = app->GetMQ();
  if (!q) return errors::New("消息队列为空");
  return q->Publish(Background(), {"dataRelay", "topics"}, *text);
}

Error OpcdaServer::Connect(mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  return Error();
}

Error OpcdaServer::Lost(mq::MQ&) { return Error(); }

}  // namespace kestrune::service
