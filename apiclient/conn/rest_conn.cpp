#include "apiclient/conn/rest_conn.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>

#include "apiclient/conn/internal/resolver.h"
#include "apiclient/errors/errors.h"
#include "errors/errors.h"
#include "logger/logger.h"

namespace kestrune::conn {

namespace {

// What a request line cannot carry as it is (blanks, control bytes,
// non-ASCII) as %XX, so no request line can be broken up; everything else,
// "%XX" and "+" included, unchanged.
std::string escapePath(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// A CR or LF in a header would end the header line early and let the rest
// of the text travel as headers of its own (or as the body); a NUL ends the
// text for many servers. Such a request is refused whole, before it is sent.
bool unsafeHeaderText(const std::string& s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

Error checkHeaders(const Header& headers) {
  for (const auto& [k, v] : headers) {
    if (unsafeHeaderText(k)) {
      return errors::Errorf("net/http: invalid header field name %q", k);
    }
    if (unsafeHeaderText(v))
      return errors::Errorf("net/http: invalid header field value for %q", k);
  }
  return Error();
}

constexpr int64_t maxTimeoutSeconds = int64_t{10} * 365 * 24 * 3600;

const ContextKey& requestKey() {
  static const int tag = 0;
  static const ContextKey key(&tag);
  return key;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Go's url.Error prints the method as "Get", "Post", ...
std::string opName(const std::string& method) {
  std::string s = method;
  for (size_t i = 1; i < s.size(); ++i) s[i] = lower(s[i]);
  return s;
}

// "host:port", "[v6]:port" or "host" (port 80).
void splitAddress(const std::string& address, std::string* host, int* port) {
  *port = 80;
  std::string h = address;
  size_t colon = address.rfind(':');
  size_t bracket = address.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    h = address.substr(0, colon);
    try {
      *port = std::stoi(address.substr(colon + 1));
    } catch (const std::exception&) {
      *port = 80;
    }
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h;
}

}  // namespace

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

void Request::SetHeader(const std::string& name, std::string value) {
  Headers.erase(name);
  Headers.emplace(name, std::move(value));
}

std::string Request::GetHeader(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

Request* RequestFromClientContext(const Context& ctx) {
  auto* p = ctx.ValueAs<Request*>(requestKey());
  return p ? *p : nullptr;
}

Error ErrorDecoder(int status, const std::string& body, const Error& readErr) {
  if (status >= 200 && status <= 299) return Error();
  if (readErr) return errors::Wrap(readErr, "未知原因,解析响应错误");
  return apierrors::ParseBody(status, body);
}

RestClient::RestClient(std::string name, std::vector<Middleware> middleware, NodeFilter filter,
                       Duration timeout)
    : name_(std::move(name)),
      target_("discovery:///" + name_),
      middleware_(std::move(middleware)),
      filter_(std::move(filter)),
      timeout_(timeout),
      nodes_(std::make_shared<std::vector<Node>>()) {}

RestClient::~RestClient() { (void)Close(); }

Error RestClient::start(const RegistryPtr& registry) {
  auto r = internal::Resolver::start(registry, name_, "http", false,
                                     [this](const std::vector<Node>& nodes) {
                                       auto next = std::make_shared<const std::vector<Node>>(nodes);
                                       std::lock_guard<std::mutex> l(mu_);
                                       nodes_ = std::move(next);
                                     });
  if (r.err) return r.err;
  resolver_ = std::move(r.resolver);
  return Error();
}

Error RestClient::Close() {
  if (resolver_) resolver_->stop();
  return Error();
}

std::vector<std::string> RestClient::Addresses() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& n : *nodes_) out.push_back(n.Address);
  return out;
}

ResponseResult RestClient::Do(const Context& parent, Request req) {
  auto [ctx, cancel] = WithTimeout(parent, timeout_);
  ctx = WithValue(ctx, requestKey(), &req);

  // The chain: recovery, the given stages in order, the sending.
  std::vector<Handler> chain(middleware_.size() + 1);
  chain.back() = [this](const Context& c, Request& r) { return send(c, r); };
  for (size_t i = middleware_.size(); i-- > 0;) {
    chain[i] = [stage = middleware_[i], &next = chain[i + 1]](const Context& c, Request& r) {
      return stage(c, r, next);
    };
  }
  std::string what;
  try {
    ResponseResult r = chain.front()(ctx, req);
    cancel();
    return r;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  cancel();
  logger::Errorf("[http] request %s %s to service %s failed inside the client: %s", req.Method,
                 req.Path, name_, what);
  return {{}, errors::New("unknown request error: " + what)};
}

ResponseResult RestClient::send(const Context& ctx, Request& req) {
  std::shared_ptr<const std::vector<Node>> nodes;
  {
    std::lock_guard<std::mutex> l(mu_);
    nodes = nodes_;
  }
  auto node =
      internal::pickNode(filter_, PickInfo{ctx, req.Method + " " + req.Path}, *nodes, counter_);
  if (!node) return {{}, errors::New(internal::noInstanceText(name_))};

  const std::string url = "http://" + node->Address + req.Path;
  auto fail = [&](const Error& cause) {
    return errors::Errorf("%s %q: %w", opName(req.Method), url, cause);
  };
  if (ctx.Done()) return {{}, fail(ctx.Err())};
  if (Error err = checkHeaders(req.Headers)) return {{}, fail(err)};

  std::string host;
  int port = 80;
  splitAddress(node->Address, &host, &port);
  httplib::Client cli(host, port);
  // Each wait is bounded by what is left of the request's time; the stop
  // below ends a wait that is under way when the time runs out.
  if (auto d = ctx.Deadline()) {
    // A little beyond the deadline, so that the deadline itself ends it.
    auto left =
        std::max<Duration>(*d - Clock::now(), Duration::zero()) + std::chrono::milliseconds(200);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    cli.set_connection_timeout(us / 1000000, us % 1000000);
    cli.set_read_timeout(us / 1000000, us % 1000000);
    cli.set_write_timeout(us / 1000000, us % 1000000);
  }

  httplib::Request hreq;
  hreq.method = req.Method;
  // The path and query go as the caller encoded them (Go keeps a URL's raw
  // query: a "+" stays a form-encoded blank); httplib's own encoding would
  // turn it into a plus sign.
  cli.set_url_encode(false);
  hreq.path = escapePath(req.Path);
  for (const auto& [k, v] : req.Headers) hreq.headers.emplace(k, v);
  hreq.body = req.Body;
  httplib::Response hres;
  httplib::Error herr = httplib::Error::Success;
  bool ok;
  {
    auto stopper = ctx.OnDone([&cli] { cli.stop(); });
    ok = cli.send(hreq, hres, herr);
  }

  Response res;
  res.StatusCode = hres.status;
  for (const auto& [k, v] : hres.headers) res.Headers.emplace(k, v);
  if (!ok) {
    auto d = ctx.Deadline();
    Error cause = ctx.Done()                ? ctx.Err()
                  : d && Clock::now() >= *d ? DeadlineExceeded()
                                            : PlainError(httplib::to_string(herr));
    Error err = fail(cause);
    // The status line and headers came, the body did not.
    if (hres.status > 0 && (hres.status < 200 || hres.status > 299)) {
      return {res, ErrorDecoder(hres.status, "", err)};
    }
    return {{}, err};
  }
  res.Body = std::move(hres.body);
  if (Error err = ErrorDecoder(res.StatusCode, res.Body, Error())) return {std::move(res), err};
  return {std::move(res), Error()};
}

RestClientResult CreateRestConn(const std::string& name, config::Config c,
                                const RegistryPtr& registry, std::vector<Middleware> middleware) {
  auto filter = FilterMapFor(c, name);
  if (c.Timeout == 0) c.Timeout = 60;
  logger::Infof("http create conn,serviceName: %s config: %+v", name, c);
  auto seconds = static_cast<int64_t>(std::min<uint64_t>(c.Timeout, maxTimeoutSeconds));
  std::erase_if(middleware, [](const Middleware& m) { return !m; });
  RestClientPtr rc(
      new RestClient(name, std::move(middleware), Metadata(filter), std::chrono::seconds(seconds)));
  if (Error err = rc->start(registry))
    return {nullptr, errors::Wrap(err, "create http client err")};
  return {rc, Error()};
}

}  // namespace kestrune::conn
