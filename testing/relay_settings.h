// The relay settings of a test that runs the relay connection against the
// stand-in data-relay service: fixed ids, the stand-in's port on loopback,
// quick reopening (waitTime 50 ms) and no stream test meanwhile, so that a
// stream reopened by the test does not drop the connection.
//
//   testing::UseStandInSettings(svc.Port(), std::chrono::seconds(10));
#pragma once

#include "base/duration.h"
#include "sdk/data_relay/config/config.h"

namespace kestrune::testing {

// timeout: each request's time limit.
inline void UseStandInSettings(int port, Duration timeout) {
  using namespace std::chrono_literals;
  data_relay::config::Cfg = data_relay::config::Config{};
  data_relay::config::Cfg.InstanceID = "inst";
  data_relay::config::Cfg.Project = "proj";
  data_relay::config::Cfg.Service.ID = "svc";
  data_relay::config::Cfg.Service.Name = "opcda";
  data_relay::Config& c = data_relay::config::Cfg.DataRelayGrpc;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Health.RequestTime = 2s;
  c.Health.Retry = 1000;
  c.WaitTime = 50ms;
  c.Timeout = timeout;
  c.Limit = 100;
}

}  // namespace kestrune::testing
