// The relay runtime as a relay service sees it.
//
// `App` is the running instance: it owns the etcd client, the platform client
// and the message queue that `NewApp` builds at start-up, and `Start` runs
// the supervised connection to the platform's data-relay service until a stop
// signal. `DataRelay` is what a relay service implements: the connection hands
// it every start and HTTP-proxy request it receives.
//
//   int main(int argc, char** argv) {
//     logger::Infof("启动服务: 版本=%s", VERSION);
//     auto app = data_relay::NewApp(argc, argv);   // exits 2 on any failure
//     app->Start(std::make_shared<OpcdaServer>());  // never returns
//   }
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/conn/mq/mq.h"

namespace kestrune::data_relay {

class App;

// Request headers of an HTTP-proxy request: header name -> its values.
using Headers = std::map<std::string, std::vector<std::string>>;

// What HttpProxy gives back: the reply bytes, or an error.
struct [[nodiscard]] ProxyReply {
  std::string data;
  Error err;
};

// A relay service. Both operations are called from several request threads
// at once, each with a context that carries the request time-out and the
// stream's module name ("启动服务" or "Http代理"); the service protects its
// own state. An operation should report failures by its result; one that
// throws is caught by the caller, logged and answered as a failure (throw
// ErrorPanic to fail with an Error value).
class DataRelay {
 public:
  virtual ~DataRelay() = default;
  // One HTTP-proxy request: its type, its headers (null when the request
  // carried none) and its body.
  virtual ProxyReply HttpProxy(const Context& ctx, App& app, const std::string& type,
                               const Headers* headers, const std::string& body) = 0;
  // One start request with its configuration bytes (JSON).
  [[nodiscard]] virtual Error Start(const Context& ctx, App& app, const std::string& config) = 0;
};
using DataRelayPtr = std::shared_ptr<DataRelay>;

// The running instance. The accessors may be called from any thread.
class App {
 public:
  virtual ~App() = default;
  // The platform client built at start-up.
  virtual std::shared_ptr<apiclient::Client> GetAPIClient() = 0;
  // The message queue opened at start-up.
  virtual mq::MQPtr GetMQ() = 0;
  // The configured project id.
  virtual std::string GetProjectId() = 0;
  // Runs the instance for the relay service until SIGTERM or SIGINT, then
  // stops the connection, runs the clean-up and ends the process with 0.
  // Started by a service manager (NOTIFY_SOCKET set), it reports READY=1
  // once the connection is started and the stop signals are its to handle,
  // and STOPPING=1 when the first one arrives.
  [[noreturn]] virtual void Start(DataRelayPtr relay) = 0;
};
using AppPtr = std::shared_ptr<App>;

// Builds the application object from the process arguments: settings,
// logger, optional profiling server, etcd client, platform client, message
// queue. Any failure writes its message to stderr and ends the process with
// exit status 2. It unblocks SIGTERM and SIGINT in the calling thread
// first (a mask inherited from whoever started the process must not keep
// them out) and leaves them their default action: until Start installs its
// handler and waits for them, a stop signal ends the process at once
// (killed by the signal).
AppPtr NewApp(int argc, char** argv);

// The exception a relay service throws to unwind with an Error value; the
// request thread logs it with its stack ("%+v") and answers with its text.
class ErrorPanic : public std::exception {
 public:
  explicit ErrorPanic(Error err) : err_(std::move(err)), text_(err_.Text()) {}
  const Error& error() const { return err_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error err_;
  std::string text_;
};

}  // namespace kestrune::data_relay
