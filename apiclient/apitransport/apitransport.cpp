#include "apiclient/apitransport/apitransport.h"

namespace kestrune::apitransport {

namespace {
// A private key type of its own, so no other package's value can collide
// with it.
struct apiClientTransportKey {};
const apiClientTransportKey transportKey{};
}  // namespace

Context NewClientContext(const Context& ctx, TransportPtr tr) {
  return WithValue(ctx, ContextKey(&transportKey), std::move(tr));
}

FromClientContextResult FromClientContext(const Context& ctx) {
  const TransportPtr* tr = ctx.ValueAs<TransportPtr>(ContextKey(&transportKey));
  if (tr == nullptr || *tr == nullptr) return {nullptr, false};
  return {*tr, true};
}

}  // namespace kestrune::apitransport
