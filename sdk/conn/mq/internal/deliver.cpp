#include "sdk/conn/mq/internal/deliver.h"

#include <exception>

#include "logger/logger.h"

namespace kestrune::mq::internal {

void LogDeliveryError(const std::string& topic, std::string_view what) {
  logger::Errorf("订阅数据,处理消息错误,topic:%s,错误:%s", topic, what);
}

void Deliver(const Handler& handler, const std::string& topic, std::string_view sep, int splitN,
             std::string_view payload) {
  try {
    handler(topic, SplitTopic(topic, sep, splitN), payload);
  } catch (const std::exception& e) {
    LogDeliveryError(topic, e.what());
  } catch (...) {
    LogDeliveryError(topic, "unknown exception");
  }
}

}  // namespace kestrune::mq::internal
