/*
 * Starts and supervises child processes for tests. spawn and RunChild fork a child that first runs
 * prepareChild, then points stdin at /dev/null or a given descriptor and stdout and stderr at
 * memfd captures, a log file or /dev/null. spawn learns of a failed chdir or exec through a
 * close-on-exec pipe, where end of file means the exec succeeded. RunProgram and RunChild wait
 * with a timeout and collect output through finishChild. ChildProcess keeps one long-running child
 * with its pid, the pid of the process that started it and its last wait status.
 */
#include "testing/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrune::testing {
namespace {

// The thread id equals the pid only on the thread that began the process; PR_SET_PDEATHSIG fires
// when the forking thread ends, so death with the parent is only asked for from the main thread.
bool onMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// What runs in a fresh child before it does anything else: own process group,
// death with the parent, clean signal state. Only async-signal-safe calls.
void prepareChild(pid_t parent, bool dieWithParent) {
  ::setpgid(0, 0);
  // The getppid check catches a parent that ended before prctl took effect, when the signal would
  // never come.
  if (dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The blocked mask and the handlers are inherited through fork, and ignored signals also through
  // exec, so both are reset.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  }
}

int makeCapture(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

std::string readAll(int fd) {
  std::string s;
  if (fd < 0) return s;
  ::lseek(fd, 0, SEEK_SET);  // fails harmlessly on /proc files
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Polls for the end of pid until the deadline; true with *status when ended.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  // The pause doubles 2, 4, 8, 16, 32, 64 ms and then stays at 64, since doubling stops once it
  // reaches 50 ms or more.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      *status = st;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      *status = -1;  // not our child any more (reaped elsewhere)
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

std::chrono::steady_clock::time_point deadlineAfter(Seconds d) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void fillResult(ChildResult& r, int status) {
  if (status == -1) return;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

// The child leads its own group since prepareChild, so the group kill also ends its descendants;
// the direct kill covers a child that left the group.
int killGroupAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// The memory files that take a child's stdout and stderr; false with
// r.error set when they cannot be made.
bool openCaptures(const std::string& what, int& out, int& err, ChildResult& r) {
  out = makeCapture((what + "-stdout").c_str());
  err = makeCapture((what + "-stderr").c_str());
  if (out >= 0 && err >= 0) return true;
  r.error = std::string("memfd_create: ") + std::strerror(errno);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  return false;
}

// Waits for a started child (pid > 0), killing its group when the timeout
// passes, then reads and closes its captured output.
void finishChild(pid_t pid, Seconds timeout, int out, int err, ChildResult& r) {
  if (pid > 0) {
    int st = 0;
    // On timeout the status comes from the killed child, so the result shows SIGKILL unless it
    // ended by itself first.
    if (!waitUntil(pid, deadlineAfter(timeout), &st)) {
      r.timedOut = true;
      st = killGroupAndReap(pid);
    }
    fillResult(r, st);
  }
  // The child shares the memfd's file offset, which its writes left at the end, so readAll rewinds
  // first.
  r.out = readAll(out);
  r.err = readAll(err);
  ::close(out);
  ::close(err);
}

std::vector<std::string> buildEnv(const ProgramSpec& program) {
  std::map<std::string, std::string> vars;
  // Starts from this process's environment unless clearEnv; an override with a value replaces a
  // variable, one without removes it, and the map keeps names unique and sorted.
  if (!program.clearEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : program.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Starts the program with the given stdout/stderr descriptors. Returns the
// pid, or -1 with *error set.
pid_t spawn(const ProgramSpec& program, int outFd, int errFd, std::string* error) {
  // A bare name is searched on PATH; any name with a slash is used as given.
  std::string path = program.path.find('/') == std::string::npos ? FindProgram(program.path) : program.path;
  if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
    *error = "program not found or not executable: " + program.path;
    return -1;
  }
  std::vector<std::string> argStore;
  argStore.push_back(path);
  argStore.insert(argStore.end(), program.args.begin(), program.args.end());
  std::vector<std::string> envStore = buildEnv(program);
  std::vector<char*> argv, envp;
  // argv and envp point into argStore and envStore, which must outlive execve; all of it is built
  // before fork because the child may only make async-signal-safe calls.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2];
  if (devnull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot prepare child: ") + std::strerror(errno);
    if (devnull >= 0) ::close(devnull);
    return -1;
  }
  if (outFd < 0) outFd = devnull;
  if (errFd < 0) errFd = devnull;
  const char* cwd = program.cwd.empty() ? nullptr : program.cwd.c_str();
  pid_t parent = ::getpid();
  bool dieWithParent = program.dieWithParent && onMainThread();
  int inFd = program.stdinFd >= 0 ? program.stdinFd : devnull;

  pid_t pid = ::fork();
  if (pid == 0) {
    prepareChild(parent, dieWithParent);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // The report end moves to descriptor 3 so close_range(4, ...) can close every other inherited
    // descriptor; dup3 keeps O_CLOEXEC so a successful exec closes it.
    int rep = report[1];
    if (rep != 3) {
      rep = ::dup3(report[1], 3, O_CLOEXEC);
    }
    ::close_range(4, ~0U, 0);
    // Stage 1 is a failed chdir, 2 a failed exec; execve returns only on failure.
    int stage = 0;
    if (cwd && ::chdir(cwd) != 0) {
      stage = 1;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      stage = 2;
    }
    int payload[2] = {stage, errno};
    ssize_t ignored = ::write(rep, payload, sizeof payload);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(devnull);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    return -1;
  }
  // The parent closed its own write end just above, so this read ends at the child's exec or
  // _exit; any bytes mean a failure, and the child is reaped at once so no zombie remains.
  int payload[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], payload, sizeof payload);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int st;
    ::waitpid(pid, &st, 0);
    *error = std::string(payload[0] == 1 ? "chdir " + program.cwd : "exec " + path) + ": " +
             std::strerror(payload[1]);
    return -1;
  }
  return pid;
}

}  // namespace

std::string ChildResult::Describe() const {
  std::ostringstream s;
  if (!error.empty()) {
    s << "not started: " << error;
    return s.str();
  }
  if (timedOut) s << "timed out, ";
  // signal is non-zero only for a child ended by one, giving for example "timed out, killed by
  // signal 9" after a timeout kill.
  if (signal) {
    s << "killed by signal " << signal;
  } else {
    s << "exit status " << exitCode;
  }
  s << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
  return s.str();
}

std::string FindProgram(const std::string& name) {
  const char* p = std::getenv("PATH");
  // With PATH unset a fixed list of system directories is searched; empty entries are skipped
  // rather than meaning the current directory.
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

ChildResult RunChild(const std::function<void()>& fn, Seconds timeout) {
  ChildResult r;
  int out, err;
  if (!openCaptures("child", out, err, r)) return r;
  // Pending buffered output would otherwise be written a second time by the
  // child, into its captured stdout.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t parent = ::getpid();
  bool dieWithParent = onMainThread();
  pid_t pid = ::fork();
  if (pid == 0) {
    prepareChild(parent, dieWithParent);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The child never returns into the caller's stack: an exception's message goes to the captured
    // stderr and abort shows up as SIGABRT in the result.
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "uncaught exception: %s\n", e.what());
      std::fflush(nullptr);
      std::abort();
    } catch (...) {
      std::fprintf(stderr, "uncaught exception\n");
      std::fflush(nullptr);
      std::abort();
    }
    std::cout.flush();
    std::cerr.flush();
    // _exit skips atexit handlers and static destructors inherited from the parent, so buffered
    // output is flushed by hand first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  // After a failed fork pid is -1, and finishChild then only reads the empty captures and closes
  // them.
  if (pid < 0) r.error = std::string("fork: ") + std::strerror(errno);
  finishChild(pid, timeout, out, err, r);
  return r;
}

ChildResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                       const EnvOverrides& env, Seconds timeout) {
  ProgramSpec program;
  program.path = path;
  program.args = args;
  program.env = env;
  return RunProgram(program, timeout);
}

ChildResult RunProgram(const ProgramSpec& program, Seconds timeout) {
  ChildResult r;
  int out, err;
  if (!openCaptures("program", out, err, r)) return r;
  pid_t pid = spawn(program, out, err, &r.error);
  finishChild(pid, timeout, out, err, r);
  return r;
}

ChildProcess::~ChildProcess() { Stop(); }

::testing::AssertionResult ChildProcess::Start(const ProgramSpec& program) {
  if (Running()) return ::testing::AssertionFailure() << "already running: pid " << pid_;
  int log = -1;
  if (!program.logFile.empty()) {
    // One descriptor serves both stdout and stderr, opened for appending so restarts share one
    // log; it is closed after spawn because the child holds its own copies.
    log = ::open(program.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      return ::testing::AssertionFailure()
             << "cannot open " << program.logFile << ": " << std::strerror(errno);
    }
  }
  std::string error;
  pid_t pid = spawn(program, log, log, &error);
  if (log >= 0) ::close(log);
  if (pid < 0) return ::testing::AssertionFailure() << error;
  pid_ = pid;
  // owner_ keeps a forked copy of this object, as inside RunChild, from waiting on or signalling a
  // child that is not its own.
  owner_ = ::getpid();
  status_ = -1;
  return ::testing::AssertionSuccess();
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || owner_ != ::getpid()) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // A result of pid_ means the child just ended and its status is kept; an error means it was
  // reaped elsewhere, recorded as -1.
  status_ = r == pid_ ? st : -1;
  pid_ = -1;
  return false;
}

bool ChildProcess::WaitExit(Seconds timeout) {
  if (pid_ <= 0 || owner_ != ::getpid()) return true;
  int st = 0;
  if (!waitUntil(pid_, deadlineAfter(timeout), &st)) return false;
  status_ = st;
  pid_ = -1;
  return true;
}

int ChildProcess::Stop(Seconds grace) {
  // With nothing running the last status is returned, so repeated calls are harmless.
  if (pid_ <= 0 || owner_ != ::getpid()) return status_;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int st = 0;
  if (!waitUntil(pid_, deadlineAfter(grace), &st)) st = killGroupAndReap(pid_);
  // Whatever else is left in its group goes too.
  ::kill(-pid_, SIGKILL);
  status_ = st;
  pid_ = -1;
  return status_;
}

int ReapOrphans(const std::vector<std::string>& names) {
  int reaped = 0;
  pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // The process may vanish while we look: plain reads that just fail.
    int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string stat = readAll(fd);
    ::close(fd);
    // comm may itself hold spaces or parentheses, so it runs from the first '(' to the last ')',
    // after which come the state letter and the parent pid.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    // Only zombies whose parent is this process can be reaped here; names are compared exactly
    // against comm as the kernel reports it.
    if (ppid != self || state != 'Z') continue;
    bool known = false;
    for (const auto& n : names) known = known || comm == n;
    if (!known) continue;
    int st;
    if (::waitpid(static_cast<pid_t>(pid), &st, WNOHANG) == pid) ++reaped;
  }
  ::closedir(d);
  return reaped;
}

// Orphaned descendants are then reparented to this process rather than to init, so they become its
// children and ReapOrphans can collect them.
void BecomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

}  // namespace kestrune::testing
