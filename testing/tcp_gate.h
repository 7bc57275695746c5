// A gate in front of a loopback server, for tests that must hold a client
// in the middle of its connect. A connection to Port() waits, its TCP
// handshake done by the kernel and its first bytes unread, until Open();
// from then on it and every later one is forwarded both ways to
// 127.0.0.1:upstream.
//
//   TcpGate gate(broker.port());
//   cfg.Port = gate.Port();                   // the client under test dials here
//   ASSERT_TRUE(gate.WaitForCaller(30s));     // it waits in its connect now
//   ...                                       // what must not have happened yet
//   gate.Open();
//   ASSERT_TRUE(WaitFor([&] { return gate.BytesToCallers() > 0; }));  // server answered
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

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
  // Bytes forwarded from the server to the callers so far; bytes a caller
  // has received are counted.
  size_t BytesToCallers() const { return toCallers_.load(); }

 private:
  void forward();

  int upstreamPort_;
  int port_ = 0;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};  // written by the destructor to end forward()
  std::atomic<size_t> toCallers_{0};
  std::thread thread_;
};

}  // namespace kestrune::testing
