/*
 * Builds the registry-metadata instance filter. Metadata returns a closure that logs the call and
 * its candidates, then keeps those that pass the map check. The logging and check pieces are
 * shared with connections that pick in place. FilterMapFor chooses which map a service uses.
 */
#include "apiclient/conn/filter.h"

#include "logger/logger.h"

namespace kestrune::conn {

void goFormat(std::string& out, const PickInfo& p, bool plus) {
  RecordPrinter r(out, plus);
  r.field("Operation", p.Operation);
  r.end();
}

namespace internal {

void logPick(const PickInfo& info, const std::map<std::string, std::string>& filter) {
  logger::Debugf("client context: %+v metadata %+v", info, filter);
}

void logCandidate(const Node& n) {
  logger::Debugf("client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s", n.Scheme,
                 n.Metadata, n.Address);
}

bool passes(const std::map<std::string, std::string>& filter, const Node& n) {
  if (filter.empty()) return true;
  // Without this, an instance with no metadata would pass, since the loop below would find nothing
  // to reject.
  if (n.Metadata.empty()) return false;
  for (const auto& [k, v] : n.Metadata) {
    auto it = filter.find(k);
    if (it == filter.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace internal

NodeFilter Metadata(std::map<std::string, std::string> filter) {
  return [filter = std::move(filter)](const PickInfo& info, std::vector<Node> nodes) {
    internal::logPick(info, filter);
    for (const Node& n : nodes) internal::logCandidate(n);
    // Returns the candidates unchanged, skipping the copy into a new list.
    if (filter.empty()) return nodes;
    std::vector<Node> passed;
    for (Node& n : nodes) {
      // Moving is allowed because nodes arrived by value; the moved-from entries are discarded
      // with it.
      if (internal::passes(filter, n)) passed.push_back(std::move(n));
    }
    return passed;
  };
}

std::map<std::string, std::string> FilterMapFor(const config::Config& c, const std::string& name) {
  auto it = c.Services.find(name);
  // An empty per-service map falls back to the top-level map rather than keeping every candidate.
  if (it != c.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return c.Metadata;
}

}  // namespace kestrune::conn
