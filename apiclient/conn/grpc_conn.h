// gRPC connections to a platform service found in the service registry.
//
//   auto [cc, err] = conn::CreateConn("core", cfg, registry,
//                                     {conn::WithPerRPCCredentials(cred)});
//   if (err) return err;                       // "grpc.Dial err: ..."
//   auto stub = core::AppService::NewStub(cc); // any generated stub
//   grpc::ClientContext cc;
//   auto call = conn::PrepareCall(ctx, cc);    // metadata, deadline, trace
//
// A ClientConn is a grpc::ChannelInterface of its own: it keeps one channel
// per instance of the service (the instance's first "grpc" endpoint),
// follows the registry so instances that register or leave later are used
// or dropped without redialling, and places each call on an instance chosen
// by the instance filter, round robin among those whose channel is not
// failing. Every instance channel watches its instance's health
// ("/grpc.health.v1.Health/Watch"); an instance reporting NOT_SERVING is
// passed over while others can serve. The blocking, asynchronous
// (completion-queue) and callback stub forms all work.
//
// Per call, in this order: the recovery stage (a failure inside the
// connection's own steps becomes the call's error status), the instance
// pick, the time limit (unary calls only), the per-call credentials.
// Calls that cannot be placed fail with an ordinary status: UNAVAILABLE
// when no instance is available, CANCELLED once the connection is closed.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
#include "base/grpc.h"

namespace kestrune::conn {

namespace internal {
class Resolver;
class CallTracker;
}  // namespace internal

// The call a per-call credential is asked for, found in the context it gets.
struct RequestInfo {
  std::string Method;  // full method name, "/core.AppService/GetToken"
};
// The RequestInfo of a context given to PerRPCCredentials, or nullptr.
const RequestInfo* RequestInfoFromContext(const Context& ctx);

struct [[nodiscard]] RequestMetadataResult {
  std::map<std::string, std::string> metadata;
  Error err;
};

// A credential consulted for every call of a connection (Go's
// credentials.PerRPCCredentials). The context carries the call's
// RequestInfo and, as outgoing metadata, what the caller set on the
// grpc::ClientContext; uri holds the picked instance as "grpc://host:port".
// The metadata returned is added to the call (keys lower-cased). An error
// fails the call unsent: its own gRPC status when it carries one, else
// UNAUTHENTICATED "transport: per-RPC creds failed due to error: <text>".
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  virtual RequestMetadataResult GetRequestMetadata(const Context& ctx,
                                                   const std::vector<std::string>& uri) = 0;
  // Connections here are plaintext; a credential that needs transport
  // security makes the dial fail.
  virtual bool RequireTransportSecurity() const = 0;
};
using PerRPCCredentialsPtr = std::shared_ptr<PerRPCCredentials>;

using InterceptorFactoryMaker =
    std::function<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>()>;

// What the dial options set; later options override earlier ones.
struct DialOptions {
  std::vector<PerRPCCredentialsPtr> credentials;
  int maxReceiveMessageSize = -1;  // bytes; -1 keeps gRPC's default
  int maxSendMessageSize = -1;
  // One factory per instance channel is made from each maker.
  std::vector<InterceptorFactoryMaker> interceptors;
  std::vector<std::function<void(grpc::ChannelArguments&)>> channelArguments;
};
using DialOption = std::function<void(DialOptions&)>;

DialOption WithPerRPCCredentials(PerRPCCredentialsPtr credentials);
// The largest message received and sent on every call, in bytes; clamped
// to what gRPC can hold (0 to 2^31-1).
DialOption WithMaxCallMsgSize(int64_t bytes);
// Client interceptors on every instance channel.
DialOption WithInterceptors(InterceptorFactoryMaker maker);
DialOption WithChannelArgument(std::string name, int value);
DialOption WithChannelArgument(std::string name, std::string value);

class ClientConn;
using ClientConnPtr = std::shared_ptr<ClientConn>;

struct [[nodiscard]] ConnResult {
  ClientConnPtr conn;
  Error err;
};

// Makes the gRPC connection to the service `name` (plaintext, without
// waiting for an instance to connect). On the private copy of c: the filter
// map (FilterMapFor), a Timeout of 0 becomes 60 (seconds per unary call,
// from its start; streams get none) and a Limit of 0 becomes 100 (MiB, the
// largest message each way, set behind the given options). Logs "grpc
// create conn,serviceName: %s config: %+v" (AK and SK masked) and, when
// Debug is set, every update of the instances. A failure is "grpc.Dial err:
// <cause>" with the call stack.
ConnResult CreateConn(const std::string& name, config::Config c, const RegistryPtr& registry,
                      std::vector<DialOption> opts = {});

class ClientConn final : public grpc::ChannelInterface,
                         public std::enable_shared_from_this<ClientConn> {
 public:
  ~ClientConn() override;
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // READY when an instance channel is ready, else CONNECTING, IDLE or
  // TRANSIENT_FAILURE in that order of preference (TRANSIENT_FAILURE with
  // no instance); SHUTDOWN once closed. try_to_connect wakes every idle
  // instance channel.
  grpc_connectivity_state GetState(bool try_to_connect) override;

  // Stops following the registry, cancels the calls in flight and makes
  // every later call fail with CANCELLED "grpc: the client connection is
  // closing". A second Close returns that error.
  [[nodiscard]] Error Close();

  const std::string& Target() const { return target_; }  // "discovery:///core"
  const std::string& ServiceName() const { return name_; }
  // The instance addresses known now, in registry order.
  std::vector<std::string> Addresses() const;
  // The per-call limits in force: message size in bytes each way, and the
  // time limit of unary calls.
  int MaxReceiveMessageSize() const { return options_.maxReceiveMessageSize; }
  int MaxSendMessageSize() const { return options_.maxSendMessageSize; }
  Duration UnaryTimeout() const { return timeout_; }

 private:
  friend ConnResult CreateConn(const std::string& name, config::Config c,
                               const RegistryPtr& registry, std::vector<DialOption> opts);
  struct Instance {
    Node node;
    std::shared_ptr<grpc::Channel> channel;
  };
  using Instances = std::vector<Instance>;
  struct Placement {
    std::shared_ptr<grpc::Channel> channel;
    std::string address;  // empty for a failing placement
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;  // the failing placement's status
  };

  ClientConn(std::string name, DialOptions options, std::map<std::string, std::string> filter,
             Duration timeout);
  Error start(const RegistryPtr& registry, bool debug);
  void update(const std::vector<Node>& nodes);
  std::shared_ptr<const Instances> snapshot() const;
  void setSnapshot(std::shared_ptr<const Instances> next);
  std::shared_ptr<grpc::Channel> newInstanceChannel(const std::string& address);
  // A placement whose calls end at once with the status (code, message).
  Placement failing(grpc::StatusCode code, const std::string& message);
  // The call of a placement; a failing placement's call gets its status.
  grpc::internal::Call callOn(const Placement& p, const grpc::internal::RpcMethod& method,
                              grpc::ClientContext* context, grpc::CompletionQueue* cq);
  Placement place(const PickInfo& info);
  Placement placeForCallback();
  Context callContext(grpc::ClientContext* context, const std::string& method);

  // grpc::ChannelInterface, used by generated code.
  grpc::internal::Call CreateCall(const grpc::internal::RpcMethod& method,
                                  grpc::ClientContext* context, grpc::CompletionQueue* cq) override;
  grpc::internal::Call CreateCallInternal(const grpc::internal::RpcMethod& method,
                                          grpc::ClientContext* context, grpc::CompletionQueue* cq,
                                          size_t interceptor_pos) override;
  void PerformOpsOnCall(grpc::internal::CallOpSetInterface* ops,
                        grpc::internal::Call* call) override;
  void* RegisterMethod(const char* method) override;
  void NotifyOnStateChangeImpl(grpc_connectivity_state last_observed, gpr_timespec deadline,
                               grpc::CompletionQueue* cq, void* tag) override;
  bool WaitForStateChangeImpl(grpc_connectivity_state last_observed,
                              gpr_timespec deadline) override;
  grpc::CompletionQueue* CallbackCQ() override;

  grpc::internal::Call createCall(const grpc::internal::RpcMethod& method,
                                  grpc::ClientContext* context, grpc::CompletionQueue* cq);

  const std::string name_;
  const std::string target_;
  const DialOptions options_;
  const std::map<std::string, std::string> filter_;  // the instance filter's map
  const Duration timeout_;
  std::shared_ptr<internal::CallTracker> tracker_;
  std::unique_ptr<internal::Resolver> resolver_;

  mutable std::mutex mu_;  // instance updates against Close; alarms_
  std::condition_variable changed_;
  // Swapped whole on every update; a pick copies the pointer under snapMu_
  // (held for nothing else), never the list. Not std::atomic<shared_ptr>:
  // libstdc++ 12 ends its load with a relaxed unlock, so a load's read of
  // the pointer is not ordered before the next store's write of it.
  mutable std::mutex snapMu_;
  std::shared_ptr<const Instances> instances_;  // guarded by snapMu_
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> counter_{0};
  const uint64_t id_;  // tells connections apart across a callback pick
  // Timers of NotifyOnStateChange while there is no instance channel.
  std::vector<std::pair<std::chrono::system_clock::time_point, std::unique_ptr<grpc::Alarm>>>
      alarms_;
};
// The client tracing stage, applied where a call's context is turned into
// its grpc::ClientContext: kestrune::PrepareClientContext (outgoing
// metadata, deadline, cancellation) plus, when ctx carries a tracing span
// (logger::ContextWithSpan), its W3C trace context as "traceparent". There
// is no tracing back-end, so no span of our own is recorded.
PreparedCall PrepareCall(const Context& ctx, grpc::ClientContext& cc);

}  // namespace kestrune::conn
