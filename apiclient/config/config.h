// Settings of the platform client: which gateway and store prefix it uses,
// how it picks service instances from the registry, which key pair it
// exchanges for access tokens, and its call limits.
//
// The relay settings carry one as "App.API"; the platform client's
// construction completes a copy of it from its own store documents and the
// environment. JSON keys are the ones below; the settings loader matches
// them without regard to case.
//
//   config::Config c;
//   c.Type = config::KeyTypeProject;
//   Sprintf("%+v", c);   // AK and SK print masked
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/format.h"
#include "json/json.h"

namespace kestrune::config {

// Which token request the token holder makes: "tenant" (project-management
// user service) or "project" (core application service, for ProjectId).
// Compared exactly; any other value makes every token request fail.
using KeyType = std::string;
inline constexpr const char* KeyTypeTenant = "tenant";
inline constexpr const char* KeyTypeProject = "project";

// What the platform client's construction takes for an empty EtcdConfig
// and a Timeout of 0 (the settings record keeps them empty, so that the
// store can still fill them).
inline constexpr const char* DefaultEtcdConfig = "/vantrel/config/pro.json";
inline constexpr uint64_t DefaultTimeout = 120;

// Per-service override of the registry metadata.
struct Service {
  std::map<std::string, std::string> Metadata;  // "metadata"
};
KESTRUNE_JSON(Service, (Metadata, "metadata"))

struct Config {
  std::string Gateway;     // "gateway": carried along, read by nothing
  std::string EtcdConfig;  // "etcdConfig": store prefix of the client's documents
  // "metadata": registry metadata selecting the instances of every service.
  std::map<std::string, std::string> Metadata;
  // "services": per discovery name, metadata used instead of Metadata when
  // not empty.
  std::map<std::string, Service> Services;
  KeyType Type;           // "type"
  std::string ProjectId;  // "projectId": sent with a token request of type "project"
  std::string AK;         // "ak": access key (masked when printed)
  std::string SK;         // "sk": secret key (masked when printed)
  uint64_t Timeout = 0;   // "timeout": whole seconds per call; 0 means 120
  int64_t Limit = 0;      // "limit": gRPC message limit in MiB; 0 means 100
  bool Debug = false;     // "debug": debug log of instance resolution
};
KESTRUNE_JSON(Config, (Gateway, "gateway"), (EtcdConfig, "etcdConfig"), (Metadata, "metadata"),
              (Services, "services"), (Type, "type"), (ProjectId, "projectId"),
              (AK, "ak", json::Secret), (SK, "sk", json::Secret), (Timeout, "timeout"),
              (Limit, "limit"), (Debug, "debug"))

// "%+v": {Gateway: EtcdConfig: Metadata:map[] Services:map[] Type:project
// ProjectId:p AK:****** SK:****** Timeout:0 Limit:0 Debug:false}
void goFormat(std::string& out, const Service& s, bool plus);
void goFormat(std::string& out, const Config& c, bool plus);

}  // namespace kestrune::config
