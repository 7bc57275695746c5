/*
 * Turns the registry's instances of a service into nodes of one endpoint scheme and picks one node
 * per call. Each registry update passes through nodesOf, which parses every endpoint and keeps one
 * per instance, and an update with no node is dropped before onNodes sees it. At call time,
 * pickNode narrows the nodes with the filter, prefers the usable ones, and rotates over a counter
 * the caller owns and shares across picks.
 */
#include "apiclient/conn/internal/resolver.h"

#include <cctype>

#include "errors/errors.h"
#include "logger/logger.h"

namespace kestrune::conn::internal {

bool parseEndpoint(const std::string& url, std::string* scheme, std::string* authority) {
  size_t sep = url.find("://");
  // A separator at position 0 would leave an empty scheme.
  if (sep == std::string::npos || sep == 0) return false;
  std::string s = url.substr(0, sep);
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // s is non-empty here because sep > 0, so s[0] is valid.
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string a = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = a.rfind('@'); at != std::string::npos) a.erase(0, at + 1);
  if (a.empty()) return false;
  *scheme = std::move(s);
  *authority = std::move(a);
  return true;
}

std::vector<Node> nodesOf(const std::vector<ServiceInstance>& instances,
                          const std::string& scheme) {
  std::vector<Node> nodes;
  for (const auto& si : instances) {
    for (const auto& e : si.Endpoints) {
      std::string s, a;
      if (!parseEndpoint(e, &s, &a) || s != scheme) continue;
      nodes.push_back(Node{s, a, si.ID, si.Name, si.Version, si.Metadata});
      // Only the first endpoint of the matching scheme is used, so an instance yields at most one
      // node.
      break;
    }
  }
  return nodes;
}

Resolver::StartResult Resolver::start(const RegistryPtr& registry, const std::string& name,
                                      const std::string& scheme, bool debug,
                                      NodesCallback onNodes) {
  if (!registry) return {nullptr, errors::New("no service registry")};
  auto r = std::unique_ptr<Resolver>(new Resolver());
  auto w = registry->Watch(name, [name, scheme, debug, onNodes = std::move(onNodes)](
                                     const std::vector<ServiceInstance>& instances) {
    std::vector<Node> nodes = nodesOf(instances, scheme);
    if (nodes.empty()) {
      logger::Warnf("[resolver] no %s endpoint of service %s found, keeping the last ones: %+v",
                    scheme, name, instances);
      // onNodes is not called, so the connection keeps its last nodes.
      return;
    }
    if (debug) {
      auto [text, err] = json::Marshal(instances);
      logger::Infof("[resolver] update instances of %s: %s", name, err ? err.Text() : text);
    }
    onNodes(nodes);
  });
  // On a watch error no Resolver is returned, so the caller never holds one without a watcher.
  if (w.err) return {nullptr, w.err};
  r->watcher_ = std::move(w.watcher);
  r->name_ = name;
  r->scheme_ = scheme;
  return {std::move(r), Error()};
}

void Resolver::stop() {
  if (!watcher_) return;
  watcher_->Stop();
  watcher_.reset();
  logger::Debugf("[resolver] stopped following the %s instances of service %s", scheme_, name_);
}

std::optional<Node> pickNode(const NodeFilter& filter, const PickInfo& info,
                             const std::vector<Node>& nodes, std::atomic<uint64_t>& counter,
                             const std::function<bool(const Node&)>& usable) {
  if (nodes.empty()) return std::nullopt;
  std::vector<Node> chosen = filter ? filter(info, nodes) : nodes;
  if (chosen.empty()) return std::nullopt;
  if (usable) {
    std::vector<Node> good;
    for (const Node& n : chosen) {
      if (usable(n)) good.push_back(n);
    }
    // If no chosen node is usable, all chosen nodes stay candidates.
    if (!good.empty()) chosen = std::move(good);
  }
  uint64_t i = counter.fetch_add(1, std::memory_order_relaxed);
  // Example: counter 7 with 3 chosen nodes gives index 1; relaxed order only spreads picks.
  return chosen[i % chosen.size()];
}

std::string noInstanceText(const std::string& name) {
  return Sprintf("no available instance of service %s", name);
}

}  // namespace kestrune::conn::internal
