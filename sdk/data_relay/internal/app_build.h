// NewApp in pieces, for tests and for embedding the runtime in a program
// that supplies its own arguments and environment: BuildApp reports a
// failure instead of ending the process.
//
//   settings::Loader loader;                       // a fresh loader
//   loader.SetEnvLookup(fakeEnv);
//   auto [app, err] = BuildApp(loader, {"prog", "--config", dir});
//   if (err) ...                                   // the text NewApp prints
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/data_relay/app.h"

namespace kestrune::settings {
class Loader;
}

namespace kestrune::data_relay {

// Unblocks SIGTERM and SIGINT in the calling thread (and so in the threads
// it starts), whatever mask the process inherited: until App::Start
// subscribes, a stop signal ends the process as its default action does
// (killed by the signal); then App::Start receives the first.
void UnblockStopSignals();

struct [[nodiscard]] BuildResult {
  AppPtr app;
  Error err;  // on failure: what start-up writes to stderr before exit 2
};

// The steps of NewApp after UnblockStopSignals: the settings assembly into
// the process-wide record through `loader`, InitLogger, the settings log, the
// profiling server when enabled, the etcd client, the platform client, the
// message queue and the clean-up action.
BuildResult BuildApp(settings::Loader& loader, const std::vector<std::string>& args);

}  // namespace kestrune::data_relay
