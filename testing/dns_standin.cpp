/*
 * Runs a tiny UDP DNS responder on a loopback port that the kernel picks, served by one background
 * thread. The constructor binds the socket and learns its port before it starts the thread. The
 * thread polls in short slices so that it notices the destructor's stop flag. Every datagram that
 * carries at least a 12-byte header is counted. Unless the responder is muted, it sends back the
 * query's id and question, with one A record per configured address for type A questions and no
 * records for any other type. The destructor joins the thread before it closes the socket.
 */
#include "testing/dns_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kestrune::testing {

namespace {

constexpr uint16_t kTypeA = 1;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

}  // namespace

DnsStandIn::DnsStandIn(std::vector<std::string> ipv4, bool mute)
    : ipv4_(std::move(ipv4)), mute_(mute) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The socket is bound to port 0 so the kernel picks a free port, and getsockname reads that port
  // back; any failing step throws with errno's text.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("dns stand-in: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DnsStandIn::~DnsStandIn() {
  // The thread is joined before the socket is closed, so serve never polls or reads a closed
  // descriptor.
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

std::string DnsStandIn::Authority() const {
  return "dns://127.0.0.1:" + std::to_string(port_) + "/";
}

void DnsStandIn::serve() {
  uint8_t buf[1500];
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms poll time-out bounds how long the destructor waits; time-outs and poll errors
    // simply go round again.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Datagrams shorter than the fixed 12-byte header are dropped without being counted.
    if (n < 12) continue;
    ++queries_;
    if (mute_) continue;
    // The question: labels up to the empty one, then its type and class.
    size_t q = 12;
    while (q < static_cast<size_t>(n) && buf[q] != 0) q += buf[q] + 1;
    // After the label walk, q sits on the name's zero byte, and the type and class need four more
    // bytes, hence q + 5 <= n. For the name "a" at offset 12 (bytes 1, 'a', 0), q ends at 14 and
    // qend is 19.
    if (q + 5 > static_cast<size_t>(n)) continue;
    const size_t qend = q + 5;
    const uint16_t qtype = get16(buf + q + 1);
    const bool answer = qtype == kTypeA;

    std::string out;
    out.append(reinterpret_cast<char*>(buf), 2);  // the query's id
    put16(out, 0x8180);  // a response; recursion asked for and available
    put16(out, 1);                                   // one question
    put16(out, answer ? static_cast<uint16_t>(ipv4_.size()) : 0);
    put16(out, 0);
    put16(out, 0);
    // The question is copied unchanged at offset 12, which is where each answer's 0xc00c name
    // pointer points.
    out.append(reinterpret_cast<char*>(buf + 12), qend - 12);
    if (answer) {
      for (const std::string& ip : ipv4_) {
        in_addr addr{};
        ::inet_pton(AF_INET, ip.c_str(), &addr);
        put16(out, 0xc00c);  // the name of the question
        put16(out, kTypeA);
        put16(out, 1);  // IN
        // The TTL is 32 bits, written as two 16-bit halves, 0 and 60, which gives 60 seconds.
        put16(out, 0);
        put16(out, 60);  // TTL
        // The record data length is 4, the size of an IPv4 address.
        put16(out, 4);
        out.append(reinterpret_cast<char*>(&addr), 4);
      }
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace kestrune::testing
