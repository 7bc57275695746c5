#include "sdk/conn/mq/config.h"

#include "base/duration.h"
#include "base/format.h"

namespace kestrune::mq {

std::string MQTTConfig::DNS() const { return Sprintf("tcp://%s:%d", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

std::string RabbitMQConfig::MaskedDNS() const {
  return Sprintf("amqp://%s:%s@%s:%d/%s", Username, MaskSecret(Password), Host, Port, VHost);
}

void goFormat(std::string& out, const MQTTConfig& c, bool plus) {
  RecordPrinter p(out, plus);
  p.field("Host", c.Host).field("Port", c.Port).field("Username", c.Username);
  p.field("Password", MaskSecret(c.Password)).field("KeepAlive", c.KeepAlive);
  p.field("ConnectTimeout", c.ConnectTimeout).field("ProtocolVersion", c.ProtocolVersion);
  p.end();
}

void goFormat(std::string& out, const RabbitMQConfig& c, bool plus) {
  RecordPrinter p(out, plus);
  p.field("Host", c.Host).field("Port", c.Port).field("Username", c.Username);
  p.field("Password", MaskSecret(c.Password)).field("VHost", c.VHost);
  p.field("Exchange", c.Exchange).field("Queue", c.Queue);
  p.end();
}

void goFormat(std::string& out, const Config& c, bool plus) {
  RecordPrinter p(out, plus);
  p.field("Type", c.Type).field("Timeout", PrintedDuration{c.Timeout});
  p.field("MQTT", c.MQTT).field("Rabbit", c.Rabbit).field("Kafka", c.Kafka);
  p.end();
}

}  // namespace kestrune::mq
