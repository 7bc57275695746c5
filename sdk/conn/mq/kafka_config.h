// Settings of the Kafka connector (the `kafka` entry of the `mq` group).
//
// The record's field list has no key tags: its settings keys are the field
// names ("mq.kafka.brokers", "mq.kafka.groupId", ...). "%+v" prints it as
// {Brokers:[kafka:9092] Version: GroupID: ...}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "json/json.h"

namespace kestrune::mq {

struct KafkaConfig {
  // Broker addresses (host:port); at least one is required.
  std::vector<std::string> Brokers;
  // Protocol version spoken, as dotted numbers ("2.8.1", "0.10.2.0");
  // empty means 0.10.2.0.
  std::string Version;
  // Consumer group of every subscription.
  std::string GroupID;
  // Client identifier sent to the brokers; empty keeps the client's default.
  std::string ClientID;
  // Requests in flight per broker connection; 0 keeps the client's default.
  int64_t MaxOpenRequests = 0;
  // Partitioner of published messages: "Hash" (also any unknown name),
  // "ReferenceHash", "CRC32Balancer" or "Murmur2Balancer" (round robin).
  std::string Balancer;
  // When given, every published message goes to this partition.
  std::optional<int32_t> Partition;
  // When given, switches the automatic offset commit on or off (on if absent).
  std::optional<bool> AutoCommit;
};

KESTRUNE_JSON(KafkaConfig, (Brokers), (Version), (GroupID), (ClientID), (MaxOpenRequests),
              (Balancer), (Partition), (AutoCommit))

void goFormat(std::string& out, const KafkaConfig& c, bool plus);

}  // namespace kestrune::mq
