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
  app->Start(service::NewOpcdaServer());
}
