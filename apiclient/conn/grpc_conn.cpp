#include "apiclient/conn/grpc_conn.h"

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/time.h>

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "apiclient/conn/internal/grpc_access.h"
#include "apiclient/conn/internal/resolver.h"
#include "errors/errors.h"
#include "logger/logger.h"

namespace kestrune::conn {

namespace {

using SystemClock = std::chrono::system_clock;

constexpr const char* closingText = "grpc: the client connection is closing";

// Round robin over the instance's one address (pick_first would switch
// health checking off) and the standard health watch of the instance.
constexpr const char* instanceServiceConfig =
    R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})";

// Longest time limit honoured; longer ones would overflow the clocks.
constexpr int64_t maxTimeoutSeconds = int64_t{10} * 365 * 24 * 3600;

const ContextKey& requestInfoKey() {
  static const int tag = 0;
  static const ContextKey key(&tag);
  return key;
}

std::atomic<uint64_t> nextConnId{1};

// A placement made by CallbackCQ for the CreateCall that the callback API
// makes next on the same thread: both must use the same channel, whose
// queue then lives as long as the call.
struct PendingPlacement {
  uint64_t conn = 0;
  grpc::CompletionQueue* cq = nullptr;
  std::shared_ptr<grpc::Channel> channel;
  std::string address;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
};
thread_local PendingPlacement pending;

}  // namespace

namespace internal {

// Calls in flight on the connection's instance channels, so that Close can
// cancel them: closing a gRPC C++ channel does not end its calls. A call is
// tracked from its creation until its ClientContext goes, which gRPC tells
// through its process-wide client-context callbacks: a look-up per context
// instead of an interceptor (and gRPC's interceptor machinery) on every
// call. The tracker keeps a reference on each core call of its own, so a
// cancel never touches a call that has gone.
class CallTracker {
 public:
  CallTracker() = default;
  ~CallTracker();
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // Tracks the call of context; once closed, cancels it at once instead.
  void add(grpc::ClientContext* context, grpc_call* call);
  // Cancels every tracked call and every call added later.
  void cancelAll();

 private:
  bool closed_ = false;  // guarded by the table's lock
};

namespace {

struct Tracked {
  CallTracker* tracker;
  grpc_call* call;  // a reference of the tracker's own
};

// Every tracked call of the process, by its ClientContext.
struct CallTable {
  std::mutex mu;
  std::unordered_map<grpc::ClientContext*, Tracked> calls;
};
CallTable& table() {
  static CallTable* t = new CallTable();
  return *t;
}

class ContextHooks final : public grpc::ClientContext::GlobalCallbacks {
 public:
  void DefaultConstructor(grpc::ClientContext*) override {}
  void Destructor(grpc::ClientContext* context) override {
    grpc_call* call = nullptr;
    {
      CallTable& t = table();
      std::lock_guard<std::mutex> l(t.mu);
      auto it = t.calls.find(context);
      if (it == t.calls.end()) return;
      call = it->second.call;
      t.calls.erase(it);
    }
    grpc_call_unref(call);
  }
};

// gRPC accepts these callbacks once per process; they are set before main
// so that no ClientContext is being made or destroyed while they change.
const bool contextHooksInstalled = [] {
  grpc::ClientContext::SetGlobalCallbacks(new ContextHooks());
  return true;
}();

void cancelClosing(grpc_call* call) {
  grpc_call_cancel_with_status(call, GRPC_STATUS_CANCELLED, closingText, nullptr);
}

}  // namespace

void CallTracker::add(grpc::ClientContext* context, grpc_call* call) {
  if (!call) return;
  grpc_call_ref(call);
  grpc_call* replaced = nullptr;
  bool closed;
  {
    CallTable& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    closed = closed_;
    if (!closed) {
      auto [it, fresh] = t.calls.try_emplace(context, Tracked{this, call});
      if (!fresh) {
        // A context used for a second call (gRPC forbids it): keep the latest.
        replaced = it->second.call;
        it->second = Tracked{this, call};
      }
    }
  }
  if (replaced) grpc_call_unref(replaced);
  if (closed) {
    cancelClosing(call);
    grpc_call_unref(call);
  }
}

void CallTracker::cancelAll() {
  std::vector<grpc_call*> mine;
  {
    CallTable& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    closed_ = true;
    for (const auto& [context, tracked] : t.calls) {
      if (tracked.tracker != this) continue;
      grpc_call_ref(tracked.call);
      mine.push_back(tracked.call);
    }
  }
  // Outside the lock: a cancel may finish a call whose owner then destroys
  // its ClientContext, which takes the lock.
  for (grpc_call* c : mine) {
    cancelClosing(c);
    grpc_call_unref(c);
  }
}

CallTracker::~CallTracker() {
  std::vector<grpc_call*> mine;
  {
    CallTable& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    for (auto it = t.calls.begin(); it != t.calls.end();) {
      if (it->second.tracker == this) {
        mine.push_back(it->second.call);
        it = t.calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (grpc_call* c : mine) grpc_call_unref(c);
}

}  // namespace internal

const RequestInfo* RequestInfoFromContext(const Context& ctx) {
  return ctx.ValueAs<RequestInfo>(requestInfoKey());
}

DialOption WithPerRPCCredentials(PerRPCCredentialsPtr credentials) {
  return [credentials = std::move(credentials)](DialOptions& o) {
    if (credentials) o.credentials.push_back(credentials);
  };
}

DialOption WithMaxCallMsgSize(int64_t bytes) {
  int n = static_cast<int>(std::clamp<int64_t>(bytes, 0, INT_MAX));
  return [n](DialOptions& o) {
    o.maxReceiveMessageSize = n;
    o.maxSendMessageSize = n;
  };
}

DialOption WithInterceptors(InterceptorFactoryMaker maker) {
  return [maker = std::move(maker)](DialOptions& o) {
    if (maker) o.interceptors.push_back(maker);
  };
}

DialOption WithChannelArgument(std::string name, int value) {
  return [name = std::move(name), value](DialOptions& o) {
    o.channelArguments.push_back(
        [name, value](grpc::ChannelArguments& a) { a.SetInt(name, value); });
  };
}

DialOption WithChannelArgument(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](DialOptions& o) {
    o.channelArguments.push_back(
        [name, value](grpc::ChannelArguments& a) { a.SetString(name, value); });
  };
}

// ---------------------------------------------------------------------------

ClientConn::ClientConn(std::string name, DialOptions options,
                       std::map<std::string, std::string> filter, Duration timeout)
    : name_(std::move(name)),
      target_("discovery:///" + name_),
      options_(std::move(options)),
      filter_(std::move(filter)),
      timeout_(timeout),
      tracker_(std::make_shared<internal::CallTracker>()),
      instances_(std::make_shared<Instances>()),
      id_(nextConnId.fetch_add(1)) {
  // Failing placements use core channels of their own; keep the library up
  // for as long as this connection can make one.
  grpc_init();
}

ClientConn::~ClientConn() {
  (void)Close();
  {
    std::lock_guard<std::mutex> l(mu_);
    alarms_.clear();
  }
  grpc_shutdown();
}

Error ClientConn::start(const RegistryPtr& registry, bool debug) {
  auto r = internal::Resolver::start(registry, name_, "grpc", debug,
                                     [this](const std::vector<Node>& nodes) { update(nodes); });
  if (r.err) return r.err;
  resolver_ = std::move(r.resolver);
  return Error();
}

std::shared_ptr<grpc::Channel> ClientConn::newInstanceChannel(const std::string& address) {
  grpc::ChannelArguments args;
  if (options_.maxReceiveMessageSize >= 0) {
    args.SetMaxReceiveMessageSize(options_.maxReceiveMessageSize);
  }
  if (options_.maxSendMessageSize >= 0) args.SetMaxSendMessageSize(options_.maxSendMessageSize);
  args.SetServiceConfigJSON(instanceServiceConfig);
  for (const auto& f : options_.channelArguments) f(args);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  for (const auto& make : options_.interceptors) {
    if (auto f = make()) factories.push_back(std::move(f));
  }
  if (factories.empty()) {
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  }
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      address, grpc::InsecureChannelCredentials(), args, std::move(factories));
}

ClientConn::Placement ClientConn::failing(grpc::StatusCode code, const std::string& message) {
  // A lame core channel fails every call, but keeps the message only for
  // some codes; the call is therefore cancelled with the status right away.
  return {internal::FailingChannel(target_, code, message), "", code, message};
}

grpc::internal::Call ClientConn::callOn(const Placement& p, const grpc::internal::RpcMethod& method,
                                        grpc::ClientContext* context, grpc::CompletionQueue* cq) {
  grpc::internal::Call call =
      internal::ChannelAccess::CreateCall(p.channel.get(), method, context, cq);
  if (p.address.empty()) {
    if (call.call()) {
      grpc_call_cancel_with_status(call.call(), static_cast<grpc_status_code>(p.code),
                                   p.message.c_str(), nullptr);
    }
  } else {
    tracker_->add(context, call.call());
  }
  return call;
}

void ClientConn::update(const std::vector<Node>& nodes) {
  auto old = snapshot();
  auto next = std::make_shared<Instances>();
  for (const Node& n : nodes) {
    std::shared_ptr<grpc::Channel> ch;
    for (const auto* list : {old.get(), static_cast<const Instances*>(next.get())}) {
      for (const auto& i : *list) {
        if (!ch && i.node.Address == n.Address) ch = i.channel;
      }
    }
    if (!ch) ch = newInstanceChannel(n.Address);
    next->push_back(Instance{n, std::move(ch)});
  }
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  setSnapshot(std::move(next));
  changed_.notify_all();
}

std::shared_ptr<const ClientConn::Instances> ClientConn::snapshot() const {
  std::lock_guard<std::mutex> l(snapMu_);
  return instances_;
}

void ClientConn::setSnapshot(std::shared_ptr<const Instances> next) {
  {
    std::lock_guard<std::mutex> l(snapMu_);
    instances_.swap(next);
  }
  // next now holds the replaced list, released outside snapMu_.
}

std::vector<std::string> ClientConn::Addresses() const {
  std::vector<std::string> out;
  // Held for the whole loop: a range over *snapshot() would drop the only
  // reference before the body runs, and an update could free the list.
  auto inst = snapshot();
  for (const auto& i : *inst) out.push_back(i.node.Address);
  return out;
}

ClientConn::Placement ClientConn::place(const PickInfo& info) {
  // The instance filter and round robin over the snapshot itself: the
  // candidates are neither copied nor filtered into new lists.
  auto inst = snapshot();
  internal::logPick(info, filter_);
  for (const auto& i : *inst) internal::logCandidate(i.node);
  thread_local std::vector<const Instance*> passed;
  passed.clear();
  size_t usable = 0;
  for (const auto& i : *inst) {
    if (!internal::passes(filter_, i.node)) continue;
    // Instances whose channel is failing serve only when no other can.
    if (i.channel->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) {
      passed.insert(passed.begin() + static_cast<std::ptrdiff_t>(usable), &i);
      ++usable;
    } else {
      passed.push_back(&i);
    }
  }
  if (passed.empty()) {
    return failing(grpc::StatusCode::UNAVAILABLE, internal::noInstanceText(name_));
  }
  uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed);
  const Instance* chosen = passed[n % (usable > 0 ? usable : passed.size())];
  return {chosen->channel, chosen->node.Address, grpc::StatusCode::OK, ""};
}

ClientConn::Placement ClientConn::placeForCallback() {
  if (closed_) return failing(grpc::StatusCode::CANCELLED, closingText);
  return place(PickInfo{Background(), ""});
}

Context ClientConn::callContext(grpc::ClientContext* context, const std::string& method) {
  Context ctx = WithValue(Background(), requestInfoKey(), RequestInfo{method});
  auto sent = internal::SentMetadata(context);
  return WithOutgoingMetadata(ctx, kestrune::Metadata(sent.begin(), sent.end()));
}

grpc::internal::Call ClientConn::CreateCall(const grpc::internal::RpcMethod& method,
                                            grpc::ClientContext* context,
                                            grpc::CompletionQueue* cq) {
  // The recovery stage: nothing thrown by the connection's own steps (the
  // filter, a credential) may escape into gRPC's generated code.
  std::string what;
  try {
    return createCall(method, context, cq);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logger::Errorf("[grpc] call %s of service %s failed inside the connection: %s", method.name(),
                 name_, what);
  return callOn(failing(grpc::StatusCode::INTERNAL, "unknown request error: " + what), method,
                context, cq);
}

grpc::internal::Call ClientConn::createCall(const grpc::internal::RpcMethod& method,
                                            grpc::ClientContext* context,
                                            grpc::CompletionQueue* cq) {
  Placement p;
  if (pending.conn == id_ && pending.cq == cq && pending.channel) {
    p = {std::move(pending.channel), std::move(pending.address), pending.code,
         std::move(pending.message)};
    pending = PendingPlacement{};
  }
  if (closed_) p = failing(grpc::StatusCode::CANCELLED, closingText);
  const std::string methodName = method.name();
  Context ctx = callContext(context, methodName);
  if (!p.channel) p = place(PickInfo{ctx, methodName});
  if (p.address.empty()) return callOn(p, method, context, cq);

  if (method.method_type() == grpc::internal::RpcMethod::NORMAL_RPC &&
      timeout_ > Duration::zero()) {
    auto limit = SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(timeout_);
    if (context->deadline() > limit) context->set_deadline(limit);
  }

  for (const auto& cred : options_.credentials) {
    RequestMetadataResult r = cred->GetRequestMetadata(ctx, {"grpc://" + p.address});
    if (r.err) {
      grpc::StatusCode code = StatusCodeOf(r.err);
      std::string message;
      if (code == grpc::StatusCode::OK) {
        code = grpc::StatusCode::UNAUTHENTICATED;
        message = "transport: per-RPC creds failed due to error: " + r.err.Text();
      } else {
        message = r.err.As<GrpcStatusError>()->message();
      }
      return callOn(failing(code, message), method, context, cq);
    }
    for (const auto& [k, v] : r.metadata) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!ValidMetadataKey(key) || !ValidMetadataValue(key, v)) {
        return callOn(failing(grpc::StatusCode::INTERNAL,
                              Sprintf("transport: per-RPC creds gave invalid metadata %q", key)),
                      method, context, cq);
      }
      context->AddMetadata(key, v);
    }
  }
  return callOn(p, method, context, cq);
}

grpc::internal::Call ClientConn::CreateCallInternal(const grpc::internal::RpcMethod& method,
                                                    grpc::ClientContext* context,
                                                    grpc::CompletionQueue* cq, size_t) {
  // Only channels with interceptors of their own are asked this; the
  // connection has none (its instance channels do), so it is a plain call.
  return CreateCall(method, context, cq);
}

void ClientConn::PerformOpsOnCall(grpc::internal::CallOpSetInterface* ops,
                                  grpc::internal::Call* call) {
  // Calls are made on the instance channels, which are their own call
  // hooks; forward to the call's hook should anything ask here.
  call->PerformOps(ops);
}

void* ClientConn::RegisterMethod(const char*) {
  // A registration belongs to one channel and calls go to several:
  // unregistered calls carry the method name instead.
  return nullptr;
}

grpc::CompletionQueue* ClientConn::CallbackCQ() {
  Placement p;
  try {
    p = placeForCallback();
  } catch (const std::exception& e) {
    p = failing(grpc::StatusCode::INTERNAL, std::string("unknown request error: ") + e.what());
  }
  grpc::CompletionQueue* cq = internal::ChannelAccess::CallbackCQ(p.channel.get());
  pending = PendingPlacement{
      id_, cq, std::move(p.channel), std::move(p.address), p.code, std::move(p.message)};
  return cq;
}

grpc_connectivity_state ClientConn::GetState(bool try_to_connect) {
  if (closed_) return GRPC_CHANNEL_SHUTDOWN;
  bool ready = false, connecting = false, idle = false;
  auto inst = snapshot();  // held for the loop, as in Addresses
  for (const auto& i : *inst) {
    switch (i.channel->GetState(try_to_connect)) {
      case GRPC_CHANNEL_READY:
        ready = true;
        break;
      case GRPC_CHANNEL_CONNECTING:
        connecting = true;
        break;
      case GRPC_CHANNEL_IDLE:
        idle = true;
        break;
      default:
        break;
    }
  }
  if (ready) return GRPC_CHANNEL_READY;
  if (connecting) return GRPC_CHANNEL_CONNECTING;
  if (idle) return GRPC_CHANNEL_IDLE;
  return GRPC_CHANNEL_TRANSIENT_FAILURE;
}

void ClientConn::NotifyOnStateChangeImpl(grpc_connectivity_state last_observed,
                                         gpr_timespec deadline, grpc::CompletionQueue* cq,
                                         void* tag) {
  grpc_connectivity_state now = GetState(false);
  auto inst = snapshot();
  if (!inst->empty()) {
    // Watch the first instance channel; when the connection's state already
    // differs, name a state that channel is not in so it reports at once.
    const auto& ch = inst->front().channel;
    grpc_connectivity_state from = ch->GetState(false);
    if (now != last_observed)
      from = from == GRPC_CHANNEL_IDLE ? GRPC_CHANNEL_READY : GRPC_CHANNEL_IDLE;
    ch->NotifyOnStateChange(from, deadline, cq, tag);
    return;
  }
  // No instance channel: a timer reports at once when the state already
  // differs, else after a short while (callers read the state again).
  auto at = grpc::Timespec2Timepoint(deadline);
  auto soon = SystemClock::now() + std::chrono::seconds(1);
  if (now != last_observed) at = SystemClock::now();
  at = std::min(at, soon);
  std::lock_guard<std::mutex> l(mu_);
  auto past = SystemClock::now() - std::chrono::seconds(1);
  std::erase_if(alarms_, [&](const auto& a) { return a.first < past; });
  auto alarm = std::make_unique<grpc::Alarm>();
  alarm->Set(cq, at, tag);
  alarms_.emplace_back(at, std::move(alarm));
}

bool ClientConn::WaitForStateChangeImpl(grpc_connectivity_state last_observed,
                                        gpr_timespec deadline) {
  auto until = grpc::Timespec2Timepoint(deadline);
  while (GetState(false) == last_observed) {
    auto now = SystemClock::now();
    if (now >= until) return false;
    std::unique_lock<std::mutex> l(mu_);
    // Instance channels change state without telling the connection; look
    // again at short intervals.
    changed_.wait_for(l,
                      std::min<SystemClock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  return true;
}

Error ClientConn::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_.exchange(true)) {
      return StatusError(grpc::Status(grpc::StatusCode::CANCELLED, closingText));
    }
  }
  if (resolver_) resolver_->stop();
  tracker_->cancelAll();
  std::lock_guard<std::mutex> l(mu_);
  setSnapshot(std::make_shared<Instances>());
  changed_.notify_all();
  return Error();
}

// ---------------------------------------------------------------------------

ConnResult CreateConn(const std::string& name, config::Config c, const RegistryPtr& registry,
                      std::vector<DialOption> opts) {
  auto filter = FilterMapFor(c, name);
  if (c.Timeout == 0) c.Timeout = 60;
  if (c.Limit == 0) c.Limit = 100;
  constexpr int64_t mib = 1048576;
  int64_t bytes = c.Limit > INT_MAX / mib ? INT_MAX : c.Limit * mib;
  opts.push_back(WithMaxCallMsgSize(bytes));
  logger::Infof("grpc create conn,serviceName: %s config: %+v", name, c);

  DialOptions o;
  for (const auto& f : opts) {
    if (f) f(o);
  }
  for (const auto& cred : o.credentials) {
    if (cred->RequireTransportSecurity()) {
      return {nullptr, errors::Wrap(errors::New("grpc: the credentials require transport level "
                                                "security (use grpc.WithTransportCredentials() "
                                                "to set)"),
                                    "grpc.Dial err")};
    }
  }
  auto seconds = static_cast<int64_t>(std::min<uint64_t>(c.Timeout, maxTimeoutSeconds));
  ClientConnPtr cc(
      new ClientConn(name, std::move(o), std::move(filter), std::chrono::seconds(seconds)));
  if (Error err = cc->start(registry, c.Debug))
    return {nullptr, errors::Wrap(err, "grpc.Dial err")};
  return {cc, Error()};
}

PreparedCall PrepareCall(const Context& ctx, grpc::ClientContext& cc) {
  PreparedCall pc = PrepareClientContext(ctx, cc);
  if (!pc.ok()) return pc;
  const logger::SpanContext* span = logger::SpanFromContext(ctx);
  if (!span) return pc;
  auto zero = [](const auto& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
  };
  if (zero(span->TraceID) || zero(span->SpanID)) return pc;
  for (const auto& [k, v] : ctx.OutgoingMetadata()) {
    if (k == "traceparent") return pc;  // the caller's own trace context wins
  }
  auto hex = [](const auto& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
      s += digits[b >> 4];
      s += digits[b & 15];
    }
    return s;
  };
  // W3C trace context, version 00, not sampled: no span is recorded here.
  cc.AddMetadata("traceparent", "00-" + hex(span->TraceID) + "-" + hex(span->SpanID) + "-00");
  return pc;
}

}  // namespace kestrune::conn
