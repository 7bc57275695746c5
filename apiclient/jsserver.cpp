// The script server's call of the platform client: running a script text.
// The call belongs to no project, and its reply is the script server's own
// (status, info, detail, result), read here rather than by parseRes.
#include <string>

#include "apiclient/client.h"
#include "apiclient/facade/call.h"
#include "errors/errors.h"

namespace kestrune::apiclient {

using Script = jsserver::Script::StubInterface;

BytesResult Client::RunJsScript(const Context& ctx, Payload variables, const std::string& script) {
  auto [stub, accessErr] = facade::GetStub([this] { return JsServerClient->GetScriptClient(); });
  if (accessErr) return {std::string(), accessErr};
  json::MarshalResult params = variables.Encode();
  if (params.err) return {std::string(), errors::Wrap(params.err, "序列化请求数据错误")};
  jsserver::Request req;
  req.set_content(script);
  req.set_params(std::move(params.data));
  jsserver::Response res;
  // ctx as the caller made it: its outgoing metadata, no project entry.
  if (Error callErr = facade::Invoke(ctx, *stub, &Script::Run, req, &res)) {
    // No time-out mapping here: an expired deadline is a call error too.
    return {std::string(), errors::Wrap(callErr, "请求错误")};
  }
  if (res.status()) return {res.result(), Error()};
  // A refused run: "<info>: <detail>", no response error (no code, no HTTP
  // status), also when the info is empty.
  return {std::string(), errors::Wrap(errors::New(res.detail()), res.info())};
}

}  // namespace kestrune::apiclient
