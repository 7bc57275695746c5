// Kestrune: the OPC DA instance of the platform's data-relay service.
#include <malloc.h>

#include "internal/service/opcda_server.h"
#include "logger/logger.h"
#include "sdk/data_relay/app.h"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "dev"
#endif

namespace {

// The allocator's policy for this process, set before any thread exists.
//
// A start setting can be tens of MiB; it is received, decoded and encoded on
// whichever threads gRPC and the request pool give it, each with a malloc
// arena of its own. glibc raises its mmap threshold (up to 32 MiB) and with
// it its trim threshold (to twice that) each time a large block is freed;
// from then on the free top of a thread's arena is kept up to that size, and
// malloc_trim does not shrink the top of any arena but the main one. Three
// 50 MiB settings then `{}` left about 90 MB of such tops resident (RssAnon
// 98 MB against 6 MB before; measured with scripts/bench.sh). Fixing both
// thresholds at glibc's own start values keeps blocks of 128 KiB and more in
// mappings of their own, returned when freed, and lets every arena give its
// top back above 128 KiB: RssAnon is then 7 MB once `{}` is published. The
// request path allocates nothing that large, so it runs as before.
//
// One arena for all threads: glibc gives each new thread an arena of its own
// (up to 8 per core), and an arena is never given back, even when its thread
// ends; each keeps the free memory of its thread's busiest moment. After a
// burst the relay has some 40 threads (request workers, gRPC's, its own
// loops). scripts/bench.sh, RssAnon after 100,000 start requests (idle
// 3.4 MB): 7.4 to 9.7 MB with an arena per thread, 4.9 to 5.7 MB with one
// (two: 5.8 to 6.0 MB), and bursts of 1,000 took no longer: the relay's
// allocations are small and mostly served from each thread's own cache
// without taking the arena's lock. Set before any thread is made, as a
// thread keeps the arena it has.
void setAllocatorPolicy() {
  constexpr int kThreshold = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  mallopt(M_TRIM_THRESHOLD, kThreshold);
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main(int argc, char** argv) {
  setAllocatorPolicy();
  using namespace kestrune;
  logger::Infof("启动服务: 版本=%s", KESTRUNE_VERSION);
  auto app = data_relay::NewApp(argc, argv);
#ifdef KESTRUNE_PUBLISH_INTERVAL_MS
  // Test build only: the same program with a short publishing interval.
  app->Start(std::make_shared<service::OpcdaServer>(
      std::chrono::milliseconds(KESTRUNE_PUBLISH_INTERVAL_MS)));
#else
  app->Start(service::NewOpcdaServer());
#endif
}
