/*
 * Adapts a store client to the settings reader and uses it to read every document under a prefix
 * once. StoreSource runs one Range per Load and turns each key into a settings entry whose format
 * follows the key's extension. ReadDocuments opens a client, wraps one prefix source in a reader,
 * loads and scans it into a single value, and closes the reader and then the client on every
 * return path through OnExit guards.
 */
#include "sdk/etcd/scan.h"

#include "logger/logger.h"

namespace kestrune::etcd {

namespace {

class StoreSource : public settings::Source {
 public:
  StoreSource(Client* client, std::string path, bool prefix)
      : client_(client), path_(std::move(path)), prefix_(prefix) {}

  Error Load(std::vector<settings::KeyValue>& out) override {
    RangeResult r = client_->Range(Background(), path_, prefix_);
    if (r.err) return r.err;
    // The format is taken from the key first, because the key is moved into the entry on the next
    // line.
    for (auto& kv : r.Kvs) {
      std::string format = settings::FormatOfKey(kv.Key);
      out.push_back(
          settings::KeyValue{std::move(kv.Key), std::move(kv.Value), std::move(format), false});
    }
    return {};
  }

 private:
  Client* client_;
  std::string path_;
  bool prefix_;
};

// Runs its action when the scope ends, whichever way it ends.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace

SourceResult NewConfigSource(Client* client, const std::string& path, bool prefix) {
  if (path.empty()) return {nullptr, errors::New("path invalid")};
  return {std::make_unique<StoreSource>(client, path, prefix), Error()};
}

Error ReadDocuments(const std::string& prefix, const Config& cfg, settings::Value& out) {
  if (cfg.Endpoints.empty()) return errors::New("etcd连接为空");
  ClientResult made = NewConn(cfg);
  if (made.err) return errors::Errorf("读配置,etcd连接创建错误: %w", made.err);
  ClientPtr client = std::move(made.client);
  // Declared before closeReader, so it runs after it: the reader's source holds the raw client
  // pointer and is closed while the client is still open.
  OnExit closeClient([&client] {
    if (Error e = client->Close()) {
      logger::WithContext(logger::NewErrorContext(Background(), e))
          .Errorf("读配置,关闭etcd连接错误");
    }
  });

  // Reads with prefix true, so every key under the prefix becomes a document of the reader.
  SourceResult source = NewConfigSource(client.get(), prefix, true);
  if (source.err) return errors::Errorf("读etcd配置错误: %w", source.err);
  std::vector<settings::SourcePtr> sources;
  sources.push_back(std::move(source.source));
  settings::Reader reader(std::move(sources));
  OnExit closeReader([&reader] {
    if (Error e = reader.Close()) {
      logger::WithContext(logger::NewErrorContext(Background(), e)).Infof("关闭etcd配置源错误");
    }
  });

  if (Error e = reader.Load()) return errors::Errorf("load etcd配置错误: %w", e);
  settings::Value doc;
  if (Error e = reader.Scan(doc)) return errors::Errorf("解析etcd配置到map错误: %w", e);
  out = std::move(doc);
  return {};
}

}  // namespace kestrune::etcd
