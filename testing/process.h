// Child processes for tests: running a program or a function in a child and
// capturing how it ended, and keeping a long-running server child that is
// always stopped and reaped.
//
//   auto r = RunProgram("/usr/bin/etcdctl", {"version"});
//   EXPECT_EQ(r.exitCode, 0) << r.Describe();
//   auto c = RunChild([] { logger::Fatalf("boom"); });
//   EXPECT_EQ(c.exitCode, 1);
//
// Every child gets its own process group, stdin from /dev/null, default
// signal dispositions and no inherited descriptors beyond 0-2. A child
// started from the main thread is also killed by the kernel when the test
// process dies, so a crashed test binary leaves no servers behind.
//
// The RAII types here act only in the process that created them: a child
// made by fork (RunChild) that runs exit handlers never stops or deletes
// what its parent owns.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

using Seconds = std::chrono::duration<double>;

// Environment changes on top of the test process's environment: a value sets
// the variable, std::nullopt removes it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

struct ProgramSpec {
  // Absolute path, or a name looked up in PATH.
  std::string path;
  // Arguments after argv[0] (argv[0] is the path).
  std::vector<std::string> args;
  EnvOverrides env;
  // Start from an empty environment instead of the inherited one.
  bool clearEnv = false;
  // Working directory of the child; empty keeps the current one.
  std::string cwd;
  // ChildProcess only: file receiving stdout and stderr (appended); empty
  // discards them.
  std::string logFile;
  // Descriptor given to the child as stdin; -1 gives /dev/null.
  int stdinFd = -1;
  // Killed by the kernel when the test process dies (for children started
  // from the main thread). Off only for guards that must outlive it.
  bool dieWithParent = true;
};

// How a child ended.
struct ChildResult {
  // Why the child could not be started; empty when it ran.
  std::string error;
  // Exit status when the child exited, otherwise -1.
  int exitCode = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  // The child ran past its time limit and was killed.
  bool timedOut = false;
  std::string out;  // captured stdout
  std::string err;  // captured stderr

  bool Exited(int code) const {
    return error.empty() && !timedOut && signal == 0 && exitCode == code;
  }
  // One line summing up the end and the output, for assertion messages.
  std::string Describe() const;
};

// Runs fn in a forked child with stdout and stderr captured. The child exits
// with status 0 when fn returns; fn may end it itself (exit, _exit, abort).
// An exception escaping fn is printed to stderr and the child aborts.
// Assertions made inside fn do not reach the parent's test result.
ChildResult RunChild(const std::function<void()>& fn, Seconds timeout = std::chrono::seconds(60));

// Runs a program to its end, capturing stdout and stderr; killed (with its
// process group) after `timeout`.
ChildResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                       const EnvOverrides& env = {}, Seconds timeout = std::chrono::seconds(60));
ChildResult RunProgram(const ProgramSpec& program, Seconds timeout = std::chrono::seconds(60));

// A long-running child (a server). Stop() sends SIGTERM to its process group,
// then SIGKILL after the grace period, and reaps it; the destructor stops it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ::testing::AssertionResult Start(const ProgramSpec& program);
  // Idempotent; returns the wait status of the child (or of its last run).
  int Stop(Seconds grace = std::chrono::seconds(10));
  // Whether the child is still running (reaps it when it has ended).
  bool Running();
  // Waits for the child to end by itself; true when it has.
  bool WaitExit(Seconds timeout);
  pid_t pid() const { return pid_; }
  // Wait status of the ended child (see waitpid), -1 while running.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  pid_t owner_ = -1;
  int status_ = -1;
};

// Resolves a program name through PATH; empty when not found.
std::string FindProgram(const std::string& name);

// Reaps exited children of this process whose command name is one of
// `names` (for daemons that were re-parented to this process, see
// BecomeSubreaper). Returns how many were reaped.
int ReapOrphans(const std::vector<std::string>& names);

// Makes this process the reaper of its orphaned descendants, so a daemon that
// detaches from a child we started is still ours to reap.
void BecomeSubreaper();

}  // namespace kestrune::testing
