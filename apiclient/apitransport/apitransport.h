// Request headers that an HTTP call of the platform client hands to the
// HTTP token stage: the call puts a Transport on its context, the stage
// sets every ReqHeader entry on the outgoing request.
//
//   auto tr = std::make_shared<apitransport::Transport>();
//   tr->ReqHeader["x-request-project"] = projectId;
//   Context c = apitransport::NewClientContext(ctx, tr);
//   auto [got, ok] = apitransport::FromClientContext(c);   // got == tr
#pragma once

#include <map>
#include <memory>
#include <string>

#include "apiclient/conn/rest_conn.h"
#include "base/context.h"

namespace kestrune::apitransport {

class Transport {
 public:
  // Headers set on the outgoing request, replacing one of the same name.
  std::map<std::string, std::string> ReqHeader;

  // Reply headers, the request and its path template; carried for callers
  // of the HTTP layer, not filled inside the platform client.
  const conn::Header& ReplyHeader() const { return replyHeader_; }
  const conn::Request* Request() const { return request_; }
  const std::string& PathTemplate() const { return pathTemplate_; }

 private:
  conn::Header replyHeader_;
  const conn::Request* request_ = nullptr;
  std::string pathTemplate_;
};
using TransportPtr = std::shared_ptr<Transport>;

// ctx carrying tr (a context carries at most one: the innermost wins).
Context NewClientContext(const Context& ctx, TransportPtr tr);

struct FromClientContextResult {
  TransportPtr transport;
  bool ok = false;
};
// The Transport that ctx carries and true, or nothing and false.
FromClientContextResult FromClientContext(const Context& ctx);

}  // namespace kestrune::apitransport
