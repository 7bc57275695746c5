// The relay's settings assembly as a program of its own, for the tests of
// how start-up ends: MustLoad on the command line, then exit 0. Each run is
// a fresh process, as the relay is at its first line. A child forked from
// the multi-threaded test binary is not: it may only make async-signal-safe
// calls until it execs, yet the assembly dials etcd through gRPC, which
// starts threads and takes locks that the fork may have copied held.
#include "sdk/data_relay/config/config.h"

int main(int argc, char** argv) {
  kestrune::data_relay::config::MustLoad(argc, argv);
  return 0;
}
