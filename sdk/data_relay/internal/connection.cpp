#include "sdk/data_relay/internal/connection.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/grpc.h"

namespace kestrune::data_relay::internal {

namespace {

// A dial failure as gRPC reports a call that could not get a connection.
Error unavailable(const std::string& why) {
  return Error(std::make_shared<GrpcStatusError>(
      grpc::StatusCode::UNAVAILABLE,
      "connection error: desc = \"transport: Error while dialing: " + why + "\""));
}

Error deadlineExceeded() {
  return Error(std::make_shared<GrpcStatusError>(grpc::StatusCode::DEADLINE_EXCEEDED,
                                                 "context deadline exceeded"));
}

// A system error's text as Go prints it ("connection refused").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Milliseconds to wait in poll until the deadline (-1: no deadline).
int pollTimeout(const Connection::Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Rounded up, so the wait does not end just before the deadline.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

bool passed(const Connection::Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace

Error ClosingError() {
  return Error(std::make_shared<GrpcStatusError>(grpc::StatusCode::CANCELLED,
                                                 "grpc: the client connection is closing"));
}

Connection::Connection(std::string target, grpc::ChannelArguments args)
    : target_(std::move(target)), args_(std::move(args)) {}

Connection::~Connection() {
  if (link_) release(*link_);
}

bool Connection::ended(const Link& link) {
  pollfd p{link.own, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void Connection::release(Link& link) {
  // Shut down, not only closed: gRPC's descriptor of the socket stays open
  // until its transport has seen the end, and the peer sees it at once.
  ::shutdown(link.own, SHUT_RDWR);
  ::close(link.own);
  link.own = -1;
  link.stub.reset();
}

Connection::Target Connection::Track(const std::shared_ptr<grpc::ClientContext>& cc,
                                     Deadline deadline) {
  std::optional<Link> dead;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (closed_) return Target{{}, ClosingError()};
    if (link_ && ended(*link_)) {
      dead = std::move(link_);
      link_.reset();
    }
    if (link_) {
      calls_.insert(cc);
      Target t{link_->stub, {}};
      l.unlock();
      if (dead) release(*dead);
      return t;
    }
    if (!dialling_) break;
    // Another caller is connecting: its socket serves this call too.
    if (deadline) {
      if (!dialled_.wait_until(l, *deadline, [&] { return !dialling_ || closed_; })) {
        return Target{{}, deadlineExceeded()};
      }
    } else {
      dialled_.wait(l, [&] { return !dialling_ || closed_; });
    }
  }
  dialling_ = true;
  l.unlock();
  if (dead) release(*dead);

  Dialled d = dial(deadline);
  Link link;
  if (d.fd >= 0) {
    link.own = ::fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
    if (link.own < 0) {
      d.err = unavailable("dup: " + errnoText(errno));
      ::close(d.fd);
    } else {
      // gRPC owns d.fd from here on.
      link.stub = datarelay::DataRelayInstanceService::NewStub(
          grpc::CreateCustomInsecureChannelFromFd(target_, d.fd, args_));
    }
  }

  l.lock();
  dialling_ = false;
  dialled_.notify_all();
  if (d.err || closed_) {
    Error err = closed_ ? ClosingError() : d.err;
    l.unlock();
    if (link.own >= 0) release(link);
    return Target{{}, err};
  }
  link_ = std::move(link);
  calls_.insert(cc);
  return Target{link_->stub, {}};
}

Connection::Dialled Connection::dial(Deadline deadline) {
  // The host is what comes before the last colon; an IPv6 host comes in
  // brackets, which the target must carry itself.
  size_t colon = target_.rfind(':');
  if (colon == std::string::npos) {
    return {-1, unavailable("dial tcp " + target_ + ": missing port in address")};
  }
  std::string host = target_.substr(0, colon), port = target_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return {-1, unavailable("dial tcp " + target_ + ": too many colons in address")};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No host: this machine, as Go's dialler takes it.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found)) {
    return {-1, unavailable("dial tcp: lookup " + host + ": " + ::gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(found, ::freeaddrinfo);

  Error last;
  for (addrinfo* a = addrs.get(); a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = unavailable("dial tcp " + target_ + ": socket: " + errnoText(errno));
      continue;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) {
        ::close(fd);
        return {-1, ClosingError()};
      }
      connecting_ = fd;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        err = 0;
        pollfd p{fd, POLLOUT, 0};
        int n;
        while ((n = ::poll(&p, 1, pollTimeout(deadline))) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof err;
        if (n == 0) {
          err = ETIMEDOUT;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        } else if (err == 0 && (p.revents & (POLLHUP | POLLERR))) {
          err = ECONNABORTED;  // shut down by Close
        }
      }
    }
    bool closed;
    {
      std::lock_guard<std::mutex> l(mu_);
      connecting_ = -1;
      closed = closed_;
    }
    if (closed) {
      ::close(fd);
      return {-1, ClosingError()};
    }
    if (err == 0) {
      int one = 1;
      // Results are small and go one by one: no waiting for more to fill a segment.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {fd, {}};
    }
    ::close(fd);
    if (err == ETIMEDOUT && passed(deadline)) return {-1, deadlineExceeded()};
    last = unavailable("dial tcp " + target_ + ": connect: " + errnoText(err));
  }
  return {-1, last ? last : unavailable("dial tcp " + target_ + ": no address")};
}

void Connection::Untrack(const std::shared_ptr<grpc::ClientContext>& cc) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.erase(cc);
}

bool Connection::Closed() {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

Error Connection::Close() {
  std::vector<std::shared_ptr<grpc::ClientContext>> calls;
  std::optional<Link> link;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return ClosingError();
    closed_ = true;
    // Ends the wait of a connect in progress; its caller closes the socket.
    if (connecting_ >= 0) ::shutdown(connecting_, SHUT_RDWR);
    calls.assign(calls_.begin(), calls_.end());
    link.swap(link_);
  }
  dialled_.notify_all();
  // Outside the lock: gRPC may run a call's reactions inside TryCancel, and
  // the channel may be destroyed here.
  for (const auto& cc : calls) cc->TryCancel();
  if (link) release(*link);
  return {};
}

}  // namespace kestrune::data_relay::internal
