#include "apiclient/apicontext/apicontext.h"

namespace kestrune::apicontext {

Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md) {
  // WithOutgoingMetadata lower-cases the keys; two keys that differ only in
  // case both travel, under the one lower-case key.
  Metadata out;
  out.reserve(md.size());
  for (const auto& [k, v] : md) out.emplace_back(k, v);
  return WithOutgoingMetadata(ctx, std::move(out));
}

}  // namespace kestrune::apicontext
