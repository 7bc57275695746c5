// Settings of the message queue (the `mq` group of the relay settings).
//
// Only the group that `Type` selects is used. Records print with "%+v" as
// {Field:value ...}; passwords are masked so the settings log can print the
// whole record.
#pragma once

#include <string>

#include "base/context.h"
#include "sdk/conn/mq/kafka_config.h"

namespace kestrune::mq {

// MQTT broker ("mq.mqtt"). KeepAlive, ConnectTimeout and ProtocolVersion are
// read from the settings but have no effect: the connector always uses a
// 60 s keep-alive, a 20 s connect time-out and MQTT 3.1.1.
struct MQTTConfig {
  std::string Host;              // "host"
  int Port = 0;                  // "port"
  std::string Username;          // "username"
  std::string Password;          // "password"
  unsigned KeepAlive = 0;        // "keepAlive"
  unsigned ConnectTimeout = 0;   // "connectTimeout"
  unsigned ProtocolVersion = 0;  // "protocolVersion"

  // Broker address "tcp://host:port".
  std::string DNS() const;
};

// RabbitMQ broker ("mq.rabbit"). Exchange and Queue have no effect: the
// names come from each call's Context.
struct RabbitMQConfig {
  std::string Host;      // "host"
  int Port = 0;          // "port"
  std::string Username;  // "username"
  std::string Password;  // "password"
  std::string VHost;     // "vHost"; empty selects the default virtual host "/"
  std::string Exchange;  // "exchange"
  std::string Queue;     // "queue"

  // Broker URL "amqp://user:password@host:port/vhost", values as they are.
  // It holds the password: never log it; see MaskedDNS.
  std::string DNS() const;
  // The same URL with the password masked, for log lines and errors.
  std::string MaskedDNS() const;
};

// The `mq` group.
struct Config {
  std::string Type;       // "type": "mqtt", "rabbit" or "kafka", any case
  Duration Timeout{};     // "timeout": read by nothing
  MQTTConfig MQTT;        // "mqtt"
  RabbitMQConfig Rabbit;  // "rabbit"
  KafkaConfig Kafka;      // "kafka"
};

void goFormat(std::string& out, const MQTTConfig& c, bool plus);
void goFormat(std::string& out, const RabbitMQConfig& c, bool plus);
void goFormat(std::string& out, const Config& c, bool plus);

}  // namespace kestrune::mq
