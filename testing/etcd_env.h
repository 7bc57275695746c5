// The etcd and the log of the tests that meet the platform through its
// registry: one etcd server and one client of it for the whole test binary,
// and the process's log written as JSON records, DEBUG and up, to a file
// that LogMark reads.
//
//   using Env = testing::EtcdLogEnv;
//   ASSERT_TRUE(Env::get().etcd.Put("/microservices/core/c1", text));
//   testing::EnvLogMark mark;
//   ... EXPECT_EQ(mark.Count("stopped following"), 1u);
#pragma once

#include <memory>
#include <string>

#include "sdk/etcd/client.h"
#include "testing/etcd_server.h"
#include "testing/log_mark.h"

namespace kestrune::testing {

// The etcd of the whole test binary, started on first use (the binary stops
// when it cannot start), and a client of it.
EtcdServer& SharedEtcd();
std::shared_ptr<etcd::Client> SharedEtcdClient();

// The shared etcd with the log sent to a file. Made on first use and never
// destroyed: clients of it may outlive any test, and records are written
// until the process ends.
class EtcdLogEnv {
 public:
  static EtcdLogEnv& get();

  EtcdServer& etcd;
  std::shared_ptr<etcd::Client> client;
  std::string logFile;

 private:
  EtcdLogEnv();
};

// The messages the environment's log received since the mark was made.
struct EnvLogMark : LogMark {
  EnvLogMark() : LogMark(EtcdLogEnv::get().logFile) {}
};

}  // namespace kestrune::testing
