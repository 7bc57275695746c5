// HTTP clients of a platform service found in the service registry.
//
//   auto [rc, err] = conn::CreateRestConn("core", cfg, registry, {tokenStage});
//   if (err) return err;                      // "create http client err: ..."
//   conn::Request req;
//   req.Path = "/api/v1/table/schema?id=" + id;
//   auto [res, callErr] = rc->Do(ctx, std::move(req));
//   // or: rc->Invoke(ctx, "GET", path, nullptrArgs, &reply) for JSON
//
// A RestClient follows the service's instances in the registry (their
// first "http" endpoint) and sends each request to one chosen by the
// instance filter, round robin. Every request passes the middleware chain,
// outermost first: the recovery stage (anything thrown by a stage or by the
// request becomes the request's error), the given stages in order, then the
// sending, which decodes failed replies: a status outside 200..299 is an
// error (apierrors::ParseBody of the reply body, or, when the body cannot
// be read, the read error wrapped with "未知原因,解析响应错误"). The time
// limit covers the whole request, from entering the chain to the end of the
// reply body.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/config/config.h"
#include "apiclient/conn/filter.h"
#include "apiclient/conn/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"

namespace kestrune::conn {

namespace internal {
class Resolver;
}

// Header names compare without regard to ASCII case.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Header = std::multimap<std::string, std::string, HeaderLess>;

struct Request {
  std::string Method = "GET";
  std::string Path = "/";  // path and query: "/api/v1/projects?id=p1"
  Header Headers;
  std::string Body;

  // Replaces every value of the header with value.
  void SetHeader(const std::string& name, std::string value);
  // The header's first value, or "".
  std::string GetHeader(const std::string& name) const;
};

struct Response {
  int StatusCode = 0;
  Header Headers;
  std::string Body;
};

struct [[nodiscard]] ResponseResult {
  Response res;  // also set beside a decoded error reply
  Error err;
};

// The rest of the chain, from a stage's point of view.
using Handler = std::function<ResponseResult(const Context& ctx, Request& req)>;
// A middleware stage: may change the request, hand it on with next (or
// not), and look at or replace the result.
using Middleware =
    std::function<ResponseResult(const Context& ctx, Request& req, const Handler& next)>;

// The request being sent, from the context a stage receives (the layer's
// client transport); nullptr outside a request. Valid while the chain runs.
Request* RequestFromClientContext(const Context& ctx);

// The HTTP error decoder: no error for a status from 200 to 299; otherwise
// readErr (the body could not be read) wrapped with "未知原因,解析响应错误",
// else apierrors::ParseBody(status, body).
Error ErrorDecoder(int status, const std::string& body, const Error& readErr);

class RestClient;
using RestClientPtr = std::shared_ptr<RestClient>;

struct [[nodiscard]] RestClientResult {
  RestClientPtr client;
  Error err;
};

// Makes the HTTP client of the service `name`. On the private copy of c:
// the filter map (FilterMapFor) and a Timeout of 0 becomes 60 (seconds per
// whole request); Limit and Debug are not used. Logs "http create
// conn,serviceName: %s config: %+v" (AK and SK masked). A failure is
// "create http client err: <cause>" with the call stack.
RestClientResult CreateRestConn(const std::string& name, config::Config c,
                                const RegistryPtr& registry,
                                std::vector<Middleware> middleware = {});

class RestClient {
 public:
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Sends req through the middleware chain to one instance.
  ResponseResult Do(const Context& ctx, Request req);

  // JSON convenience: args (when not null) as the JSON body, the reply body
  // decoded into reply (when not null and the body is not empty).
  template <class Args, class Reply>
  Error Invoke(const Context& ctx, std::string method, std::string path, const Args* args,
               Reply* reply);

  // Stops following the registry; requests go on to the instances known
  // last. Idempotent.
  [[nodiscard]] Error Close();

  const std::string& Target() const { return target_; }  // "discovery:///core"
  std::vector<std::string> Addresses() const;
  Duration RequestTimeout() const { return timeout_; }

 private:
  friend RestClientResult CreateRestConn(const std::string& name, config::Config c,
                                         const RegistryPtr& registry,
                                         std::vector<Middleware> middleware);
  RestClient(std::string name, std::vector<Middleware> middleware, NodeFilter filter,
             Duration timeout);
  Error start(const RegistryPtr& registry);
  ResponseResult send(const Context& ctx, Request& req);

  const std::string name_;
  const std::string target_;
  const std::vector<Middleware> middleware_;
  const NodeFilter filter_;
  const Duration timeout_;
  std::unique_ptr<internal::Resolver> resolver_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Node>> nodes_;
  std::atomic<uint64_t> counter_{0};
};

template <class Args, class Reply>
Error RestClient::Invoke(const Context& ctx, std::string method, std::string path, const Args* args,
                         Reply* reply) {
  Request req;
  req.Method = std::move(method);
  req.Path = std::move(path);
  if (args) {
    auto [data, err] = json::Marshal(*args);
    if (err) return err;
    req.Body = std::move(data);
    req.SetHeader("Content-Type", "application/json");
  }
  ResponseResult r = Do(ctx, std::move(req));
  if (r.err) return r.err;
  if (reply && !r.res.Body.empty()) return json::Unmarshal(r.res.Body, *reply);
  return Error();
}

}  // namespace kestrune::conn
