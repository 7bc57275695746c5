// Call metadata of the platform client's gRPC calls. The token fetch and
// every platform call put their metadata on the call context with
// GetGrpcContext; PrepareClientContext (base/grpc.h) then copies it onto the
// call.
//
//   Context c = apicontext::GetGrpcContext(ctx, {{"x-request-project", "p1"}});
#pragma once

#include <map>
#include <string>

#include "base/context.h"

namespace kestrune::apicontext {

// ctx whose outgoing metadata is exactly md, keys in lower case; metadata
// that ctx already held is replaced, not merged. Deadline, cancellation and
// values of ctx are kept.
Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md);

}  // namespace kestrune::apicontext
