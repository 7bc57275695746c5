// Settings of the configuration-store connection (the `etcd` group of the
// relay settings).
//
// The field list below the record gives its settings keys and JSON form; it
// prints with "%+v" as {Endpoints:[etcd:2379] DialTimeout:60 ...}, the
// password masked so the settings log can print the whole record.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "json/json.h"

namespace kestrune::etcd {

struct Config {
  std::vector<std::string> Endpoints;  // "host:port" or "http://host:port"
  int DialTimeout = 0;                 // whole seconds; 0 waits without limit
  std::string Username;
  std::string Password;         // never logged in the clear
  Duration AutoSyncInterval{};  // 0 keeps the endpoint list as given
};
KESTRUNE_JSON(Config, (Endpoints, "endpoints"), (DialTimeout, "dialTimeout"),
              (Username, "username"), (Password, "password", json::Secret),
              (AutoSyncInterval, "autoSyncInterval"))

// A non-empty password prints as "******", an empty one stays empty.
void goFormat(std::string& out, const Config& c, bool plus);

}  // namespace kestrune::etcd
