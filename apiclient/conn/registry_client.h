// A small look-up facade over the service registry for callers that want
// instance lists or endpoint addresses themselves.
//
//   conn::RegistryClient rc(registry);
//   auto [eps, err] = rc.GetServiceEndpointsByServiceName(ctx, "core", false,
//                                                         {"prod"}, {"http"});
#pragma once

#include <string>
#include <vector>

#include "apiclient/conn/registry.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrune::conn {

struct [[nodiscard]] EndpointsResult {
  std::vector<std::string> endpoints;
  Error err;
};

class RegistryClient {
 public:
  explicit RegistryClient(RegistryPtr registry) : registry(std::move(registry)) {}

  // The instances of name in registry order; with environment names given,
  // those whose metadata "env" is one of them exactly, plus, when
  // allowEmptyEnv is set, those whose "env" is missing or empty. A look-up
  // error is returned unchanged.
  InstancesResult GetServiceInstances(const Context& ctx, const std::string& name,
                                      bool allowEmptyEnv,
                                      const std::vector<std::string>& envs = {}) const;

  // Every endpoint of every instance, in order; with prefixes given only
  // those whose text begins with one of them ("http" admits "https..."),
  // each endpoint once.
  std::vector<std::string> GetServiceEndpoints(const std::vector<ServiceInstance>& instances,
                                               const std::vector<std::string>& prefixes = {}) const;

  // GetServiceInstances, then GetServiceEndpoints of what it found.
  EndpointsResult GetServiceEndpointsByServiceName(const Context& ctx, const std::string& name,
                                                   bool allowEmptyEnv,
                                                   const std::vector<std::string>& envs,
                                                   const std::vector<std::string>& prefixes) const;

 private:
  RegistryPtr registry;
};

}  // namespace kestrune::conn
