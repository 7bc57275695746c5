// A DNS server on a free UDP port of 127.0.0.1 for the names a test makes
// up: every A query is answered with the addresses given, in that order,
// any other query with no records; or, muted, it reads queries and never
// answers (a name server that is down). gRPC's resolver reaches it through
// a target of the form "dns://127.0.0.1:<port>/<name>:<port>".
//
//   DnsStandIn dns({"127.0.0.2", "127.0.0.1"});
//   std::string host = dns.Authority() + "relay.test";   // "dns://127.0.0.1:P/relay.test"
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

class DnsStandIn {
 public:
  explicit DnsStandIn(std::vector<std::string> ipv4, bool mute = false);
  ~DnsStandIn();
  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;

  int Port() const { return port_; }
  // "dns://127.0.0.1:<port>/": put before a name to resolve it here.
  std::string Authority() const;
  // Queries received so far.
  int Queries() const { return queries_.load(); }

 private:
  void serve();

  std::vector<std::string> ipv4_;
  bool mute_;
  int fd_ = -1, port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kestrune::testing
