// Settings of the connection to the platform's data-relay service (the
// `dataRelayGrpc` group of the relay settings, see
// sdk/data_relay/config/config.h for the whole record and its defaults).
//
//   const data_relay::Config& c = config::Cfg.DataRelayGrpc;
//   target = Sprintf("%s:%d", c.Host, c.Port);   // the channel's target
//
// "%+v" prints {Host:data-relay Port:9232 Health:{RequestTime:10s Retry:3}
// WaitTime:5s Timeout:10m0s Limit:100}.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "json/print.h"

namespace kestrune::data_relay {

// Health checking of the connection.
struct Health {
  // Time limit of one health call.
  Duration RequestTime{};
  // Extra health attempts after a failed one, and the factor of the
  // stream-test interval.
  int64_t Retry = 0;
};
KESTRUNE_JSON(Health, (RequestTime, "requestTime"), (Retry, "retry"))

struct Config {
  std::string Host;  // host of the data-relay service
  int64_t Port = 0;  // its port
  struct Health Health;
  // Pause between reconnections, between stream openings and between health
  // checks.
  Duration WaitTime{};
  // Time limit of each request's handling (the context the relay service
  // gets). The dial returns at once and has none: connecting happens in
  // the calls, bounded by the health call's requestTime.
  Duration Timeout{};
  // Largest gRPC message sent or received, in MiB (times 1,048,576 bytes).
  int64_t Limit = 0;
};
KESTRUNE_JSON(Config, (Host, "host"), (Port, "port"), (Health, "health"), (WaitTime, "waitTime"),
              (Timeout, "timeout"), (Limit, "limit"))

inline void goFormat(std::string& out, const Health& h, bool plus) {
  json::PrintRecord(out, h, plus);
}
inline void goFormat(std::string& out, const Config& c, bool plus) {
  json::PrintRecord(out, c, plus);
}

}  // namespace kestrune::data_relay
