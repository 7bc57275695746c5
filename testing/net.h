// Loopback ports for test servers.
//
//   int port = FreePort();                    // a port below the ephemeral range that binds
//   ASSERT_TRUE(WaitForTcp(port, std::chrono::seconds(10)));
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <thread>

namespace kestrune::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, chosen at random below
// the kernel's ephemeral range, so that no outgoing connection of any
// process takes it while a test server restarts on it. Ports handed out by
// this process are never handed out twice, so several servers of one test
// binary do not collide with each other.
int FreePort();

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool TcpOpen(int port);

// Whether process `pid` itself has a TCP socket listening on `port` (any
// address, IPv4 or IPv6): unlike TcpOpen, not fooled by another process
// that happens to have been given that port.
bool ListensOn(int pid, int port);

// Waits until 127.0.0.1:port accepts TCP connections; false after timeout.
bool WaitForTcp(int port, std::chrono::duration<double> timeout);

// "127.0.0.1:port".
std::string LoopbackAddress(int port);

// 127.0.0.1:port as a socket address (port 0: any free port, for bind).
sockaddr_in LoopbackSockaddr(int port);

// A listening TCP socket on 127.0.0.1:port (0: a free one, written back to
// port); with reuse, SO_REUSEADDR first, so that a port a server just left
// can be taken over. Throws std::runtime_error naming `who` on failure.
int ListenLoopback(const std::string& who, int& port, bool reuse = false);

// The pipe a server's own thread polls to be woken (to stop, or to look
// again); on failure closes `listenFd` and throws std::runtime_error naming
// `who`, for constructors that have just made their listener.
void OpenWakePipe(const std::string& who, int (&fds)[2], int listenFd);

// The end of such a server: when its thread runs, writes the stop byte (0)
// to the wake pipe and joins the thread; then closes the listener and both
// ends of the pipe.
void StopServing(std::thread& thread, int (&wake)[2], int listenFd);

// Writes all of buf to a socket; false when the peer is gone.
bool SendAll(int fd, const char* buf, size_t n);

}  // namespace kestrune::testing
