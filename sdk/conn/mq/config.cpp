#include "sdk/conn/mq/config.h"

#include <cstdint>

#include "base/format.h"

namespace kestrune::mq {

namespace {

// Go's time.Duration text ("60s" prints as "1m0s", 1500ms as "1.5s").
std::string goDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  // Integer part and a fraction of `digits` digits with trailing zeros dropped.
  auto frac = [](uint64_t v, int digits, std::string& out) {
    std::string f;
    bool nonzero = false;
    for (int i = 0; i < digits; ++i) {
      int digit = int(v % 10);
      nonzero = nonzero || digit != 0;
      if (nonzero) f.insert(f.begin(), char('0' + digit));
      v /= 10;
    }
    out = std::to_string(v);
    if (!f.empty()) out += "." + f;
  };
  std::string out;
  if (u < 1000000000ULL) {
    std::string num;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      frac(u, 3, num);
      out = num + "µs";
    } else {
      frac(u, 6, num);
      out = num + "ms";
    }
  } else {
    std::string secs;
    frac(u % 60000000000ULL, 9, secs);
    uint64_t mins = u / 60000000000ULL;
    if (mins == 0) {
      out = secs + "s";
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + secs + "s";
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string MQTTConfig::DNS() const { return Sprintf("tcp://%s:%d", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

std::string RabbitMQConfig::MaskedDNS() const {
  return Sprintf("amqp://%s:%s@%s:%d/%s", Username, MaskSecret(Password), Host, Port, VHost);
}

std::string MaskSecret(const std::string& secret) { return secret.empty() ? "" : "******"; }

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
  p.field("Type", c.Type).field("Timeout", Raw{goDuration(c.Timeout)});
  p.field("MQTT", c.MQTT).field("Rabbit", c.Rabbit).field("Kafka", c.Kafka);
  p.end();
}

}  // namespace kestrune::mq
