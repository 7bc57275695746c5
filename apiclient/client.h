// The platform client: the token holder, the registry look-ups and one
// per-service client for each platform service, built in one call at
// start-up. The platform operations (users, tables, drivers, flows, ...) are
// methods of Client; they reach every service through the per-service
// clients' accessors.
//
//   auto [client, cleanup, err] = apiclient::NewClient(etcdClient, cfg.App.API);
//   if (err) ... end start-up with err ...
//   auto [stub, e] = client->WarningClient->GetWarnServiceClient();
//   ...
//   cleanup();   // once, at shut-down: closes what was connected
#pragma once

#include <memory>

#include "apiclient/algorithm/client.h"
#include "apiclient/auth/client.h"
#include "apiclient/auth/credential.h"
#include "apiclient/config/config.h"
#include "apiclient/conn/registry_client.h"
#include "apiclient/core/client.h"
#include "apiclient/datarelay/client.h"
#include "apiclient/dataservice/client.h"
#include "apiclient/dataservice_model.h"
#include "apiclient/driver/client.h"
#include "apiclient/driver_records.h"
#include "apiclient/engine/client.h"
#include "apiclient/engine_records.h"
#include "apiclient/facade/call.h"
#include "apiclient/flow/client.h"
#include "apiclient/internal/service_client.h"
#include "apiclient/jsserver/client.h"
#include "apiclient/live/client.h"
#include "apiclient/report/client.h"
#include "apiclient/spm/client.h"
#include "apiclient/sync/client.h"
#include "apiclient/warning/client.h"
#include "base/error.h"
#include "sdk/etcd/client.h"
#include "sdk/settings/loader.h"

namespace kestrune::apiclient {

// Every part is made by NewClient and never replaced; the Client owns them
// all (the etcd client it was given stays the caller's).
class Client {
 public:
  std::shared_ptr<conn::RegistryClient> RegistryClient;  // on a registry handle of its own
  std::shared_ptr<auth::Client> AuthClient;              // the token holder
  std::shared_ptr<spm::Client> SpmClient;
  std::shared_ptr<core::Client> CoreClient;
  std::shared_ptr<flow::Client> FlowClient;
  std::shared_ptr<warning::Client> WarningClient;
  std::shared_ptr<driver::Client> DriverClient;
  std::shared_ptr<dataservice::Client> DataServiceClient;
  std::shared_ptr<engine::Client> FlowEngineClient;
  std::shared_ptr<report::Client> ReportClient;
  std::shared_ptr<live::Client> LiveClient;
  std::shared_ptr<algorithm::Client> AlgorithmClient;
  std::shared_ptr<datarelay::Client> DataRelayClient;
  std::shared_ptr<jsserver::Client> JsServerClient;
  std::shared_ptr<sync::Client> SyncClient;

  // The platform operations (the facade). Each facade file apiclient/<name>.cpp
  // defines the methods that its fragment declares; the fragments keep the
  // files' owners from editing one shared list.
#include "apiclient/facade/auth.inc"
#include "apiclient/facade/core.inc"
#include "apiclient/facade/core_backup.inc"
#include "apiclient/facade/core_tabledata.inc"
#include "apiclient/facade/driver.inc"
#include "apiclient/facade/engine.inc"
#include "apiclient/facade/flow.inc"
#include "apiclient/facade/dataservice.inc"
#include "apiclient/facade/report.inc"
#include "apiclient/facade/warning.inc"
#include "apiclient/facade/spm.inc"
#include "apiclient/facade/sync.inc"
#include "apiclient/facade/live.inc"
#include "apiclient/facade/jsserver.inc"
#include "apiclient/facade/algorithm.inc"
#include "apiclient/facade/data_relay.inc"
};
using ClientPtr = std::shared_ptr<Client>;

struct [[nodiscard]] NewClientResult {
  ClientPtr client;
  CleanupFunc cleanup;  // runs every per-service client's clean-up, in order
  Error err;            // set alone on failure
};

// Builds the platform client from the process's etcd client and the
// "App.API" settings:
//  1. reads the platform client's documents under c.EtcdConfig (empty:
//     "/vantrel/config/pro.json") in the store, together with every
//     environment variable, and merges them into the process-wide settings
//     loader's file layer;
//  2. fills what c leaves empty (empty text, 0, false, empty map; maps
//     entry by entry at every depth) from the loader's "App.API" entries,
//     never replacing a value c holds; then a Timeout of 0 becomes 120;
//  3. makes the token holder, the credentials, the per-service clients
//     (only the algorithm client connects now) and the registry client.
// Errors: "查询配置中心错误, %w", "加载配置中心错误: ...", "配置解析错误: ...",
// "复制配置错误: ...", "复制结构配置错误: ...", or the algorithm client's
// connection error unchanged.
NewClientResult NewClient(std::shared_ptr<etcd::Client> etcdClient, config::Config c);
// The same on a given settings loader (tests).
NewClientResult NewClient(settings::Loader& loader, std::shared_ptr<etcd::Client> etcdClient,
                          config::Config c);

}  // namespace kestrune::apiclient
