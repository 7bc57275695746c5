#include "apiclient/client.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/conn/registry.h"
#include "errors/errors.h"
#include "json/json.h"
#include "logger/logger.h"
#include "sdk/etcd/scan.h"
#include "sdk/settings/reader.h"
#include "sdk/settings/value.h"

namespace kestrune::apiclient {

namespace {

bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Absent, empty text, 0, false or an empty map (or list).
bool isEmpty(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return true;
    case json::Value::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case json::Value::value_t::boolean:
      return !v.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return v.get<double>() == 0;
    case json::Value::value_t::object:
    case json::Value::value_t::array:
      return v.empty();
    default:
      return false;
  }
}

// Fills from `from` what `into` leaves empty, names matched without regard
// to case; where both hold a non-empty map the two are completed entry by
// entry. A value `into` holds is never replaced. Names `into` lacks are
// added below the top level; at the top they name no setting and are
// ignored.
void fillEmpty(json::Value& into, const json::Value& from, bool addMissing) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto found = into.end();
    for (auto d = into.begin(); d != into.end(); ++d) {
      if (sameFold(d.key(), it.key())) {
        found = d;
        break;
      }
    }
    if (found == into.end()) {
      if (addMissing) into[it.key()] = it.value();
      continue;
    }
    json::Value& have = found.value();
    if (isEmpty(have)) {
      have = it.value();
    } else if (have.is_object() && it.value().is_object()) {
      fillEmpty(have, it.value(), true);
    }
  }
}

// Completes c from the loader's "App.API" entries.
Error complete(config::Config& c, const settings::Value& api) {
  auto [text, marshalErr] = json::Marshal(c);
  if (marshalErr) return errors::Wrap(marshalErr, "复制配置错误");
  json::Value working;
  if (Error e = json::Unmarshal(text, working)) return errors::Wrap(e, "复制配置错误");

  json::Value entries;
  if (Error e = json::Unmarshal(settings::ToJSON(api), entries)) {
    return errors::Wrap(e, "合并配置错误");
  }
  fillEmpty(working, entries, false);
  auto [merged, mergeErr] = json::Marshal(working);
  if (mergeErr) return errors::Wrap(mergeErr, "合并配置错误");

  config::Config out;
  if (Error e = json::Unmarshal(merged, out)) return errors::Wrap(e, "复制结构配置错误");
  c = std::move(out);
  return Error();
}

// Reads the platform client's documents and the environment, and merges
// them into the loader's file layer. The reader is closed on every way out.
Error readConfigCentre(settings::Loader& loader, etcd::Client* etcdClient,
                       const std::string& path) {
  if (etcdClient == nullptr) {
    return errors::Errorf("查询配置中心错误, %w", errors::New("etcd连接为空"));
  }
  etcd::SourceResult store = etcd::NewConfigSource(etcdClient, path, true);
  if (store.err) return errors::Errorf("查询配置中心错误, %w", store.err);

  std::vector<settings::SourcePtr> sources;
  sources.push_back(std::move(store.source));
  sources.push_back(settings::NewEnvSource({""}));
  settings::Reader reader(std::move(sources));
  struct closeOnExit {
    settings::Reader& r;
    ~closeOnExit() {
      // As the plain line logger prints its two operands: a blank between.
      if (Error e = r.Close()) logger::PlainPrintln("配置中心关闭错误,  " + e.Text());
    }
  } closer{reader};

  if (Error e = reader.Load()) return errors::Wrap(e, "加载配置中心错误");
  settings::Value all;
  if (Error e = reader.Scan(all)) return errors::Wrap(e, "配置解析错误");
  loader.MergeIntoFileLayer(all);
  return Error();
}

}  // namespace

NewClientResult NewClient(std::shared_ptr<etcd::Client> etcdClient, config::Config c) {
  return NewClient(settings::Global(), std::move(etcdClient), std::move(c));
}

NewClientResult NewClient(settings::Loader& loader, std::shared_ptr<etcd::Client> etcdClient,
                          config::Config c) {
  if (c.EtcdConfig.empty()) c.EtcdConfig = config::DefaultEtcdConfig;
  if (Error e = readConfigCentre(loader, etcdClient.get(), c.EtcdConfig))
    return {nullptr, nullptr, e};

  settings::Value api = loader.GetMap("App.API");
  if (!api.Entries().empty()) {
    if (Error e = complete(c, api)) return {nullptr, nullptr, e};
  }
  if (c.Timeout == 0) c.Timeout = config::DefaultTimeout;

  conn::RegistryPtr registry = conn::NewRegistry(etcdClient);
  auto holder = std::make_shared<auth::Client>(c);
  // The credential reaches the holder without owning it: the holder owns
  // (through the spm and core clients) the dial option that owns the
  // credential.
  std::weak_ptr<auth::Client> weakHolder = holder;
  auth::CustomCredentialPtr cred =
      auth::NewCustomCredential([weakHolder] { return weakHolder.lock(); });
  conn::DialOption option = conn::WithPerRPCCredentials(cred);
  conn::Middleware tokenStage = cred->HttpToken();

  auto out = std::make_shared<Client>();
  out->AuthClient = holder;
  std::vector<internal::ServiceClient*> parts;
  // Each package's NewClient with a copy of the settings, the shared
  // registry handle, the credential and the token stage.
  auto make = [&](auto newClient, auto& field) -> Error {
    auto r = newClient(c, registry, option, tokenStage);
    if (r.err) return r.err;
    field = r.client;
    parts.push_back(r.client.get());
    return Error();
  };
  Error err = make(spm::NewClient, out->SpmClient);
  if (!err) err = make(core::NewClient, out->CoreClient);
  if (!err) holder->SetClient(out->SpmClient, out->CoreClient);
  if (!err) err = make(flow::NewClient, out->FlowClient);
  if (!err) err = make(warning::NewClient, out->WarningClient);
  if (!err) err = make(driver::NewClient, out->DriverClient);
  if (!err) err = make(dataservice::NewClient, out->DataServiceClient);
  if (!err) err = make(engine::NewClient, out->FlowEngineClient);
  if (!err) err = make(report::NewClient, out->ReportClient);
  if (!err) err = make(live::NewClient, out->LiveClient);
  if (!err) err = make(algorithm::NewClient, out->AlgorithmClient);
  if (!err) err = make(datarelay::NewClient, out->DataRelayClient);
  if (!err) err = make(jsserver::NewClient, out->JsServerClient);
  if (!err) err = make(sync::NewClient, out->SyncClient);
  // Only the algorithm client connects here, and it releases what it made
  // when it fails; the clients made before it hold no connection.
  if (err) return {nullptr, nullptr, err};

  out->RegistryClient = std::make_shared<conn::RegistryClient>(conn::NewRegistry(etcdClient));

  // The clean-up keeps the client alive until it has run.
  CleanupFunc cleanup = [out, parts] {
    for (internal::ServiceClient* p : parts) p->Cleanup();
  };
  return {out, cleanup, Error()};
}

}  // namespace kestrune::apiclient
