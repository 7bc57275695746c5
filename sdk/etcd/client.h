// A client of etcd's v3 API over plain gRPC: ranged reads, prefix watches,
// user/password authentication, several endpoints with fail-over, and an
// optional periodic refresh of the endpoint list from the cluster.
//
//   auto [client, err] = etcd::NewConn(cfg.Etcd);     // blocks until connected
//   if (err) return err;
//   auto r = client->Range(ctx, "/vantrel/config/", true);
//   for (const auto& kv : r.Kvs) ...                   // ascending key order
//   Error e = client->Watch(ctx, "/vantrel/config/", r.Revision + 1,
//                           [](const etcd::WatchResponse& w) { ... });
//
// Every call takes a Context (deadline, cancellation, outgoing metadata).
// A call goes to a connected endpoint, the last one that worked first; while
// none is connected it waits for one as long as a dial would (DialTimeout, 0
// without limit) or until its context ends. A call that finds its endpoint
// unavailable moves on to the next one and retries a bounded number of
// times. With a user name and a password (both
// non-empty) the client logs in while connecting and again when the server
// reports the token invalid: once per call, and for a watch once each time
// it is refused, however often that happens in its life (tokens expire);
// with either empty it never authenticates, which is what an etcd without
// authentication expects.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/grpc.h"
#include "sdk/etcd/config.h"

namespace kestrune::etcd {

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  int64_t Lease = 0;
};

struct [[nodiscard]] RangeResult {
  // Ascending key order.
  std::vector<KeyValue> Kvs;
  // The store revision the read saw; watch from Revision + 1 to miss nothing.
  int64_t Revision = 0;
  Error err;
};

enum class EventType { Put, Delete };

struct Event {
  EventType Type = EventType::Put;
  // For a Delete only Key and ModRevision are set.
  KeyValue Kv;
};

struct WatchResponse {
  // Store revision when the response was sent.
  int64_t Revision = 0;
  std::vector<Event> Events;
  // Non-zero when the requested start revision has been compacted away: the
  // oldest revision still available. The watch has ended; read again and
  // watch from the new read's revision + 1.
  int64_t CompactRevision = 0;
  bool Canceled = false;
  std::string CancelReason;
};

using WatchCallback = std::function<void(const WatchResponse&)>;
// Told each time the server has put a watch in place: when it starts and
// after every reopening.
using WatchCreatedCallback = std::function<void()>;

struct Member {
  uint64_t ID = 0;
  std::string Name;
  std::vector<std::string> ClientURLs;
  std::vector<std::string> PeerURLs;
  bool IsLearner = false;
};

struct [[nodiscard]] MemberListResult {
  std::vector<Member> Members;
  Error err;
};

// An error reported by the etcd server itself ("etcdserver: ..."): its text
// is the server's description alone, as etcd's own clients print it; the
// gRPC status code stays available through StatusCodeOf.
class EtcdError : public GrpcStatusError {
 public:
  using GrpcStatusError::GrpcStatusError;
  std::string Text() const override { return message(); }
};

// The error Watch ends with when its start revision was compacted.
class CompactedError : public ErrorNode {
 public:
  explicit CompactedError(int64_t compactRevision) : compactRevision_(compactRevision) {}
  std::string Text() const override { return "mvcc: required revision has been compacted"; }
  int64_t CompactRevision() const { return compactRevision_; }

 private:
  int64_t compactRevision_;
};

struct ClientOptions {
  std::vector<std::string> Endpoints;
  // Bound of the connection wait (and of the first login); zero or less
  // waits without limit.
  Duration DialTimeout{};
  std::string Username;
  std::string Password;
  // When positive, the endpoint list is refreshed from the members' client
  // URLs at this interval.
  Duration AutoSyncInterval{};
  // Attempts of one call while endpoints answer "unavailable", and the pause
  // after every endpoint has failed once.
  int MaxAttempts = 100;
  Duration RetryPause = std::chrono::milliseconds(25);
  // First pause before a watch reopens its stream after losing it; while
  // streams keep being lost the pauses grow as Backoff's do (x1.6, up to
  // 1 s or this pause, when longer, each +/-20 %: 0.8 to 1.2 s once grown),
  // and start again from it once etcd has the watch in place.
  Duration WatchRetryPause = std::chrono::milliseconds(100);
  // While a call or a watch is open, a connection that has been quiet for
  // KeepaliveTime is pinged, and given up when the ping is not answered
  // within KeepaliveTimeout: a member that hangs with its sockets open is
  // left within about their sum, and calls and watches move on to the next
  // endpoint. etcd sends away a client that pings more often than every 5 s
  // (its --grpc-keepalive-min-time), so KeepaliveTime stays above that.
  Duration KeepaliveTime = std::chrono::seconds(10);
  Duration KeepaliveTimeout = std::chrono::seconds(3);
};

class Client;
using ClientPtr = std::unique_ptr<Client>;

struct [[nodiscard]] ClientResult {
  ClientPtr client;
  Error err;
};

class Client {
 public:
  // Connects (blocking, bounded by DialTimeout) and logs in when both user
  // name and password are set. No endpoints fail with "etcdclient: no
  // available endpoints"; the time-out with "context deadline exceeded".
  static ClientResult New(const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The value of key, or with prefix every key that starts with key (the
  // empty key with prefix: the whole store), in ascending key order.
  RangeResult Range(const Context& ctx, const std::string& key, bool prefix = false);

  // Watches every key that starts with prefix, from fromRevision (0: changes
  // after now), calling cb in this thread for each response with events.
  // Blocks until ctx is done (its error), the client is closed, the start
  // revision is found compacted (cb gets the response with CompactRevision,
  // then a CompactedError is returned), or the server refuses the watch.
  // A lost stream is reopened, on the next endpoint, from the revision after
  // the last delivered event, so no event is lost or repeated. A reopening
  // refused for its token (it expired meanwhile) logs in again and goes on;
  // only a login that fails, or a refusal right after a new login, ends the
  // watch. onCreated, when given, runs in this thread each time the watch is
  // in place.
  [[nodiscard]] Error Watch(const Context& ctx, const std::string& prefix, int64_t fromRevision,
                            const WatchCallback& cb, const WatchCreatedCallback& onCreated = {});

  MemberListResult MemberList(const Context& ctx);
  // Replaces the endpoint list by the members' client URLs once (what the
  // auto-sync does periodically).
  [[nodiscard]] Error Sync(const Context& ctx);
  // The endpoints in use, as "host:port".
  std::vector<std::string> Endpoints() const;

  // Ends open calls and watches and stops the auto-sync. Idempotent; later
  // calls fail.
  [[nodiscard]] Error Close();

 private:
  struct Endpoint;
  using CallFn =
      std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext&)>;

  explicit Client(const ClientOptions& options);
  Error dial();
  Error authenticate(const Context& ctx);
  Error call(const Context& ctx, bool withToken, const CallFn& fn);
  Error addToken(grpc::ClientContext& cc);
  Error toError(const Context& ctx, const grpc::Status& st) const;
  bool shouldReauthenticate(const grpc::Status& st) const;
  bool shouldReauthenticate(const std::string& message) const;
  // A connected endpoint, the current one first; waits for one (until ctx is
  // done, the client closes or `limit`) when none is. nullptr with *why set,
  // or with *why empty when the limit passed.
  std::shared_ptr<Endpoint> readyEndpoint(const Context& ctx,
                                          std::optional<Clock::time_point> limit, Error* why);
  void markFailed(const std::shared_ptr<Endpoint>& ep);
  void setEndpoints(const std::vector<std::string>& endpoints);
  void autoSyncLoop();
  Error closedError() const;

  // Registry of in-flight calls so Close can cancel them.
  void track(grpc::ClientContext* cc);
  void untrack(grpc::ClientContext* cc);
  struct Tracked;

  ClientOptions options_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  size_t current_ = 0;
  std::string token_;
  std::set<grpc::ClientContext*> inflight_;
  bool closed_ = false;
  Context life_;
  CancelFunc cancelLife_;
  std::thread syncThread_;
};

// The store client of the relay settings: endpoints, a dial time-out of
// cfg.DialTimeout seconds, user name, password and auto-sync interval from
// cfg. Any failure is "创建etcd客户端错误: %w" around the client's own error.
ClientResult NewConn(const Config& cfg);

}  // namespace kestrune::etcd
