// A small relay instance for the start-up and shut-down tests: NewApp from
// the command line, then Start with a relay service whose start requests
// take as many milliseconds as their configuration says, so that a test can
// stop the instance while requests are running.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "sdk/data_relay/app.h"

namespace {

using namespace kestrune;

class SlowRelay : public data_relay::DataRelay {
 public:
  Error Start(const Context& ctx, data_relay::App&, const std::string& config) override {
    int ms = 0;
    try {
      ms = std::stoi(config);
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    logger::WithContext(ctx).Infof("testapp: start done %s", config);
    return {};
  }
  data_relay::ProxyReply HttpProxy(const Context&, data_relay::App&, const std::string&,
                                   const data_relay::Headers*, const std::string&) override {
    return {"pong", {}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  logger::Infof("启动服务: 版本=%s", "test");
  auto app = data_relay::NewApp(argc, argv);
  app->Start(std::make_shared<SlowRelay>());
}
