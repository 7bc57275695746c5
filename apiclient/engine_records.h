// What the flow-engine facade calls (Client::Run, Resume) take and give
// beyond the common result forms.
//
//   apiclient::Variables vars = std::map<std::string, json::Value>{{"n", 1}};
//   auto [job, err] = client.Run(ctx, "p1", flowConfig, element, vars);
//   if (!err) use(job->job());
#pragma once

#include <map>
#include <optional>
#include <string>

#include "apiclient/engine/engine.h"
#include "base/error.h"
#include "json/json.h"

namespace kestrune::apiclient {

// The variables of a flow run: a map of JSON values, or none (sent as null,
// as a map that was never made).
using Variables = std::optional<std::map<std::string, json::Value>>;

// The answer of Run: the started job (only its `job` is taken from the
// reply), none when the call failed, and the error.
struct [[nodiscard]] RunResult {
  std::optional<engine::RunResponse> response;
  Error err;
};

}  // namespace kestrune::apiclient
