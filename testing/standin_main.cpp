// kestrune-standin: the data-relay stand-in as a process of its own, so that
// a script can play the platform's data-relay service against a running
// instance.
//
//   kestrune-standin [--port N]        (no port or 0: a free one)
//
// Output, one line per event on stdout:
//   listening 127.0.0.1:<port>
//   stream open <start|proxy> <id> instanceId=<q> projectId=<q> id=<q> name=<q>
//                                       (metadata values decoded from hex)
//   stream closed <start|proxy> <id>
//   result <start|proxy> request=<q> status=<true|false> info=<q> detail=<q> result=<q>
//   ok <what was done> | error: <why>   (the answer to each command)
// where <q> is a double-quoted text with Go's escapes.
//
// Commands, one per line on stdin:
//   start <request-id> <json>          send a start request on the open start
//                                      stream(s); <json> is inline when it
//                                      begins with '{' or '[', else a file path
//   proxy <request-id> <type> <headers> [<body>]
//                                      send a proxy request; <headers> is "-"
//                                      (none), inline JSON without blanks, or a
//                                      file path; <body> is the rest of the
//                                      line, or "@<path>" for a file's bytes
//   health <status> [<code> <message>] script the health reply; status is
//                                      UNKNOWN, SERVING, NOT_SERVING,
//                                      SERVICE_UNKNOWN or a number; an optional
//                                      error entry (code Health, Start,
//                                      HttpProxy or a number)
//   fail <grpc-code> [<message>]       health calls fail with that status code
//   fail off                           health calls answer again
//   delay <milliseconds>               answer health calls after this pause
//   end <start|proxy> [<grpc-code> [<message>]]
//                                      finish the open stream(s) of that kind
//   streams                            list every stream seen and its state
//   stop | restart                     stop serving / serve again, same port
//   quit                               (or end of input) stop and exit
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/format.h"
#include "testing/datarelay_standin.h"

namespace {

using kestrune::Sprintf;
using kestrune::testing::DataRelayStandIn;
using kestrune::testing::ReceivedResult;
using kestrune::testing::StreamKind;
using kestrune::testing::StreamKindName;
using kestrune::testing::StreamRecord;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard<std::mutex> l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string fromHex(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return hex;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return hex;  // not hex: show as received
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Prints a refused command's reason; the session goes on.
bool fail(const std::string& why) {
  say("error: " + why);
  return true;
}

// Splits off the first blank-separated word of `rest`.
std::string word(std::string& rest) {
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string::npos) {
    rest.clear();
    return {};
  }
  size_t e = rest.find_first_of(" \t", b);
  std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
  rest = e == std::string::npos ? std::string() : rest.substr(e);
  return w;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool parseInt(const std::string& s, int& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0') return false;
  v = static_cast<int>(n);
  return true;
}

bool parseKind(const std::string& s, StreamKind& k) {
  if (s == "start") {
    k = StreamKind::Start;
  } else if (s == "proxy") {
    k = StreamKind::Proxy;
  } else {
    return false;
  }
  return true;
}

void printStream(const StreamRecord& s) {
  if (s.open) {
    say(Sprintf("stream open %s %d instanceId=%q projectId=%q id=%q name=%q",
                StreamKindName(s.kind), s.id, fromHex(s.Meta("instanceid")),
                fromHex(s.Meta("projectid")), fromHex(s.Meta("id")), fromHex(s.Meta("name"))));
  } else {
    say(Sprintf("stream closed %s %d", StreamKindName(s.kind), s.id));
  }
}

void printResult(const ReceivedResult& r) {
  say(Sprintf("result %s request=%q status=%t info=%q detail=%q result=%q", StreamKindName(r.kind),
              r.result.request(), r.result.status(), r.result.info(), r.result.detail(),
              r.result.result()));
}

// Runs one command line; false on "quit".
bool run(DataRelayStandIn& svc, const std::string& line) {
  std::string rest = line;
  std::string cmd = word(rest);
  if (cmd.empty()) return true;
  if (cmd == "quit" || cmd == "exit") return false;

  if (cmd == "start") {
    std::string id = word(rest);
    std::string arg = trimmed(rest);
    if (id.empty() || arg.empty()) return fail("usage: start <request-id> <json>");
    std::string data = arg;
    if (arg[0] != '{' && arg[0] != '[' && !readFile(arg, data)) {
      return fail("cannot read " + arg);
    }
    say(Sprintf("ok start %q sent on %d stream(s)", id, svc.SendStart(id, data)));
  } else if (cmd == "proxy") {
    ::datarelay::HttpProxyRequest req;
    std::string id = word(rest), type = word(rest), headers = word(rest);
    std::string body = trimmed(rest);
    if (id.empty() || type.empty() || headers.empty()) {
      return fail("usage: proxy <request-id> <type> <headers|-> [<body>]");
    }
    req.set_request(id);
    req.set_type(type);
    if (headers != "-") {
      std::string h = headers;
      if (headers[0] != '{' && !readFile(headers, h)) return fail("cannot read " + headers);
      req.set_headers(h);
    }
    if (!body.empty() && body[0] == '@') {
      std::string b;
      if (!readFile(body.substr(1), b)) return fail("cannot read " + body.substr(1));
      body = b;
    }
    req.set_data(body);
    say(Sprintf("ok proxy %q sent on %d stream(s)", id, svc.SendProxy(req)));
  } else if (cmd == "health") {
    std::string status = word(rest);
    ::datarelay::HealthCheckResponse reply;
    ::datarelay::HealthCheckResponse_ServingStatus st;
    int n = 0;
    if (::datarelay::HealthCheckResponse_ServingStatus_Parse(status, &st)) {
      reply.set_status(st);
    } else if (parseInt(status, n)) {
      reply.set_status(static_cast<::datarelay::HealthCheckResponse_ServingStatus>(n));
    } else {
      return fail("usage: health <status> [<code> <message>]");
    }
    std::string code = word(rest);
    if (!code.empty()) {
      ::datarelay::Error_ErrorCode c;
      auto* e = reply.add_errors();
      if (::datarelay::Error_ErrorCode_Parse(code, &c)) {
        e->set_code(c);
      } else if (parseInt(code, n)) {
        e->set_code(static_cast<::datarelay::Error_ErrorCode>(n));
      } else {
        return fail("unknown error code " + code);
      }
      e->set_message(trimmed(rest));
    }
    svc.SetHealthReply(reply);
    svc.SetHealthFailure(grpc::Status::OK);
    say("ok health " + status);
  } else if (cmd == "fail") {
    std::string code = word(rest);
    int n = 0;
    if (code == "off") {
      svc.SetHealthFailure(grpc::Status::OK);
    } else if (parseInt(code, n) && n > 0 && n <= 16) {
      svc.SetHealthFailure(grpc::Status(static_cast<grpc::StatusCode>(n), trimmed(rest)));
    } else {
      return fail("usage: fail <grpc-code 1-16> [<message>] | fail off");
    }
    say("ok fail " + code);
  } else if (cmd == "delay") {
    int ms = 0;
    if (!parseInt(word(rest), ms) || ms < 0) return fail("usage: delay <milliseconds>");
    svc.SetHealthDelay(std::chrono::milliseconds(ms));
    say(Sprintf("ok delay %dms", ms));
  } else if (cmd == "end") {
    StreamKind kind;
    if (!parseKind(word(rest), kind))
      return fail("usage: end <start|proxy> [<grpc-code> [<message>]]");
    int n = 0;
    std::string code = word(rest);
    grpc::Status st = grpc::Status::OK;
    if (!code.empty()) {
      if (!parseInt(code, n) || n < 0 || n > 16) return fail("bad grpc code " + code);
      st = grpc::Status(static_cast<grpc::StatusCode>(n), trimmed(rest));
    }
    say(Sprintf("ok end %s: %d stream(s)", StreamKindName(kind), svc.EndStreams(kind, st)));
  } else if (cmd == "streams") {
    for (const auto& s : svc.Streams()) printStream(s);
    say("ok streams");
  } else if (cmd == "stop") {
    svc.Stop();
    say("ok stopped");
  } else if (cmd == "restart") {
    kestrune::Error err = svc.Start();
    if (err) return fail(err.Text());
    say("ok listening " + svc.Address());
  } else {
    say("error: unknown command " + cmd);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--port" || a == "-port") && i + 1 < argc && parseInt(argv[i + 1], port) &&
        port >= 0) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  DataRelayStandIn svc(port);
  svc.OnStream(printStream);
  svc.OnResult(printResult);
  if (kestrune::Error err = svc.Start()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  say("listening " + svc.Address());
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!run(svc, line)) break;
  }
  svc.Stop();
  return 0;
}
