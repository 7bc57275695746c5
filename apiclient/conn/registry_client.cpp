/*
 * Filters a service's instances from the registry by their metadata "env", then reduces instances
 * to endpoint strings by text prefix. GetServiceEndpointsByServiceName chains the two steps, and
 * only the first step reads the registry.
 */
#include "apiclient/conn/registry_client.h"

#include <algorithm>

#include "errors/errors.h"

namespace kestrune::conn {

InstancesResult RegistryClient::GetServiceInstances(const Context& ctx, const std::string& name,
                                                    bool allowEmptyEnv,
                                                    const std::vector<std::string>& envs) const {
  if (!registry) return {{}, errors::New("no service registry")};
  InstancesResult r = registry->GetService(ctx, name);
  // With no envs the list is returned unfiltered and allowEmptyEnv has no effect; an error or an
  // empty list is also returned as it is.
  if (r.err || r.instances.empty() || envs.empty()) return r;
  InstancesResult out;
  for (auto& si : r.instances) {
    auto it = si.Metadata.find("env");
    // Example with envs {"prod"} and allowEmptyEnv false: "prod" is kept, while "dev", "" and a
    // missing "env" are dropped.
    bool keep = (it == si.Metadata.end() || it->second.empty())
                    ? allowEmptyEnv
                    : std::find(envs.begin(), envs.end(), it->second) != envs.end();
    if (keep) out.instances.push_back(std::move(si));
  }
  return out;
}

std::vector<std::string> RegistryClient::GetServiceEndpoints(
    const std::vector<ServiceInstance>& instances, const std::vector<std::string>& prefixes) const {
  std::vector<std::string> out;
  for (const auto& si : instances) {
    for (const auto& e : si.Endpoints) {
      bool keep = prefixes.empty() ||
                  std::any_of(prefixes.begin(), prefixes.end(),
                              [&](const std::string& p) { return e.compare(0, p.size(), p) == 0; });
      if (keep) out.push_back(e);
    }
  }
  return out;
}

EndpointsResult RegistryClient::GetServiceEndpointsByServiceName(
    const Context& ctx, const std::string& name, bool allowEmptyEnv,
    const std::vector<std::string>& envs, const std::vector<std::string>& prefixes) const {
  InstancesResult r = GetServiceInstances(ctx, name, allowEmptyEnv, envs);
  // A look-up error yields no endpoints at all.
  if (r.err) return {{}, r.err};
  return {GetServiceEndpoints(r.instances, prefixes), Error()};
}

}  // namespace kestrune::conn
