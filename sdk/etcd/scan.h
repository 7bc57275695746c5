// The configuration store as a source of settings: a source of the
// configuration-centre reader over the keys under a prefix, and ScanEtcd, the
// one-time read of the relay's own documents at start-up.
//
//   // documents under cfg.EtcdConfig merged into the loader and decoded:
//   if (Error e = etcd::ScanEtcd(loader, cfg.EtcdConfig, cfg, cfg.Etcd)) ...
//
//   // the platform client's documents, on the process's client:
//   auto [source, err] = etcd::NewConfigSource(client, "/vantrel/config/pro.json", true);
//
// Nothing watches the store afterwards: it is read once.
#pragma once

#include <string>

#include "base/error.h"
#include "errors/errors.h"
#include "sdk/etcd/client.h"
#include "sdk/etcd/config.h"
#include "sdk/settings/loader.h"
#include "sdk/settings/reader.h"

namespace kestrune::etcd {

struct [[nodiscard]] SourceResult {
  settings::SourcePtr source;
  Error err;
};

// A reader source over `client` (which must outlive it): with `prefix`, every
// key that starts with `path`, in ascending key order; otherwise the key
// `path` alone. Each value is parsed by its key's extension. An empty path
// fails with "path invalid".
SourceResult NewConfigSource(Client* client, const std::string& path, bool prefix);

// Reads the documents under `prefix` over a short-lived client made from
// `cfg` and gives them merged as one map (steps of ScanEtcd before the
// decode). The errors are ScanEtcd's.
[[nodiscard]] Error ReadDocuments(const std::string& prefix, const Config& cfg,
                                  settings::Value& out);

// Reads every document under `prefix` from the store that `cfg` names,
// merges them into the loader's file layer (the store's values override the
// file's, key by key) and decodes the loader into `dest`. Errors:
// "etcd连接为空" (no endpoints), "读配置,etcd连接创建错误: %w",
// "读etcd配置错误: %w" (an empty prefix: "path invalid"), "load etcd配置错误: %w"
// (an unknown extension among them), "解析etcd配置到map错误: %w", and the
// loader's name followed by "解析etcd配置到结构体错误: %w".
template <class T>
[[nodiscard]] Error ScanEtcd(settings::Loader& loader, const std::string& prefix, T& dest,
                             const Config& cfg) {
  settings::Value doc;
  if (Error e = ReadDocuments(prefix, cfg, doc)) return e;
  loader.MergeIntoFileLayer(doc);
  if (Error e = loader.Decode(dest))
    return errors::Errorf("%s解析etcd配置到结构体错误: %w", loader.Name(), e);
  return {};
}

// The same on the process-wide loader.
template <class T>
[[nodiscard]] Error ScanEtcd(const std::string& prefix, T& dest, const Config& cfg) {
  return ScanEtcd(settings::Global(), prefix, dest, cfg);
}

}  // namespace kestrune::etcd
