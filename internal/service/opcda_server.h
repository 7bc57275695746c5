// The OPC DA relay service: keeps the relay setting that start requests hand
// it and announces it as JSON on the message queue under the topic parts
// "dataRelay" and "topics", at once and then every minute. HTTP-proxy
// requests are refused with "未实现".
//
// Start requests run in parallel and finish in any order; the setting that
// stays is the one of the request received last (its arrival number, see
// sdk/data_relay/arrival.h), not the one whose call came last. An older
// request that lost that race is answered as any other, and its setting is
// dropped. A call without a number (a direct call) always counts as the
// newest.
//
//   auto server = service::NewOpcdaServer();
//   app->Start(server);
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/entity/entity.h"
#include "internal/service/scheduler.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/data_relay/app.h"
#include "sdk/data_relay/arrival.h"

namespace kestrune::service {

class OpcdaServer : public data_relay::DataRelay,
                    public mq::Callback,
                    public std::enable_shared_from_this<OpcdaServer> {
 public:
  // interval: how often the setting is published (a minute in the product).
  explicit OpcdaServer(std::chrono::steady_clock::duration interval = std::chrono::minutes(1));
  ~OpcdaServer() override;

  data_relay::ProxyReply HttpProxy(const Context& ctx, data_relay::App& app,
                                   const std::string& type, const data_relay::Headers* headers,
                                   const std::string& body) override;
  Error Start(const Context& ctx, data_relay::App& app, const std::string& config) override;

  // Publishes the current setting once.
  [[nodiscard]] Error PublishTopic();
  // The current setting as published, or its encoding error; no text before
  // the first accepted start request.
  std::shared_ptr<const std::string> EncodedSetting();

  Error Connect(mq::MQ& q) override;
  Error Lost(mq::MQ& q) override;

  // The job scheduler; runs the one publishing job.
  service::Scheduler Scheduler;

 private:
  void publishRun();

  std::mutex lock_;
  data_relay::App* app_ = nullptr;
  std::shared_ptr<apiclient::Client> api_;
  // The setting, encoded once when it is accepted; runs share the text
  // instead of each taking a copy, and it is freed once replaced and no run
  // holds it.
  std::shared_ptr<const std::string> setting_;
  Error settingErr_;  // why the setting could not be encoded
  // Arrival number of the start request whose setting is in effect; 0 while
  // none, or only unnumbered ones, came. Guarded by lock_, like the setting.
  data_relay::Arrival settingArrival_ = 0;
  std::chrono::steady_clock::duration interval_;
  std::optional<service::Scheduler::JobId> job_;
};

// A server with a new scheduler, not started, and nothing else set.
std::shared_ptr<OpcdaServer> NewOpcdaServer();

}  // namespace kestrune::service
