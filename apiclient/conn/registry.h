// The service registry the platform keeps in etcd, as the platform client
// reads it: every instance of a service lies under
// "/microservices/<name>..." as a JSON record (id, name, version, metadata,
// endpoints).
//
//   auto registry = conn::NewRegistry(etcdClient);
//   auto [instances, err] = registry->GetService(ctx, "core");
//
// A Registry is the handle that connections share: they follow the
// instances of their service through Watch. Watches of one name through one
// Registry share one etcd watch and its thread, which reads, then follows
// etcd's change stream and resumes after losses and compaction; the gRPC
// connection and the HTTP client of a service thus cost one thread, not two.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "sdk/etcd/client.h"

namespace kestrune::conn {

namespace internal {
class RegistryWatches;
}

// One registered instance of a service.
struct ServiceInstance {
  std::string ID;       // "id"
  std::string Name;     // "name": the discovery name
  std::string Version;  // "version"
  // "metadata": what instance filters and GetServiceInstances compare.
  std::map<std::string, std::string> Metadata;
  // "endpoints": one URL per protocol served, e.g. "grpc://10.0.0.5:9000".
  std::vector<std::string> Endpoints;

  bool operator==(const ServiceInstance&) const = default;
};
KESTRUNE_JSON(ServiceInstance, (ID, "id"), (Name, "name"), (Version, "version"),
              (Metadata, "metadata"), (Endpoints, "endpoints"))
// "%+v": {ID:i1 Name:core Version:v1 Metadata:map[env:prod] Endpoints:[grpc://...]}
void goFormat(std::string& out, const ServiceInstance& s, bool plus);

struct [[nodiscard]] InstancesResult {
  std::vector<ServiceInstance> instances;
  Error err;
};

struct RegistryOptions {
  // Key prefix of the registry; a service's instances lie under
  // Namespace + "/" + name.
  std::string Namespace = "/microservices";
  // Bound of the first read when a watch starts (a connection is made).
  Duration ResolveTimeout = std::chrono::seconds(10);
  // Pauses before a watch retries after a failed read or a change stream
  // that ended in an error: growing while the failures go on (1 s, x1.6,
  // up to 120 s, each +/-20 %: 96 to 144 s once grown), so that a store
  // that refuses us (a changed password) sees a few tries in the first
  // minute and then about one every two minutes; from the first again once
  // the watch is in place.
  BackoffOptions Retry;
};

// Follows one service's instances until destroyed or stopped.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Ends the watch: once it returns the callback is not running and is
  // never called again (called from inside the callback itself, it returns
  // at once and the callback ends as it returns). Idempotent.
  virtual void Stop() = 0;
};
using WatcherPtr = std::unique_ptr<Watcher>;

struct [[nodiscard]] WatcherResult {
  WatcherPtr watcher;
  Error err;
};

// Receives the whole current list of a service's instances.
using InstancesCallback = std::function<void(const std::vector<ServiceInstance>&)>;

class Registry {
 public:
  // client may be null: every look-up and watch then fails.
  explicit Registry(std::shared_ptr<etcd::Client> client, RegistryOptions options = {});

  // Reads every key that begins with Namespace + "/" + name and keeps the
  // records whose name is exactly name, in key order. A value that is no
  // such record fails the whole look-up with the decoding error.
  InstancesResult GetService(const Context& ctx, const std::string& name) const;

  // Starts following name. The first watch of a name starts the shared
  // watch, whose first read is made before Watch returns (bounded by
  // ResolveTimeout; a failure is logged and retried, it does not fail the
  // watch); a later one joins it and waits for that same first read. Before
  // Watch returns, onUpdate runs once on the caller's thread with the list
  // known then (when there is one); afterwards it runs on the watch's thread
  // with the complete list every time it changes. A read that fails (etcd
  // unreachable, a value that is no record) keeps the last list delivered.
  // The last watcher of a name to stop ends the shared watch and its thread.
  // Fails only when the registry cannot be watched at all.
  WatcherResult Watch(const std::string& name, InstancesCallback onUpdate) const;

  const RegistryOptions& Options() const { return options_; }

 private:
  std::shared_ptr<etcd::Client> client_;
  RegistryOptions options_;
  // The watches in progress, by name; shared with their watchers, which may
  // outlive the Registry.
  std::shared_ptr<internal::RegistryWatches> watches_;
};
using RegistryPtr = std::shared_ptr<Registry>;

RegistryPtr NewRegistry(std::shared_ptr<etcd::Client> client, RegistryOptions options = {});

}  // namespace kestrune::conn
