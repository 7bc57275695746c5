// The part both connection kinds share: following a service's instances in
// the registry as nodes of one protocol, and picking one node per call
// through the instance filter, round robin.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/conn/filter.h"
#include "apiclient/conn/registry.h"
#include "base/error.h"

namespace kestrune::conn::internal {

// Splits an endpoint URL ("grpc://10.0.0.5:9000?isSecure=false") into its
// scheme (lower case) and authority ("10.0.0.5:9000"). False when the text
// is no URL with an authority.
bool parseEndpoint(const std::string& url, std::string* scheme, std::string* authority);

// The nodes of scheme among instances: for each instance its first
// endpoint of that scheme; instances without one are left out.
std::vector<Node> nodesOf(const std::vector<ServiceInstance>& instances, const std::string& scheme);

using NodesCallback = std::function<void(const std::vector<Node>&)>;

// Follows name in the registry and reports its nodes of one scheme. An
// update that leaves no node is refused (logged, the last nodes stay): a
// registry that loses every key at once is far likelier a registry fault
// than every instance leaving together.
class Resolver {
 public:
  struct [[nodiscard]] StartResult {
    std::unique_ptr<Resolver> resolver;
    Error err;
  };
  // onNodes runs on the watch thread, the first time on the caller's thread
  // before start returns when the registry could be read. debug logs every
  // update.
  static StartResult start(const RegistryPtr& registry, const std::string& name,
                           const std::string& scheme, bool debug, NodesCallback onNodes);
  // Ends the following; the first time it logs, at debug level, "[resolver]
  // stopped following the <scheme> instances of service <name>".
  void stop();

 private:
  WatcherPtr watcher_;
  std::string name_, scheme_;
};

// The node that serves one call: the filter's choice among nodes, round
// robin over counter; nodes for which usable() is false are taken only when
// no chosen node is usable. nullopt when there is no node or the filter
// leaves none.
std::optional<Node> pickNode(const NodeFilter& filter, const PickInfo& info,
                             const std::vector<Node>& nodes, std::atomic<uint64_t>& counter,
                             const std::function<bool(const Node&)>& usable = nullptr);

// The layer's text for a call that finds no instance.
std::string noInstanceText(const std::string& name);

}  // namespace kestrune::conn::internal
