// The text of proxy request headers for the debug record of a proxy
// request: the JSON object with the values of credential headers
// (Authorization, Cookie, tokens and keys; names compared without regard to
// case) replaced by "******".
//
//   log.Debugf("...header=%s...", MaskedHeaders(req.headers()));
#pragma once

#include <string>

namespace kestrune::data_relay {

// Written as the JSON library prints the decoded object (a repeated key
// keeps its first place and its last value), in time linear in the text's
// size. Text that is not a JSON object is not shown, only its size.
std::string MaskedHeaders(const std::string& headersJson);

}  // namespace kestrune::data_relay
