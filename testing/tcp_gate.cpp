#include "testing/tcp_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/net.h"

namespace kestrune::testing {

namespace {

constexpr char kStop = 0;  // what StopServing writes
constexpr char kCut = 1;
constexpr char kLook = 2;  // holding or not: look again

}  // namespace

TcpGate::TcpGate(int upstreamPort) : upstreamPort_(upstreamPort) {
  // Its connections inherit SO_REUSEADDR, so that once the gate is gone a
  // test can listen on its port while they linger in TIME_WAIT.
  listenFd_ = ListenLoopback("tcp gate", port_, /*reuse=*/true);
  OpenWakePipe("tcp gate", wake_, listenFd_);
}

TcpGate::~TcpGate() { StopServing(thread_, wake_, listenFd_); }

bool TcpGate::WaitForCaller(std::chrono::milliseconds bound) {
  pollfd p{listenFd_, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(bound.count()));
  while (n < 0 && errno == EINTR);
  return n > 0;
}

void TcpGate::Open() {
  thread_ = std::thread([this] { forward(); });
}

void TcpGate::Cut() {
  uint64_t target;
  {
    std::lock_guard<std::mutex> l(mu_);
    target = ++cutsAsked_;
  }
  char b = kCut;
  ssize_t n = ::write(wake_[1], &b, 1);
  (void)n;
  std::unique_lock<std::mutex> l(mu_);
  cutDone_.wait(l, [&] { return cuts_ >= target; });
}

void TcpGate::Hold() {
  held_ = 0;
  holding_ = true;
  char b = kLook;
  (void)!::write(wake_[1], &b, 1);
}

void TcpGate::Release() {
  holdAt_ = SIZE_MAX;
  holding_ = false;
  char b = kLook;
  (void)!::write(wake_[1], &b, 1);
}

void TcpGate::HoldOnceCallersSent(size_t total) { holdAt_ = total; }

void TcpGate::Refuse() { refusing_ = true; }

void TcpGate::Forward() { refusing_ = false; }

std::vector<std::chrono::steady_clock::time_point> TcpGate::Refused() {
  std::lock_guard<std::mutex> l(mu_);
  return refused_;
}

void TcpGate::forward() {
  struct Pair {
    int caller, upstream;
    std::string held;            // the server's bytes kept while holding
    bool upstreamEnded = false;  // the server's side ended while holding
  };
  // What was kept goes first, then the server's end.
  auto passOnHeld = [this](Pair& p) {
    bool alive = SendAll(p.caller, p.held.data(), p.held.size());
    if (alive) toCallers_ += p.held.size();
    p.held.clear();
    return alive;
  };
  std::vector<Pair> pairs;
  // Refused callers whose first bytes are not in yet.
  std::vector<int> refusing;
  for (;;) {
    if (!holding_) {
      std::vector<Pair> open;
      for (Pair& p : pairs) {
        bool alive = passOnHeld(p);
        if (alive && !p.upstreamEnded) {
          open.push_back(std::move(p));
        } else {
          ::close(p.caller);
          ::close(p.upstream);
        }
      }
      pairs = std::move(open);
    }
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.caller, POLLIN, 0});
      fds.push_back({p.upstreamEnded ? -1 : p.upstream, POLLIN, 0});
    }
    const size_t firstRefusing = fds.size();
    for (int fd : refusing) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      char b = kStop;
      if (::read(wake_[0], &b, 1) != 1 || b == kStop) break;
      if (b == kLook) continue;
      for (const Pair& p : pairs) {
        ::close(p.caller);
        ::close(p.upstream);
      }
      pairs.clear();
      {
        std::lock_guard<std::mutex> l(mu_);
        ++cuts_;
      }
      cutDone_.notify_all();
      continue;
    }
    if (fds[1].revents & POLLIN) {
      int caller = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller >= 0 && refusing_) {
        // Closed once its first bytes are in (below), while the others are
        // served.
        refusing.push_back(caller);
        std::lock_guard<std::mutex> l(mu_);
        refused_.push_back(std::chrono::steady_clock::now());
      } else if (caller >= 0) {
        int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = LoopbackSockaddr(upstreamPort_);
        if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
          // Not polled in this turn: its entries are not in fds.
          pairs.push_back({caller, up, {}, false});
          ++connections_;
        } else {
          if (up >= 0) ::close(up);
          ::close(caller);  // the caller sees the server refuse
        }
      }
    }
    // A refused caller is closed once its first bytes are in and read, so
    // that every caller meets the same end: the end of the stream (with its
    // bytes unread, the close would be a reset, or come before the caller's
    // write, and callers would see one or the other).
    std::vector<int> waiting;
    for (size_t i = 0; i < refusing.size(); ++i) {
      const size_t at = firstRefusing + i;
      if (at < fds.size() && fds[at].revents) {
        char buf[256];
        (void)!::recv(refusing[i], buf, sizeof(buf), 0);
        ::close(refusing[i]);
      } else {
        waiting.push_back(refusing[i]);
      }
    }
    refusing = std::move(waiting);
    // Bytes one way or the other; an end on either side ends both (a
    // server's end while holding waits for the release).
    std::vector<Pair> open;
    size_t polled = (firstRefusing - 2) / 2;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      bool alive = true;
      for (int side = 0; i < polled && side < 2 && alive; ++side) {
        if (!fds[2 + 2 * i + side].revents) continue;
        int from = side == 0 ? p.caller : p.upstream;
        int to = side == 0 ? p.upstream : p.caller;
        char buf[16384];
        ssize_t n = ::recv(from, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        // Asked at each read: bytes read after Hold returned are kept.
        if (side == 1 && holding_) {
          if (n > 0) {
            p.held.append(buf, static_cast<size_t>(n));
            held_ += static_cast<size_t>(n);
          } else {
            p.upstreamEnded = true;
          }
          continue;
        }
        if (side == 1 && !passOnHeld(p)) {  // released since the top of this turn
          alive = false;
          continue;
        }
        // Counted before they are passed on, so that a peer that has them
        // finds them counted.
        if (n > 0) (side == 1 ? toCallers_ : toServers_) += static_cast<size_t>(n);
        // Before the server can have them, so that its answer is held.
        if (side == 0 && toServers_ > holdAt_) holding_ = true;
        alive = n > 0 && SendAll(to, buf, static_cast<size_t>(n));
      }
      if (alive) {
        open.push_back(std::move(p));
      } else {
        ::close(p.caller);
        ::close(p.upstream);
      }
    }
    pairs = std::move(open);
  }
  for (const Pair& p : pairs) {
    ::close(p.caller);
    ::close(p.upstream);
  }
  for (int fd : refusing) ::close(fd);
}

}  // namespace kestrune::testing
