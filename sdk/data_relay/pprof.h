// The optional profiling HTTP server of the instance (settings group
// "pprof"), with the pages operators reach for when a relay instance burns
// CPU or memory:
//
//   /debug/pprof/            index of the pages below
//   /debug/pprof/profile     CPU profile over ?seconds=N (default 30), in the
//                            pprof format of gperftools' profiler; read it
//                            with `google-pprof <binary> <file>`
//   /debug/pprof/heap        with tcmalloc loaded (LD_PRELOAD=libtcmalloc.so.4
//                            and TCMALLOC_SAMPLE_PARAMETER=524288): a sampled
//                            heap profile in pprof format (?debug=1: the
//                            allocator's statistics); otherwise a text
//                            summary of malloc and the process memory
//   /debug/pprof/cmdline     the command line, arguments separated by NUL
//   /debug/pprof/threads     the process's threads with their names
//
//   auto srv = StartPprof("127.0.0.1", "6060", argv);  // serves in a thread
//
// Failing to serve (the address is taken, for one) is logged, and the
// instance runs on without the pages.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrune::data_relay {

// "host:port", the host in square brackets when it holds a colon.
std::string PprofAddress(const std::string& host, const std::string& port);

class PprofServer;

// Logs "pprof启动: 地址=%s" and serves on a thread of its own; a failure to
// serve is logged as "pprof启动: 地址=%s. %v" and ends that thread only.
// The returned handle may be dropped: the server then runs until the
// process ends. Stop() ends it (for tests).
class PprofHandle {
 public:
  explicit PprofHandle(std::shared_ptr<PprofServer> s) : s_(std::move(s)) {}
  // Stops serving and waits for the serving thread.
  void Stop();
  // Whether the server is listening now.
  bool Listening() const;

 private:
  std::shared_ptr<PprofServer> s_;
};

PprofHandle StartPprof(const std::string& host, const std::string& port,
                       std::vector<std::string> cmdline);

}  // namespace kestrune::data_relay
