#include "sdk/etcd/client.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/backoff.h"
#include "errors/errors.h"
#include "etcd/etcdserverpb/rpc.grpc.pb.h"

namespace kestrune::etcd {
namespace {

namespace pb = etcdserverpb;

// Texts of the server's errors that this client reacts to.
constexpr const char* kAuthNotEnabled = "etcdserver: authentication is not enabled";
constexpr const char* kInvalidToken = "etcdserver: invalid auth token";
constexpr const char* kUserEmpty = "etcdserver: user name is empty";
constexpr const char* kAuthOldRevision = "etcdserver: revision of auth store is old";
constexpr const char* kPermissionDenied = "etcdserver: permission denied";

// The end of the key range that holds every key starting with prefix: the
// prefix with its last byte below 0xff increased and the rest cut off; "\0"
// (every key) when there is no such byte.
std::string prefixEnd(const std::string& prefix) {
  std::string end = prefix;
  for (size_t i = end.size(); i-- > 0;) {
    if (static_cast<unsigned char>(end[i]) < 0xff) {
      end[i] = static_cast<char>(static_cast<unsigned char>(end[i]) + 1);
      end.resize(i + 1);
      return end;
    }
  }
  return std::string(1, '\0');
}

struct ParsedEndpoint {
  std::string address;  // as reported by Endpoints()
  std::string target;   // gRPC target
  bool tls = false;
};

// Accepts "host:port", "http://host:port", "https://host:port" and
// "unix://path"; empty entries are skipped.
bool parseEndpoint(std::string ep, ParsedEndpoint& out) {
  auto trim = [](std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    s.erase(0, i);
  };
  trim(ep);
  if (ep.empty()) return false;
  auto strip = [&](const char* scheme) {
    std::string s(scheme);
    if (ep.compare(0, s.size(), s) != 0) return false;
    ep.erase(0, s.size());
    return true;
  };
  out = ParsedEndpoint{};
  if (strip("unix://") || strip("unixs://")) {
    out.address = "unix:" + ep;
    out.target = out.address;
    return !ep.empty();
  }
  if (strip("https://")) {
    out.tls = true;
  } else {
    strip("http://");
  }
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  if (ep.empty()) return false;
  out.address = ep;
  out.target = ep;
  return true;
}

int milliseconds(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int>::max()));
}

std::shared_ptr<grpc::Channel> makeChannel(const ParsedEndpoint& ep, const ClientOptions& o) {
  grpc::ChannelArguments args;
  // etcd's own clients accept responses of any size.
  args.SetMaxReceiveMessageSize(-1);
  // Reconnect promptly after a member restarts, and keep each client's
  // connections its own, so closing it really closes them.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 250);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A member that hangs (stopped, its host paused or cut off without a
  // reset) keeps the connection open and says nothing, which no call or
  // watch would ever notice: an unanswered ping ends the connection, and with
  // it the calls on it, as "unavailable".
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, milliseconds(o.KeepaliveTime));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, milliseconds(o.KeepaliveTimeout));
  // A watch sends nothing for hours: keep pinging all that time (gRPC stops
  // after two pings without data otherwise).
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // No pings while no call is open: etcd counts every ping on a connection
  // without calls as abuse and sends the client away ("too_many_pings") at
  // the fourth. An idle connection holds nothing up; a call on it is covered
  // from the first interval in which it is open.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  auto creds = ep.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                      : grpc::InsecureChannelCredentials();
  return grpc::CreateCustomChannel(ep.target, creds, args);
}

KeyValue fromPb(const mvccpb::KeyValue& kv) {
  KeyValue out;
  out.Key = kv.key();
  out.Value = kv.value();
  out.CreateRevision = kv.create_revision();
  out.ModRevision = kv.mod_revision();
  out.Version = kv.version();
  out.Lease = kv.lease();
  return out;
}

// A watch cancel reason is sometimes a whole gRPC error text
// ("rpc error: code = PermissionDenied desc = etcdserver: permission
// denied"); the description is what matters.
std::string reasonText(const std::string& reason) {
  const std::string marker = " desc = ";
  if (reason.rfind("rpc error: ", 0) == 0) {
    auto pos = reason.find(marker);
    if (pos != std::string::npos) return reason.substr(pos + marker.size());
  }
  return reason;
}

bool validToken(const std::string& token) {
  return std::all_of(token.begin(), token.end(),
                     [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

struct Client::Endpoint {
  ParsedEndpoint parsed;
  std::shared_ptr<grpc::Channel> channel;
};

// Keeps a call's context registered while it runs, so Close can cancel it.
struct Client::Tracked {
  Tracked(Client* c, grpc::ClientContext* cc) : c_(c), cc_(cc) { c_->track(cc_); }
  ~Tracked() { c_->untrack(cc_); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  Client* c_;
  grpc::ClientContext* cc_;
};

Client::Client(const ClientOptions& options) : options_(options) {
  auto [life, cancel] = WithCancel(Background());
  life_ = life;
  cancelLife_ = cancel;
  if (options_.MaxAttempts < 1) options_.MaxAttempts = 1;
}

Client::~Client() { (void)Close(); }

ClientResult Client::New(const ClientOptions& options) {
  ClientResult r;
  std::unique_ptr<Client> c(new Client(options));
  c->setEndpoints(options.Endpoints);
  if (c->endpoints_.empty()) {
    r.err = errors::New("etcdclient: no available endpoints");
    return r;
  }
  if (Error e = c->dial()) {
    r.err = e;
    return r;
  }
  if (!options.Username.empty() && !options.Password.empty()) {
    Context ctx = c->life_;
    CancelFunc cancel = [] {};
    if (options.DialTimeout > Duration::zero()) {
      std::tie(ctx, cancel) = WithTimeout(c->life_, options.DialTimeout);
    }
    Error e = c->authenticate(ctx);
    cancel();
    if (e) {
      r.err = e;
      return r;
    }
  }
  if (options.AutoSyncInterval > Duration::zero()) {
    Client* raw = c.get();
    c->syncThread_ = std::thread([raw] { raw->autoSyncLoop(); });
  }
  r.client = std::move(c);
  return r;
}

Error Client::dial() {
  std::optional<Clock::time_point> limit;
  if (options_.DialTimeout > Duration::zero()) limit = Clock::now() + options_.DialTimeout;
  Error why;
  if (readyEndpoint(life_, limit, &why)) return {};
  return why ? why : DeadlineExceeded();
}

std::shared_ptr<Client::Endpoint> Client::readyEndpoint(const Context& ctx,
                                                        std::optional<Clock::time_point> limit,
                                                        Error* why) {
  for (;;) {
    std::vector<std::shared_ptr<Endpoint>> eps;
    size_t cur;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || endpoints_.empty()) {
        *why = closedError();
        return nullptr;
      }
      eps = endpoints_;
      cur = current_ % eps.size();
    }
    grpc_connectivity_state curState = GRPC_CHANNEL_IDLE;
    for (size_t k = 0; k < eps.size(); ++k) {
      size_t i = (cur + k) % eps.size();
      grpc_connectivity_state st = eps[i]->channel->GetState(true);
      if (k == 0) curState = st;
      if (st == GRPC_CHANNEL_READY) {
        std::lock_guard<std::mutex> lock(mu_);
        if (i != cur && !endpoints_.empty() &&
            endpoints_[current_ % endpoints_.size()] == eps[cur]) {
          current_ = i;
        }
        return eps[i];
      }
    }
    if (ctx.Done()) {
      *why = ctx.Err();
      return nullptr;
    }
    auto now = Clock::now();
    if (limit && now >= *limit) return nullptr;
    // Waiting on a channel is what makes gRPC drive the connection attempts
    // (of every channel); GetState alone leaves them to a slow backup poller.
    auto until = now + std::chrono::milliseconds(50);
    if (limit && *limit < until) until = *limit;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    auto sysUntil = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(until - now);
    (void)eps[cur]->channel->WaitForStateChange(curState, sysUntil);
  }
}

Error Client::closedError() const { return PlainError("grpc: the client connection is closing"); }

void Client::track(grpc::ClientContext* cc) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) cc->TryCancel();
  inflight_.insert(cc);
}

void Client::untrack(grpc::ClientContext* cc) {
  std::lock_guard<std::mutex> lock(mu_);
  inflight_.erase(cc);
}

void Client::markFailed(const std::shared_ptr<Endpoint>& ep) {
  std::lock_guard<std::mutex> lock(mu_);
  if (endpoints_.empty()) return;
  if (endpoints_[current_ % endpoints_.size()] == ep) current_ = (current_ + 1) % endpoints_.size();
}

void Client::setEndpoints(const std::vector<std::string>& endpoints) {
  std::vector<ParsedEndpoint> parsed;
  for (const auto& e : endpoints) {
    ParsedEndpoint p;
    if (!parseEndpoint(e, p)) continue;
    bool dup = std::any_of(parsed.begin(), parsed.end(),
                           [&](const ParsedEndpoint& q) { return q.address == p.address; });
    if (!dup) parsed.push_back(p);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  std::string currentAddress;
  if (!endpoints_.empty())
    currentAddress = endpoints_[current_ % endpoints_.size()]->parsed.address;
  std::vector<std::shared_ptr<Endpoint>> next;
  size_t nextCurrent = 0;
  for (const auto& p : parsed) {
    std::shared_ptr<Endpoint> ep;
    for (const auto& old : endpoints_) {
      if (old->parsed.address == p.address && old->parsed.tls == p.tls) ep = old;
    }
    if (!ep) {
      ep = std::make_shared<Endpoint>();
      ep->parsed = p;
      ep->channel = makeChannel(p, options_);
    }
    if (p.address == currentAddress) nextCurrent = next.size();
    next.push_back(ep);
  }
  endpoints_ = std::move(next);
  current_ = nextCurrent;
}

std::vector<std::string> Client::Endpoints() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& ep : endpoints_) out.push_back(ep->parsed.address);
  return out;
}

Error Client::addToken(grpc::ClientContext& cc) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = token_;
  }
  if (token.empty()) return {};
  // gRPC aborts the process on a metadata value it cannot send.
  if (!validToken(token))
    return errors::New("etcdclient: auth token holds characters that cannot be sent");
  cc.AddMetadata("token", token);
  return {};
}

bool Client::shouldReauthenticate(const std::string& message) const {
  if (options_.Username.empty() || options_.Password.empty()) return false;
  return message == kInvalidToken || message == kUserEmpty || message == kAuthOldRevision;
}

bool Client::shouldReauthenticate(const grpc::Status& st) const {
  return shouldReauthenticate(st.error_message());
}

Error Client::toError(const Context& ctx, const grpc::Status& st) const {
  if (st.ok()) return {};
  auto code = st.error_code();
  if ((code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED) &&
      ctx.Done()) {
    return ctx.Err();
  }
  if (code == grpc::StatusCode::CANCELLED) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return closedError();
  }
  if (st.error_message().rfind("etcdserver: ", 0) == 0) {
    return Error(std::make_shared<EtcdError>(code, st.error_message()));
  }
  return StatusError(st);
}

Error Client::call(const Context& ctx, bool withToken, const CallFn& fn) {
  bool reauthenticated = false;
  int unavailable = 0;
  // While no endpoint is reachable a call waits as long as a dial would.
  std::optional<Clock::time_point> limit;
  if (options_.DialTimeout > Duration::zero()) limit = Clock::now() + options_.DialTimeout;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Error why;
    auto ep = readyEndpoint(ctx, limit, &why);
    if (!ep) {
      if (why) return why;
      return StatusError(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "etcdclient: no endpoint is reachable"));
    }
    grpc::Status st;
    {
      grpc::ClientContext cc;
      PreparedCall prep = PrepareClientContext(ctx, cc);
      if (!prep.ok()) return prep.error;
      if (withToken) {
        if (Error e = addToken(cc)) return e;
      }
      Tracked tracked(this, &cc);
      st = fn(ep->channel, cc);
    }
    if (st.ok()) return {};
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE && !ctx.Done()) {
      markFailed(ep);
      if (++unavailable >= options_.MaxAttempts) return toError(ctx, st);
      size_t n;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return closedError();
        n = std::max<size_t>(endpoints_.size(), 1);
      }
      if (unavailable % n == 0 && ctx.Wait(options_.RetryPause)) return ctx.Err();
      continue;
    }
    if (withToken && !reauthenticated && shouldReauthenticate(st)) {
      reauthenticated = true;
      if (Error e = authenticate(ctx)) return e;
      continue;
    }
    return toError(ctx, st);
  }
}

Error Client::authenticate(const Context& ctx) {
  pb::AuthenticateRequest req;
  req.set_name(options_.Username);
  req.set_password(options_.Password);
  pb::AuthenticateResponse res;
  Error e =
      call(ctx, false, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
        return pb::Auth::NewStub(ch)->Authenticate(&cc, req, &res);
      });
  std::lock_guard<std::mutex> lock(mu_);
  if (e) {
    // An etcd without authentication needs no token.
    if (e.Text() == kAuthNotEnabled) {
      token_.clear();
      return {};
    }
    return e;
  }
  token_ = res.token();
  return {};
}

RangeResult Client::Range(const Context& ctx, const std::string& key, bool prefix) {
  pb::RangeRequest req;
  req.set_key(key);
  if (prefix) req.set_range_end(prefixEnd(key));
  // The server refuses an empty key; the whole key space is ["\0", "\0").
  if (prefix && key.empty()) req.set_key(std::string(1, '\0'));
  req.set_sort_order(pb::RangeRequest::ASCEND);
  req.set_sort_target(pb::RangeRequest::KEY);
  pb::RangeResponse res;
  RangeResult out;
  out.err = call(ctx, true, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
    res.Clear();
    return pb::KV::NewStub(ch)->Range(&cc, req, &res);
  });
  if (out.err) return out;
  out.Revision = res.header().revision();
  out.Kvs.reserve(res.kvs_size());
  for (const auto& kv : res.kvs()) out.Kvs.push_back(fromPb(kv));
  return out;
}

MemberListResult Client::MemberList(const Context& ctx) {
  pb::MemberListRequest req;
  pb::MemberListResponse res;
  MemberListResult out;
  out.err = call(ctx, true, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
    res.Clear();
    return pb::Cluster::NewStub(ch)->MemberList(&cc, req, &res);
  });
  if (out.err) return out;
  for (const auto& m : res.members()) {
    Member mm;
    mm.ID = m.id();
    mm.Name = m.name();
    mm.ClientURLs.assign(m.clienturls().begin(), m.clienturls().end());
    mm.PeerURLs.assign(m.peerurls().begin(), m.peerurls().end());
    mm.IsLearner = m.islearner();
    out.Members.push_back(std::move(mm));
  }
  return out;
}

Error Client::Sync(const Context& ctx) {
  MemberListResult r = MemberList(ctx);
  if (r.err) return r.err;
  std::vector<std::string> eps;
  for (const auto& m : r.Members) {
    // A member that has not started yet has no name; a learner serves no
    // clients.
    if (m.Name.empty() || m.IsLearner) continue;
    eps.insert(eps.end(), m.ClientURLs.begin(), m.ClientURLs.end());
  }
  if (eps.empty()) return errors::New("etcdclient: no available endpoints");
  setEndpoints(eps);
  return {};
}

void Client::autoSyncLoop() {
  while (!life_.Wait(options_.AutoSyncInterval)) {
    auto [ctx, cancel] = WithTimeout(life_, std::chrono::seconds(5));
    // A failed refresh keeps the endpoints in use; the next round tries again.
    (void)Sync(ctx);
    cancel();
  }
}

Error Client::Watch(const Context& ctx, const std::string& prefix, int64_t fromRevision,
                    const WatchCallback& cb, const WatchCreatedCallback& onCreated) {
  int64_t next = fromRevision;
  // Set by a login that answered a refused token, until the next stream
  // tells whether the new token works: a watch lives long, its tokens expire
  // again and again, and each such loss deserves its one new login; only a
  // token refused right after a login means logging in does not help.
  bool reauthenticated = false;
  // A lost stream is opened again soon, so that the watch misses little
  // when one member goes away, then less often while streams keep being
  // lost (members without a leader, say). The ceiling is 1 s (0.8 to 1.2 s
  // with the spread), not the registry's two minutes: a watch is there to
  // follow changes as they happen, and while no member is reachable it
  // waits in readyEndpoint, not in this pause, so a long one would spare
  // the store nothing.
  BackoffOptions shape;
  shape.initial = options_.WatchRetryPause;
  shape.max = std::max<Duration>(options_.WatchRetryPause, std::chrono::seconds(1));
  Backoff pause(shape);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // A watch waits for a reachable endpoint as long as its context lasts.
    Error why;
    auto ep = readyEndpoint(ctx, std::nullopt, &why);
    if (!ep) return why ? why : closedError();

    grpc::Status st;
    bool canceled = false;
    pb::WatchResponse cancel;
    {
      grpc::ClientContext cc;
      PreparedCall prep = PrepareClientContext(ctx, cc);
      if (!prep.ok()) return prep.error;
      if (Error e = addToken(cc)) return e;
      // Without a leader the member fails the watch instead of leaving it
      // silent forever.
      cc.AddMetadata("hasleader", "true");
      Tracked tracked(this, &cc);
      auto stub = pb::Watch::NewStub(ep->channel);
      auto stream = stub->Watch(&cc);
      pb::WatchRequest req;
      auto* create = req.mutable_create_request();
      create->set_key(prefix.empty() ? std::string(1, '\0') : prefix);
      create->set_range_end(prefixEnd(prefix));
      create->set_start_revision(next);
      if (stream->Write(req)) {
        pb::WatchResponse res;
        while (stream->Read(&res)) {
          if (res.canceled()) {
            canceled = true;
            cancel = res;
            break;
          }
          if (res.created()) {
            // The watch is in place: a later reopening continues from here,
            // not from "now" again.
            if (next == 0) next = res.header().revision() + 1;
            pause.Reset();
            reauthenticated = false;
            if (onCreated) onCreated();
            continue;
          }
          if (res.events_size() == 0) continue;
          WatchResponse w;
          w.Revision = res.header().revision();
          for (const auto& ev : res.events()) {
            Event e;
            e.Type = ev.type() == mvccpb::Event::DELETE ? EventType::Delete : EventType::Put;
            e.Kv = fromPb(ev.kv());
            w.Events.push_back(std::move(e));
          }
          next = w.Events.back().Kv.ModRevision + 1;
          cb(w);
        }
      }
      // A cancelled watch leaves the stream open; end it ourselves.
      if (canceled) cc.TryCancel();
      st = stream->Finish();
    }
    if (ctx.Done()) return ctx.Err();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return closedError();
    }

    if (canceled) {
      if (cancel.compact_revision() > 0) {
        WatchResponse w;
        w.Revision = cancel.header().revision();
        w.CompactRevision = cancel.compact_revision();
        w.Canceled = true;
        w.CancelReason = cancel.cancel_reason();
        cb(w);
        return Error(std::make_shared<CompactedError>(cancel.compact_revision()));
      }
      std::string reason = reasonText(cancel.cancel_reason());
      // An expired token shows as a refused watch: log in again, once.
      bool authProblem =
          shouldReauthenticate(reason) ||
          (reason == kPermissionDenied && !options_.Username.empty() && !options_.Password.empty());
      if (authProblem && !reauthenticated) {
        reauthenticated = true;
        if (Error e = authenticate(ctx)) return e;
        continue;
      }
      if (reason.rfind("etcdserver: ", 0) == 0) {
        return Error(std::make_shared<EtcdError>(grpc::StatusCode::FAILED_PRECONDITION, reason));
      }
      return PlainError(reason.empty() ? "etcdclient: watch canceled" : reason);
    }

    auto code = st.error_code();
    if (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::INTERNAL || st.ok()) {
      // Lost stream (member gone, no leader, connection reset): try the next
      // endpoint after a pause that grows while nothing works. Whether the
      // token works is for the next stream to tell.
      markFailed(ep);
      reauthenticated = false;
      if (ctx.Wait(pause.Next())) return ctx.Err();
      continue;
    }
    if (!reauthenticated && shouldReauthenticate(st)) {
      reauthenticated = true;
      if (Error e = authenticate(ctx)) return e;
      continue;
    }
    return toError(ctx, st);
  }
}

Error Client::Close() {
  std::thread sync;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (auto* cc : inflight_) cc->TryCancel();
    sync = std::move(syncThread_);
  }
  if (cancelLife_) cancelLife_();
  if (sync.joinable()) sync.join();
  std::lock_guard<std::mutex> lock(mu_);
  endpoints_.clear();
  return {};
}

ClientResult NewConn(const Config& cfg) {
  ClientOptions o;
  o.Endpoints = cfg.Endpoints;
  o.DialTimeout = std::chrono::seconds(cfg.DialTimeout);
  o.Username = cfg.Username;
  o.Password = cfg.Password;
  o.AutoSyncInterval = cfg.AutoSyncInterval;
  ClientResult r = Client::New(o);
  if (r.err) r.err = errors::Errorf("创建etcd客户端错误: %w", r.err);
  return r;
}

}  // namespace kestrune::etcd
