// Settings of the message queue (the `mq` group of the relay settings).
//
// Only the group that `Type` selects is used. Each record's field list below
// it gives the settings keys and the JSON form; records print with "%+v" as
// {Field:value ...}, passwords masked so the settings log can print the
// whole record.
#pragma once

#include <string>

#include "base/context.h"
#include "json/json.h"
#include "sdk/conn/mq/kafka_config.h"

namespace kestrune::mq {

// MQTT broker ("mq.mqtt"). KeepAlive, ConnectTimeout and ProtocolVersion are
// read from the settings but have no effect: the connector always uses a
// 60 s keep-alive, a 20 s connect time-out and MQTT 3.1.1.
struct MQTTConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  unsigned KeepAlive = 0;
  unsigned ConnectTimeout = 0;
  unsigned ProtocolVersion = 0;

  // Broker address "tcp://host:port".
  std::string DNS() const;
};
KESTRUNE_JSON(MQTTConfig, (Host, "host"), (Port, "port"), (Username, "username"),
              (Password, "password", json::Secret), (KeepAlive, "keepAlive"),
              (ConnectTimeout, "connectTimeout"), (ProtocolVersion, "protocolVersion"))

// RabbitMQ broker ("mq.rabbit"). Exchange is where a publish goes when its
// call's Context names no exchange (empty: such a publish fails). Queue has
// no effect: a subscription takes both names from its call's Context.
struct RabbitMQConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;  // empty selects the default virtual host "/"
  std::string Exchange;
  std::string Queue;

  // Broker URL "amqp://user:password@host:port/vhost", values as they are.
  // It holds the password: never log it; see MaskedDNS.
  std::string DNS() const;
  // The same URL with the password masked, for log lines and errors.
  std::string MaskedDNS() const;
};
KESTRUNE_JSON(RabbitMQConfig, (Host, "host"), (Port, "port"), (Username, "username"),
              (Password, "password", json::Secret), (VHost, "vHost"), (Exchange, "exchange"),
              (Queue, "queue"))

// The `mq` group.
struct Config {
  std::string Type;    // "mqtt", "rabbit" or "kafka", any case
  Duration Timeout{};  // read by nothing
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};
KESTRUNE_JSON(Config, (Type, "type"), (Timeout, "timeout"), (MQTT, "mqtt"), (Rabbit, "rabbit"),
              (Kafka, "kafka"))

void goFormat(std::string& out, const MQTTConfig& c, bool plus);
void goFormat(std::string& out, const RabbitMQConfig& c, bool plus);
void goFormat(std::string& out, const Config& c, bool plus);

}  // namespace kestrune::mq
