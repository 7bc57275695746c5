/*
 * Hands out loopback TCP ports for test servers and offers small socket helpers around them.
 * FreePort draws random ports below the ephemeral range through probePort, which tests each with a
 * bind that is dropped at once, and remembers every port it returned so none repeats. TcpOpen,
 * WaitForTcp and ListensOn tell whether a server answers; ListensOn matches the kernel's
 * listening-socket inodes against one process's descriptors. ListenLoopback, OpenWakePipe and
 * StopServing cover the life of a server thread that polls its listener and a wake pipe.
 */
#include "testing/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {
namespace {

// The first port of the kernel's ephemeral range: ports below it are never
// handed out by bind(0) nor taken as the local port of an outgoing
// connection, so a test server that stops and starts again on its port does
// not find it taken by another process's connection meanwhile.
int ephemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  // The range is used only when its low end is above 11000, so the draw 10000..low-1 keeps at
  // least a thousand ports; an unreadable file or a lower value falls back to 32768.
  if (in >> low >> high && low > 11000) return low;
  return 32768;
}

int probePort() {
  // Both statics are set up once per process; seeding from random_device makes separate test
  // binaries draw different sequences.
  static const int end = ephemeralStart();
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(10000, end - 1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackSockaddr(range(pick));
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

sockaddr_in LoopbackSockaddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int FreePort() {
  static std::mutex mu;
  // given lives for the whole process and is guarded by mu, so a port returned once is refused on
  // later draws even after its server closed it.
  static std::set<int> given;
  std::lock_guard<std::mutex> lock(mu);
  // A draw fails when the socket cannot be made, the bind is refused or the port was given before;
  // after 1000 such draws the call throws.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = probePort();
    if (port > 0 && given.insert(port).second) return port;
  }
  throw std::runtime_error("no free loopback port");
}

bool TcpOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = LoopbackSockaddr(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool ListensOn(int pid, int port) {
  // Listening sockets on the port, by inode, from the kernel's tables
  // ("local_address" is HEXADDR:HEXPORT, state 0A is LISTEN).
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) {
        continue;
      }
      // local reads like 0100007F:1F90 in tcp and has a 32-hex-digit address in tcp6, so the port
      // follows the last colon; 1F90 parses as 8080.
      size_t colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // With ec, an fd directory that is gone or unreadable yields an empty loop and so false instead
  // of an exception.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Socket links read like socket:[12345]; substr(8, size - 9) drops the 8-character prefix and
    // the closing bracket, leaving 12345 to compare with the table inodes.
    if (target.rfind("socket:[", 0) == 0 &&
        inodes.count(target.substr(8, target.size() - 9)) > 0) {
      return true;
    }
  }
  return false;
}

bool WaitForTcp(int port, std::chrono::duration<double> timeout) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  for (;;) {
    if (TcpOpen(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string LoopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

int ListenLoopback(const std::string& who, int& port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in a = LoopbackSockaddr(port);
  socklen_t len = sizeof(a);
  // The chain stops at the first failing step, so errno still holds that step's cause when
  // strerror reads it; with port 0 the kernel picks one, read back through getsockname.
  if (fd < 0 || (reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(who + ": " + why);
  }
  port = ntohs(a.sin_port);
  return fd;
}

void OpenWakePipe(const std::string& who, int (&fds)[2], int listenFd) {
  if (::pipe2(fds, O_CLOEXEC) == 0) return;
  std::string why = std::strerror(errno);
  ::close(listenFd);
  throw std::runtime_error(who + ": " + why);
}

void StopServing(std::thread& thread, int (&wake)[2], int listenFd) {
  if (thread.joinable()) {
    const char stop = 0;
    (void)!::write(wake[1], &stop, 1);
    thread.join();
  }
  ::close(listenFd);
  ::close(wake[0]);
  ::close(wake[1]);
}

bool SendAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a send to a vanished peer into an error instead of SIGPIPE; a partial
    // send advances buf and sends the rest.
    ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace kestrune::testing
