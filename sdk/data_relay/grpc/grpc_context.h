// The identity a relay instance announces on each request stream it opens:
// four outgoing metadata entries whose values are the lower-case hexadecimal
// form of the texts' bytes (so any text, Chinese names included, travels as
// plain ASCII metadata).
//
//   Context s = GetGrpcContext(ctx, cfg.InstanceID, cfg.Project, svc.ID, svc.Name);
//   // metadata: instanceid=616263 projectid=... id=... name=...
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace kestrune::relaygrpc {

// ctx with exactly the four stream entries as its outgoing metadata
// ("instanceid", "projectid", "id", "name"); metadata ctx already held is
// replaced. Deadline, cancellation and values of ctx are kept.
Context GetGrpcContext(const Context& ctx, std::string_view instanceId, std::string_view projectId,
                       std::string_view id, std::string_view name);

// Two lower-case hexadecimal digits per byte: "abc" -> "616263".
std::string HexText(std::string_view text);

}  // namespace kestrune::relaygrpc
