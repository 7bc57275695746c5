#include "sdk/conn/mq/mq.h"

#include <algorithm>
#include <cctype>

#include "errors/errors.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/kafka.h"
#include "sdk/conn/mq/mqtt.h"
#include "sdk/conn/mq/rabbit.h"

namespace kestrune::mq {

const Error& ErrClosed() {
  static const Error e = PlainError("channel/connection is not open");
  return e;
}

NewResult NewMQ(const Config& cfg) {
  std::string kind = cfg.Type;
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return char(std::toupper(c)); });
  if (kind == "MQTT") return NewMQTTClient(cfg.MQTT);
  if (kind == "RABBIT") return NewRabbitClient(cfg.Rabbit);
  if (kind == "KAFKA") return NewKafkaClient(cfg.Kafka);
  return NewResult{nullptr, [] {}, errors::New("未知mq类型")};
}

std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  if (sep.empty()) {
    // Go splits into single characters (UTF-8 aware there; bytes suffice for
    // topics here, nobody splits with an empty separator).
    while (!topic.empty() && (n < 0 || int(parts.size()) < n - 1)) {
      parts.emplace_back(topic.substr(0, 1));
      topic.remove_prefix(1);
    }
    if (!topic.empty()) parts.emplace_back(topic);
    return parts;
  }
  while (n < 0 || int(parts.size()) < n - 1) {
    size_t at = topic.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(topic.substr(0, at));
    topic.remove_prefix(at + sep.size());
  }
  parts.emplace_back(topic);
  return parts;
}

std::string JoinTopic(const TopicParts& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace kestrune::mq
