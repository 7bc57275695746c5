// A gate in front of a loopback server, for tests that must hold a client
// in the middle of its connect. A connection to Port() waits, its TCP
// handshake done by the kernel and its first bytes unread, until Open();
// from then on it and every later one is forwarded both ways to
// 127.0.0.1:upstream. Cut() ends the connections forwarded so far, as a
// network fault would, and keeps forwarding new ones.
//
//   TcpGate gate(broker.port());
//   cfg.Port = gate.Port();                   // the client under test dials here
//   ASSERT_TRUE(gate.WaitForCaller(30s));     // it waits in its connect now
//   ...                                       // what must not have happened yet
//   gate.Open();
//   ASSERT_TRUE(WaitFor([&] { return gate.BytesToCallers() > 0; }));  // server answered
//
// Once open, it can also hold what the servers send: Hold() keeps their
// bytes (and the end of their side) at the gate until Release(), so that a
// client meets what its server did only at its next request, not when the
// server did it. HoldOnceCallersSent(n) starts holding exactly when the
// callers' bytes pass n, before those bytes reach the server, so that no
// answer to them gets through. Refuse() makes the gate a server that is
// down: new connections are accepted and closed as soon as their first
// bytes are in (their times are kept) until Forward().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::testing {

class TcpGate {
 public:
  // Listens on a port of 127.0.0.1 that the kernel picks; throws
  // std::runtime_error when it cannot.
  explicit TcpGate(int upstreamPort);
  ~TcpGate();
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  int Port() const { return port_; }
  // Whether a connection is waiting at the closed gate within `bound`
  // (before Open only).
  bool WaitForCaller(std::chrono::milliseconds bound);
  // Starts forwarding; called once.
  void Open();
  // Closes both sides of every connection forwarded so far; returns once
  // they are closed. Later connections are forwarded as before. After Open.
  void Cut();
  // Bytes forwarded from the server to the callers so far; bytes a caller
  // has received are counted.
  size_t BytesToCallers() const { return toCallers_.load(); }
  // Connections forwarded to the server so far (a client that reconnects
  // counts again).
  size_t Connections() const { return connections_.load(); }

  // Bytes forwarded from the callers to the servers so far.
  size_t BytesToServers() const { return toServers_.load(); }

  // From now on the servers' bytes are read and kept, not passed on.
  void Hold();
  // Passes on what was kept (then the end of a server that has closed) and
  // forwards as before (a HoldOnceCallersSent not yet reached is dropped).
  void Release();
  // Bytes kept since Hold.
  size_t BytesHeld() const { return held_.load(); }
  // Holds as Hold does from the moment more than `total` bytes (counted as
  // BytesToServers) have come from the callers.
  void HoldOnceCallersSent(size_t total);

  // From now on new connections are accepted and closed as soon as the
  // caller's first bytes are in, as by a server that is down, every caller
  // seeing the end of the stream (those forwarded so far go on: Cut them).
  // After Open.
  void Refuse();
  // Forwards new connections again.
  void Forward();
  // When each refused connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> Refused();

 private:
  void forward();

  int upstreamPort_;
  int port_ = 0;
  int listenFd_ = -1;
  // Written to by the destructor (kStop) to end forward(), by Cut (kCut),
  // and by Hold and Release (kLook).
  int wake_[2] = {-1, -1};
  std::atomic<bool> holding_{false};
  std::atomic<size_t> holdAt_{SIZE_MAX};
  std::atomic<bool> refusing_{false};
  std::atomic<size_t> toCallers_{0}, toServers_{0}, held_{0};
  std::atomic<size_t> connections_{0};
  std::mutex mu_;
  std::condition_variable cutDone_;
  uint64_t cutsAsked_ = 0;  // guarded by mu_
  uint64_t cuts_ = 0;       // guarded by mu_: cuts forward() has carried out
  std::vector<std::chrono::steady_clock::time_point> refused_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kestrune::testing
