// The service manager's end of sd_notify, for tests of a program's
// readiness: a datagram socket at a path of its own, which the test hands
// to the program as NOTIFY_SOCKET, read one state message at a time with
// the process id of its sender.
//
//   NotifySocket notify;
//   program.env = {{"NOTIFY_SOCKET", notify.Path()}};
//   auto m = notify.Next(30s);                    // READY=1 within 30 s
//   EXPECT_EQ(m ? m->state : "", "READY=1");
//   EXPECT_FALSE(notify.Next(0s));                // nothing else sent so far
//
// A datagram sent before the sender ended stays queued after its end, so
// Next(0s) once the sender has ended sees everything it sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace kestrune::testing {

struct NotifyMessage {
  std::string state;  // the datagram as sent: "READY=1", "STOPPING=1", ...
  pid_t sender = 0;   // the sending process, as the kernel reports it
};

class NotifySocket {
 public:
  // Binds the socket; throws std::runtime_error when it cannot.
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& Path() const { return path_; }
  // The next datagram, waiting for it at most `bound`; nothing when none
  // came within it.
  std::optional<NotifyMessage> Next(std::chrono::milliseconds bound);

 private:
  TempDir dir_{"notify"};
  std::string path_;
  int fd_ = -1;
};

}  // namespace kestrune::testing
