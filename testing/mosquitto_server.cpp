/*
 * Runs a mosquitto broker as a child process for tests. The first Start creates a temporary
 * directory, picks a free loopback port and writes the config, plus a password file when both a
 * username and a password are set. Later Starts reuse these, so a restarted broker returns on the
 * same port with the same settings. Each Start then polls until the port accepts TCP or the
 * process dies.
 */
#include "testing/mosquitto_server.h"

#include <chrono>
#include <thread>

#include "testing/net.h"

namespace kestrune::testing {

MosquittoServer::MosquittoServer(MosquittoOptions options) : options_(std::move(options)) {}

MosquittoServer::~MosquittoServer() { Stop(); }

std::string MosquittoServer::Address() const { return "tcp://" + LoopbackAddress(port_); }

std::string MosquittoServer::LogTail(int lines) const {
  return dir_ ? TailFile(dir_->File("mosquitto.log"), lines) : std::string();
}

bool MosquittoServer::Running() { return process_.Running(); }

::testing::AssertionResult MosquittoServer::Start() {
  // An already running broker is left as it is.
  if (process_.Running()) return ::testing::AssertionSuccess();
  if (!dir_) {
    dir_ = std::make_unique<TempDir>("mosquitto");
    port_ = FreePort();
    // Login is required only when both username and password are non-empty; otherwise anonymous
    // clients are allowed.
    bool withUser = !options_.username.empty() && !options_.password.empty();
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" + "allow_anonymous " +
                       (withUser ? "false" : "true") + "\n" +
                       "persistence false\n"
                       "user root\n"
                       "max_queued_messages 0\n"
                       "set_tcp_nodelay true\n"
                       "log_dest stderr\n"
                       "log_type error\n"
                       "log_type warning\n"
                       "log_type notice\n";
    if (withUser) {
      std::string pw = dir_->File("passwd");
      auto r =
          RunProgram("mosquitto_passwd", {"-b", "-c", pw, options_.username, options_.password});
      if (!r.Exited(0))
        return ::testing::AssertionFailure() << "mosquitto_passwd: " << r.Describe();
      conf += "password_file " + pw + "\n";
    }
    if (!WriteFile(dir_->File("mosquitto.conf"), conf)) {
      return ::testing::AssertionFailure() << "cannot write " << dir_->File("mosquitto.conf");
    }
  }
  ProgramSpec program;
  // Uses mosquitto from PATH when FindProgram finds it, otherwise /usr/sbin/mosquitto.
  program.path = FindProgram("mosquitto").empty() ? "/usr/sbin/mosquitto" : "mosquitto";
  program.args = {"-c", dir_->File("mosquitto.conf")};
  program.logFile = dir_->File("mosquitto.log");
  auto started = process_.Start(program);
  if (!started) return started;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Checks every 10 ms for up to 15 s; if the process exits meanwhile, Start fails at once and
  // includes the log's tail.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_.Running()) {
      return ::testing::AssertionFailure()
             << "mosquitto exited during start-up (status " << process_.status() << "):\n"
             << LogTail();
    }
    if (TcpOpen(port_)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A broker that never listened is stopped, not left running.
  process_.Stop();
  return ::testing::AssertionFailure() << "mosquitto not listening within 15 s:\n" << LogTail();
}

void MosquittoServer::Stop() { process_.Stop(); }

}  // namespace kestrune::testing
