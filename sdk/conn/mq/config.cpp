#include "sdk/conn/mq/config.h"

#include "base/format.h"
#include "json/print.h"

namespace kestrune::mq {

std::string MQTTConfig::DNS() const { return Sprintf("tcp://%s:%d", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

std::string RabbitMQConfig::MaskedDNS() const {
  return Sprintf("amqp://%s:%s@%s:%d/%s", Username, MaskSecret(Password), Host, Port, VHost);
}

void goFormat(std::string& out, const MQTTConfig& c, bool plus) { json::PrintRecord(out, c, plus); }
void goFormat(std::string& out, const RabbitMQConfig& c, bool plus) {
  json::PrintRecord(out, c, plus);
}
void goFormat(std::string& out, const KafkaConfig& c, bool plus) {
  json::PrintRecord(out, c, plus);
}
void goFormat(std::string& out, const Config& c, bool plus) { json::PrintRecord(out, c, plus); }

}  // namespace kestrune::mq
