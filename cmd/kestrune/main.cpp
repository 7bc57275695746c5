// Kestrune: the OPC DA instance of the platform's data-relay service.
#include "internal/service/opcda_server.h"
#include "logger/logger.h"
#include "sdk/data_relay/app.h"

#ifndef KESTRUNE_VERSION
#define KESTRUNE_VERSION "dev"
#endif

int main(int argc, char** argv) {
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
