/*
 * Serves debugging pages over HTTP on a thread of its own: a command line, a thread list, a heap
 * profile or memory summary, and a CPU profile. StartPprof builds a PprofServer, whose constructor
 * registers the routes, then starts a thread running Run. Run checks the port, probes the address
 * to get readable error text, then binds and serves until Stop. Stop, Run and cpuProfile share
 * stopping_, mu_ and cv_: Stop sets the flag and wakes any CPU profile that is waiting. profiling_
 * allows one CPU profile at a time.
 */
#include "sdk/data_relay/pprof.h"

#include <dirent.h>
#include <dlfcn.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#ifdef KESTRUNE_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif
#include <gperftools/malloc_extension.h>

#include "base/format.h"
#include "logger/logger.h"

namespace kestrune::data_relay {

std::string PprofAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

std::string lowerFirst(std::string s) {
  // Only the first ASCII letter is lowered, so "Address already in use" reads "address already in
  // use" inside the listen message.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Resolves the listening address and tries to bind it, to report why a
// server could not listen in the words operators know ("listen tcp
// 127.0.0.1:6060: bind: address already in use"). Gives the numeric port.
std::string probeListen(const std::string& host, const std::string& port, const std::string& addr,
                        int& numericPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE and a null host, the resolver returns wildcard addresses; an empty port is
  // resolved as "0".
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &res);
  if (rc != 0) return Sprintf("listen tcp %s: %s", addr, lowerFirst(gai_strerror(rc)));
  std::string err;
  // Each resolved address is tried in turn and the first that binds ends the loop. If none binds,
  // err keeps the text of the last failure.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = Sprintf("listen tcp %s: socket: %s", addr, lowerFirst(std::strerror(errno)));
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = Sprintf("listen tcp %s: bind: %s", addr, lowerFirst(std::strerror(errno)));
      ::close(fd);
      continue;
    }
    // The port is read back from the resolved address because a service name such as "http" only
    // becomes a number here; Run binds with that number.
    if (ai->ai_family == AF_INET6) {
      numericPort = ntohs(reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port);
    } else {
      numericPort = ntohs(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port);
    }
    ::close(fd);
    // An earlier address may have failed and set err, so it is cleared once one binds.
    err.clear();
    break;
  }
  freeaddrinfo(res);
  return err;
}

// A port written as a number must lie in 1..65535 (the resolver would take
// 99999 modulo 65536 and listen on 34463). Names of services ("http") are
// left to the resolver, and so is the empty port.
std::string checkPort(const std::string& port) {
  // digits counts a leading sign. "+80" passes with value 80, while "-80" fails the sign test. "+"
  // alone is neither empty nor numeric and is rejected. "http" has no sign and is not numeric, so
  // it goes to the resolver.
  size_t digits = !port.empty() && (port[0] == '+' || port[0] == '-') ? 1 : 0;
  if (digits == port.size() && digits == 0) return {};
  bool numeric = digits < port.size();
  long value = 0;
  for (size_t i = digits; i < port.size() && numeric; ++i) {
    if (port[i] < '0' || port[i] > '9') {
      numeric = false;
    } else if (value <= 65535) {
      value = value * 10 + (port[i] - '0');
    }
  }
  if (!numeric && digits == 0) return {};
  if (numeric && port[0] != '-' && value >= 1 && value <= 65535) return {};
  return Sprintf("listen tcp: address %s: invalid port", port);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// tcmalloc's extension object when the process runs on tcmalloc (preloaded),
// found at run time so that the allocator of the process stays its own
// choice.
MallocExtension* tcmallocExtension() {
  using InstanceFn = MallocExtension* (*)();
  // The function is looked up once by its mangled name in the symbols already loaded. It is null
  // when tcmalloc is absent, and then the heap page falls back to the summary.
  static InstanceFn fn =
      reinterpret_cast<InstanceFn>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return fn ? fn() : nullptr;
}

// The two calls on tcmalloc's extension object. Its class lives in a library
// found at run time and not linked in, so the class's type information is
// not part of this program: UndefinedBehaviorSanitizer's check of a virtual
// call's dynamic type (vptr) refers to it and cannot be linked. That one
// check is left out of these two functions; the object is what tcmalloc's
// own instance() returned, of that class by its definition.
__attribute__((no_sanitize("vptr"))) std::string tcmallocStats(MallocExtension* ext) {
  char buf[64 * 1024];
  // The buffer is cleared first so the result is empty text if GetStats writes nothing.
  buf[0] = '\0';
  ext->GetStats(buf, sizeof(buf));
  return buf;
}

__attribute__((no_sanitize("vptr"))) std::string tcmallocHeapSample(MallocExtension* ext) {
  std::string sample;
  ext->GetHeapSample(&sample);
  return sample;
}

std::string memorySummary() {
  std::string out =
      "memory summary (no heap profile: the process does not run on tcmalloc; start it with\n"
      "LD_PRELOAD=libtcmalloc.so.4 TCMALLOC_SAMPLE_PARAMETER=524288 for one)\n\n";
  struct mallinfo2 mi = mallinfo2();
  out += "# malloc\n";
  out += Sprintf("arena: %d\nhblkhd: %d\nuordblks: %d\nfordblks: %d\nkeepcost: %d\n", mi.arena,
                 mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost);
  out += "\n# /proc/self/status\n";
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // rfind(prefix, 0) == 0 tests for a prefix, keeping lines such as VmRSS, RssAnon and Threads.
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0 || line.rfind("Threads", 0) == 0) {
      out += line + "\n";
    }
  }
  return out;
}

std::string threadList() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return "threads: not available\n";
  int n = 0;
  std::string lines;
  // Each entry of /proc/self/task is a thread id, and its comm file holds the thread name with a
  // trailing newline. The "." and ".." entries are skipped. The total is only known after the
  // loop, so the lines are gathered apart and the count is put before them.
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    lines += Sprintf("%s %s\n", e->d_name, comm);
    ++n;
  }
  closedir(d);
  return Sprintf("threads: total %d\n", n) + lines;
}

// The links are relative, so they resolve under /debug/pprof/ only with the trailing slash; the
// route without the slash redirects for that reason.
const char* const indexPage = R"(<html>
<head>
<title>/debug/pprof/</title>
</head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<table>
<thead><td>Profile</td></thead>
<tr><td><a href='cmdline'>cmdline</a></td></tr>
<tr><td><a href='heap'>heap</a></td></tr>
<tr><td><a href='profile'>profile</a></td></tr>
<tr><td><a href='threads'>threads</a></td></tr>
</table>
<br>
<p>
Profile Descriptions:
<ul>
<li><div class=profile-name>cmdline: </div> The command line invocation of the current program</li>
<li><div class=profile-name>heap: </div> A sampling of memory allocations of live objects (with tcmalloc loaded; otherwise a memory summary). Add ?debug=1 for the allocator's statistics.</li>
<li><div class=profile-name>profile: </div> CPU profile. You can specify the duration in the seconds GET parameter. After you get the profile file, use the google-pprof tool with the program's binary.</li>
<li><div class=profile-name>threads: </div> The threads of the process with their names</li>
</ul>
</p>
</body>
</html>
)";

}  // namespace

class PprofServer {
 public:
  PprofServer(std::string host, std::string port, std::vector<std::string> cmdline)
      : host_(std::move(host)), port_(std::move(port)), cmdline_(std::move(cmdline)) {
    routes();
  }
  ~PprofServer() { Stop(); }

  // Runs on the serving thread. The port check and the probe come before httplib's bind so a
  // failure is logged with its cause. An empty host binds the IPv4 wildcard.
  void Run() {
    std::string addr = PprofAddress(host_, port_);
    logger::Infof("pprof启动: 地址=%s", addr);
    int port = 0;
    std::string err = checkPort(port_);
    if (err.empty()) err = probeListen(host_, port_, addr, port);
    if (err.empty()) {
      std::string bindHost = host_.empty() ? "0.0.0.0" : host_;
      if (!srv_.bind_to_port(bindHost.c_str(), port)) {
        err = Sprintf("listen tcp %s: bind failed", addr);
      }
    }
    if (!err.empty()) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr, err);
      return;
    }
    // listen_after_bind blocks until the server stops. A false return after Stop is expected and
    // not logged.
    if (!srv_.listen_after_bind() && !stopping_.load()) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr, std::string("http: Server closed"));
    }
  }

  void Stop() {
    {
      // stopping_ is set under mu_ so that a profile waiting in cpuProfile cannot test the flag
      // and then miss the notify before it waits.
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    // The destructor calls Stop again; the join is skipped then because the thread is no longer
    // joinable.
    if (thread_.joinable()) thread_.join();
  }
  bool Listening() const { return srv_.is_running(); }

  // Set by StartPprof after construction, because the thread's function needs the object's
  // pointer.
  std::thread thread_;

 private:
  void routes() {
    srv_.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/debug/pprof/");
    });
    srv_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(indexPage, "text/html; charset=utf-8");
    });
    srv_.Get("/debug/pprof/cmdline", [this](const httplib::Request&, httplib::Response& res) {
      std::string out;
      for (size_t i = 0; i < cmdline_.size(); ++i) {
        // Arguments are separated by NUL with none at the end: {"relay", "-v"} gives "relay\0-v".
        if (i) out += '\0';
        out += cmdline_[i];
      }
      res.set_content(out, "text/plain; charset=utf-8");
    });
    srv_.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(threadList(), "text/plain; charset=utf-8");
    });
    srv_.Get("/debug/pprof/heap", [](const httplib::Request& req, httplib::Response& res) {
      MallocExtension* ext = tcmallocExtension();
      if (!ext) {
        res.set_content(memorySummary(), "text/plain; charset=utf-8");
        return;
      }
      if (req.get_param_value("debug") == "1") {
        res.set_content(tcmallocStats(ext), "text/plain; charset=utf-8");
        return;
      }
      res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
      res.set_content(tcmallocHeapSample(ext), "application/octet-stream");
    });
    srv_.Get("/debug/pprof/profile",
             [this](const httplib::Request& req, httplib::Response& res) { cpuProfile(req, res); });
  }

  void cpuProfile(const httplib::Request& req, httplib::Response& res) {
    // A missing, empty, non-numeric, zero or negative value gives 30 seconds: "10x", "0" and "-5"
    // all give 30.
    long seconds = 30;
    if (req.has_param("seconds")) {
      char* end = nullptr;
      std::string s = req.get_param_value("seconds");
      seconds = std::strtol(s.c_str(), &end, 10);
      if (s.empty() || *end != '\0' || seconds <= 0) seconds = 30;
    }
#ifdef KESTRUNE_HAVE_PROFILER
    bool expected = false;
    // Only the request that flips profiling_ from false to true profiles; a concurrent request
    // gets 500 at once.
    if (!profiling_.compare_exchange_strong(expected, true)) {
      res.status = 500;
      res.set_content("Could not enable CPU profiling: cpu profiling already in use\n",
                      "text/plain; charset=utf-8");
      return;
    }
    char path[] = "/tmp/kestrune-cpu-XXXXXX";
    // mkstemp creates a unique file that is closed at once, because the profiler writes to it by
    // its path.
    int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    if (fd < 0 || !ProfilerStart(path)) {
      if (fd >= 0) ::unlink(path);
      profiling_ = false;
      res.status = 500;
      res.set_content("Could not enable CPU profiling\n", "text/plain; charset=utf-8");
      return;
    }
    {
      std::unique_lock<std::mutex> l(mu_);
      // Waits the requested seconds or until Stop. A stop ends the profile early, and what was
      // gathered is still returned.
      cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return stopping_.load(); });
    }
    ProfilerStop();
    std::string data = readFile(path);
    ::unlink(path);
    // Cleared only after the file is read and removed, so the next profile cannot start while the
    // file is still in use.
    profiling_ = false;
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(data, "application/octet-stream");
#else
    res.status = 501;
    res.set_content("CPU profiling is not available in this build\n", "text/plain; charset=utf-8");
#endif
  }

  std::string host_, port_;
  std::vector<std::string> cmdline_;
  httplib::Server srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> profiling_{false};
};

PprofHandle StartPprof(const std::string& host, const std::string& port,
                       std::vector<std::string> cmdline) {
  auto s = std::make_shared<PprofServer>(host, port, std::move(cmdline));
  PprofServer* raw = s.get();
  // The thread gets a raw pointer; the server outlives the thread because its destructor joins it.
  s->thread_ = std::thread([raw] { raw->Run(); });
  return PprofHandle(std::move(s));
}

void PprofHandle::Stop() {
  // A handle without a server does nothing on Stop and reports not listening.
  if (s_) s_->Stop();
}

bool PprofHandle::Listening() const { return s_ && s_->Listening(); }

}  // namespace kestrune::data_relay
