/*
 * Encodes each identity text as hex with HexText, then GetGrpcContext attaches the four results to
 * ctx as outgoing metadata.
 */
#include "sdk/data_relay/grpc/grpc_context.h"

namespace kestrune::relaygrpc {

std::string HexText(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // The bytes are read as unsigned char so that c >> 4 stays within 0..15 for bytes above 0x7f,
  // such as UTF-8 continuation bytes.
  for (unsigned char c : text) {
    // The high nibble goes first: the byte 0x61 gives '6' and then '1'.
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

Context GetGrpcContext(const Context& ctx, std::string_view instanceId, std::string_view projectId,
                       std::string_view id, std::string_view name) {
  // The entries are "instanceId", "projectId", "id" and "name"; metadata
  // keys travel in lower case.
  return WithOutgoingMetadata(ctx, Metadata{
                                       {"instanceid", HexText(instanceId)},
                                       {"projectid", HexText(projectId)},
                                       {"id", HexText(id)},
                                       {"name", HexText(name)},
                                   });
}

}  // namespace kestrune::relaygrpc
