/*
 * Occupies a loopback port in one of two modes. In kCloseEach a thread polls the listening socket
 * together with a wake pipe, accepts each connection, records its time under mu_ and closes it. In
 * kNeverAccept no thread runs, so connections stay queued unaccepted and CallerWaiting only looks
 * for them.
 */
#include "testing/tcp_squatter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "testing/net.h"

namespace kestrune::testing {

TcpSquatter::TcpSquatter(int port, Mode mode) {
  const std::string who = "tcp squatter on port " + std::to_string(port);
  listenFd_ = ListenLoopback(who, port, /*reuse=*/true);
  OpenWakePipe(who, wake_, listenFd_);
  if (mode == kCloseEach) thread_ = std::thread([this] { serve(); });
}

TcpSquatter::~TcpSquatter() { StopServing(thread_, wake_, listenFd_); }

std::vector<std::chrono::steady_clock::time_point> TcpSquatter::Accepted() {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

bool TcpSquatter::CallerWaiting() const {
  pollfd p{listenFd_, POLLIN, 0};
  // A zero timeout returns at once; a listening socket reports readable while a connection is
  // queued for accept.
  return ::poll(&p, 1, 0) > 0;
}

void TcpSquatter::serve() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // An event on the wake pipe ends the loop, checked before any pending connection is accepted.
    if (fds[0].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and polling resumes.
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> g(mu_);
      accepted_.push_back(std::chrono::steady_clock::now());
    }
    ::close(fd);
  }
}

}  // namespace kestrune::testing
