// Settings of the configuration-store connection (the `etcd` group of the
// relay settings).
//
// The record prints with "%+v" as {Endpoints:[etcd:2379] DialTimeout:60 ...};
// the password is masked so the settings log can print the whole record.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace kestrune::etcd {

struct Config {
  std::vector<std::string> Endpoints;  // "endpoints": "host:port" or "http://host:port"
  int DialTimeout = 0;                 // "dialTimeout": whole seconds; 0 waits without limit
  std::string Username;                // "username"
  std::string Password;                // "password"; never logged in the clear
  Duration AutoSyncInterval{};         // "autoSyncInterval": 0 keeps the endpoint list as given
};

// A non-empty password prints as "******", an empty one stays empty.
void goFormat(std::string& out, const Config& c, bool plus);

}  // namespace kestrune::etcd
