// Instance filters: which of a service's instances may serve one call.
//
// A connection asks its filter before every pick, with what it knows of the
// call and the candidate instances (those that serve the connection's
// protocol), and balances among the ones returned.
//
//   conn::NodeFilter f = conn::Metadata({{"env", "prod"}});
//   std::vector<conn::Node> usable = f(info, candidates);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apiclient/config/config.h"
#include "base/context.h"

namespace kestrune::conn {

// A candidate instance as a connection sees it: one endpoint of one
// registered instance.
struct Node {
  std::string Scheme;   // "grpc" or "http"
  std::string Address;  // "host:port"
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;  // the registry metadata
};

// What a filter learns of the call being placed.
struct PickInfo {
  // The call's context. HTTP: the request's own context. gRPC: a context
  // carrying the call's deadline-free view: its outgoing metadata and its
  // RequestInfo (see grpc_conn.h).
  Context ctx;
  // "/pkg.Service/Method" for gRPC, "GET /path" for HTTP.
  std::string Operation;
};
// "%+v": {Operation:/core.AppService/GetToken}. The context's values and
// metadata are never printed (they may hold tokens).
void goFormat(std::string& out, const PickInfo& p, bool plus);

// Returns the candidates that may serve the call, in their order.
using NodeFilter = std::function<std::vector<Node>(const PickInfo&, std::vector<Node>)>;

// The registry-metadata filter. Before each pick it logs, at debug level,
// the call and the filter map, then each candidate's scheme, metadata and
// address. An empty map keeps every candidate; otherwise a candidate passes
// when its metadata is not empty and each of its entries has the same value
// (byte for byte) under the same key in the map: keys of the map that the
// instance lacks do not matter, an entry of the instance that the map lacks
// or holds another value for excludes it.
NodeFilter Metadata(std::map<std::string, std::string> filter);

namespace internal {
// The pieces of Metadata, for connections that pick without copying their
// candidates: the debug lines that open a pick, the line of one candidate,
// and whether a candidate passes the filter map.
void logPick(const PickInfo& info, const std::map<std::string, std::string>& filter);
void logCandidate(const Node& n);
bool passes(const std::map<std::string, std::string>& filter, const Node& n);
}  // namespace internal

// The filter map of a service: the Metadata of its Services entry when that
// exists and is not empty, else the top-level Metadata.
std::map<std::string, std::string> FilterMapFor(const config::Config& c, const std::string& name);

}  // namespace kestrune::conn
