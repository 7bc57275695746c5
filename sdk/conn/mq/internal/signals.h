// Broker sockets written after the peer closed them must fail with EPIPE,
// not kill the process with SIGPIPE.
#pragma once

#include <csignal>
#include <mutex>

namespace kestrune::mq::internal {

inline void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace kestrune::mq::internal
