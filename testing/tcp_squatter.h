// Something on a server's port that is not the server, for tests of how a
// client copes while its server is away: either every connection is
// accepted and closed at once (the time of each is noted), or none is ever
// accepted, so a client's TCP connect succeeds (the kernel does the
// handshake) and then it waits for a greeting that never comes.
//
//   broker.Stop();
//   TcpSquatter squatter(port, TcpSquatter::kCloseEach);
//   ASSERT_TRUE(WaitFor([&] { return squatter.Accepted().size() >= 3; }));
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::testing {

class TcpSquatter {
 public:
  enum Mode { kCloseEach, kNeverAccept };
  // Listens on 127.0.0.1:port (reused at once after its last owner); throws
  // std::runtime_error when it cannot.
  TcpSquatter(int port, Mode mode);
  ~TcpSquatter();
  TcpSquatter(const TcpSquatter&) = delete;
  TcpSquatter& operator=(const TcpSquatter&) = delete;

  // kCloseEach: when each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> Accepted();
  // kNeverAccept: whether a connection waits to be accepted.
  bool CallerWaiting() const;

 private:
  void serve();

  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kestrune::testing
