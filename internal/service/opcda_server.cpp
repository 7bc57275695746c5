#include "internal/service/opcda_server.h"

#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"

namespace kestrune::service {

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

  // One publishing job for the life of the server: a new setting is
  // published at once and then every interval from then on. (Adding a job
  // per start request would publish the same setting ever more often.)
  std::lock_guard<std::mutex> l(lock_);
  setting_ = std::move(rc.Setting);
  if (!Scheduler.IsRunning()) Scheduler.Start();
  if (!job_) {
    std::weak_ptr<OpcdaServer> self = weak_from_this();
    job_ = Scheduler.Every(interval_, [self] {
      if (auto s = self.lock()) s->publishRun();
    });
  } else {
    Scheduler.RunNow(*job_);
  }
  return Error();
}

void OpcdaServer::publishRun() {
  if (Error err = PublishTopic()) {
    // A failed run is retried by the next one; say so, or an instance on a
    // queue that refuses every publish looks healthy while sending nothing.
    Context ctx = logger::NewModuleContext(Background(), "启动服务");
    logger::WithContext(ctx).Errorf("发布配置错误: %s", err.Text());
  }
}

Error OpcdaServer::PublishTopic() {
  entity::SettingStruct setting;
  data_relay::App* app;
  {
    std::lock_guard<std::mutex> l(lock_);
    setting = setting_;
    app = app_;
  }
  if (!app) return errors::New("未启动");
  auto [text, err] = json::Marshal(setting);
  if (err) return err;
  mq::MQPtr q = app->GetMQ();
  if (!q) return errors::New("消息队列为空");
  return q->Publish(Background(), {"dataRelay", "topics"}, text);
}

Error OpcdaServer::Connect(mq::MQ&) {
  logger::Debugf("连接后订阅实时数据");
  return Error();
}

Error OpcdaServer::Lost(mq::MQ&) { return Error(); }

}  // namespace kestrune::service
