/*
 * Receives sd_notify datagrams on a Unix datagram socket bound inside its own temporary directory.
 * The constructor turns on SO_PASSCRED before binding so each datagram carries its sender's
 * credentials, and Next polls with the time left, receives one datagram and takes the sender's pid
 * from its control data.
 */
#include "testing/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrune::testing {

NotifySocket::NotifySocket() : path_(dir_.File("notify")) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, hence >= rather than >.
  if (path_.size() >= sizeof(addr.sun_path))
    throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The sender's credentials travel with each datagram.
  int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("notify socket " + path_ + ": " + why);
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<NotifyMessage> NotifySocket::Next(std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The time left is recomputed on each pass so EINTR retries do not stretch the wait; a
    // negative remainder becomes 0, making poll a single check.
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;

    char buf[4096];
    iovec iov{buf, sizeof(buf)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_DONTWAIT keeps the read from blocking; EAGAIN loops back to poll with the time left. A
    // datagram longer than 4096 bytes arrives cut to its first 4096.
    ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    NotifyMessage m;
    m.state.assign(buf, static_cast<size_t>(got));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        // sender stays 0 when no credentials came with the datagram.
        m.sender = cred.pid;
      }
    }
    return m;
  }
}

}  // namespace kestrune::testing
