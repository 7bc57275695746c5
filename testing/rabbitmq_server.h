// A real RabbitMQ broker for tests, run as root without a service manager on
// free 127.0.0.1 ports with its own home, node name, epmd and data in a
// temporary directory.
//
// Start-up takes several seconds, so a test binary normally shares one
// broker, started on first use and stopped when the process exits:
//
//   auto& rabbit = RabbitMQServer::Shared();
//   ASSERT_TRUE(rabbit.Ready());
//   cfg.Host = rabbit.Host(); cfg.Port = rabbit.port();   // guest/guest
//
// The broker detaches from the process that starts it; this process becomes
// the reaper of such orphans, and a small guard process stops the broker and
// its epmd if the test process dies without doing so.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrune::testing {

class RabbitMQServer {
 public:
  RabbitMQServer();
  ~RabbitMQServer();
  RabbitMQServer(const RabbitMQServer&) = delete;
  RabbitMQServer& operator=(const RabbitMQServer&) = delete;

  // The broker shared by the test binary, started on the first call (which
  // blocks until it is up or failed). Check Ready() before use.
  static RabbitMQServer& Shared();

  // Starts the broker and waits until it runs (up to 90 s). After a Stop the
  // same ports and data are used again.
  ::testing::AssertionResult Start();
  // Stops the broker and its epmd. Idempotent.
  ::testing::AssertionResult Stop();
  // Success while the broker runs; otherwise why it does not.
  ::testing::AssertionResult Ready() const;

  std::string Host() const { return "127.0.0.1"; }
  int port() const { return amqpPort_; }
  std::string Username() const { return "guest"; }
  std::string Password() const { return "guest"; }
  // "amqp://guest:guest@127.0.0.1:port/".
  std::string URL() const;

  // Runs rabbitmqctl against this broker (e.g. {"list_queues"} or
  // {"close_all_connections", "test"}).
  ChildResult Rabbitmqctl(const std::vector<std::string>& args,
                          Seconds timeout = std::chrono::seconds(60));
  std::string LogTail(int lines = 40) const;

 private:
  EnvOverrides env() const;
  void stopGuard();
  void reapDetached();

  mutable std::mutex mu_;
  std::unique_ptr<TempDir> dir_;
  std::string nodeName_;
  int amqpPort_ = 0, distPort_ = 0, epmdPort_ = 0;
  bool running_ = false;
  std::string failure_ = "not started";
  ChildProcess guard_;
  int guardPipe_ = -1;
  pid_t owner_;
};

// The broker's memory alarm for as long as this lives, as on a host short of
// memory: the broker stops reading from every connection that publishes
// (telling those that announced connection.blocked, with its reason "low on
// memory") and keeps sending to consumers, until the alarm is lifted.
//
//   MemoryAlarm alarm(rabbit);
//   ASSERT_TRUE(alarm.Raised());
//   ...                                    // publishes are blocked
//   ASSERT_TRUE(alarm.Lift());             // or at the end of the scope
class MemoryAlarm {
 public:
  explicit MemoryAlarm(RabbitMQServer& broker);
  ~MemoryAlarm();
  MemoryAlarm(const MemoryAlarm&) = delete;
  MemoryAlarm& operator=(const MemoryAlarm&) = delete;

  const ::testing::AssertionResult& Raised() const { return raised_; }
  // Lifts the alarm (the broker's threshold back to the harness's own);
  // idempotent.
  ::testing::AssertionResult Lift();

 private:
  RabbitMQServer& broker_;
  ::testing::AssertionResult raised_;
  bool lifted_ = false;
};

}  // namespace kestrune::testing
