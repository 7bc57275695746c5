// A real mosquitto broker for tests on a free 127.0.0.1 port.
//
//   MosquittoServer broker;                       // anonymous access
//   ASSERT_TRUE(broker.Start());
//   cfg.Host = "127.0.0.1"; cfg.Port = broker.port();
//   broker.Stop();  ...  ASSERT_TRUE(broker.Start());   // same port again
//
// The broker keeps no state across a restart (persistence off), never drops
// or delays QoS 0 messages to slow subscribers (no queue limit, TCP_NODELAY)
// and runs as root so that it stays a plain child of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrune::testing {

struct MosquittoOptions {
  // When both are set the broker accepts only this user (no anonymous
  // access).
  std::string username;
  std::string password;
};

class MosquittoServer {
 public:
  explicit MosquittoServer(MosquittoOptions options = {});
  ~MosquittoServer();
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;

  // Starts the broker (on the same port as before after a Stop) and waits
  // until it accepts connections (up to 15 s).
  ::testing::AssertionResult Start();
  // SIGTERM, SIGKILL after 10 s, reaped. Idempotent.
  void Stop();
  bool Running();

  int port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  // "tcp://127.0.0.1:port".
  std::string Address() const;
  std::string LogTail(int lines = 40) const;

 private:
  MosquittoOptions options_;
  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace kestrune::testing
