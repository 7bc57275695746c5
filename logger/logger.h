// The leveled, structured logger used by every part of the service.
//
// A record has a time, a level, a message and attributes; attributes come
// from the Logger itself (WithField, NewData) and from the call's Context
// (module, projectId, detail, ...). Records are JSON objects or key=value
// text, one per line, to stdout, stderr or a size-rotated gzip-compressed
// file. Before InitLogger, INFO and above go to stderr as dated lines.
// On the journal's stream every line begins with its level's priority
// (logger/journal.h).
//
//   logger::Infof("启动服务: 版本=%s", VERSION);
//   auto ctx = logger::NewModuleContext(Background(), "运行服务");
//   logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("健康检查: 第 %d 次错误", n);
//
// Internals (handler, encodings, clock hook for tests) are in
// logger/internal/; the log file writer is logger/rotating_file.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace kestrune::logger {

using LogLevel = uint32_t;
inline constexpr LogLevel PanicLevel = 0;
inline constexpr LogLevel FatalLevel = 1;
inline constexpr LogLevel ErrorLevel = 2;
inline constexpr LogLevel WarnLevel = 3;
inline constexpr LogLevel InfoLevel = 4;
inline constexpr LogLevel DebugLevel = 5;

// Back-end levels: a record is written when its level >= the threshold.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
// LogLevel -> back-end threshold (0,1,2 ERROR; 3 WARN; 4 INFO; 5 DEBUG; else INFO).
Level getLevel(LogLevel l);

using Focus = int64_t;
inline constexpr Focus FocusNotice = 1;

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

// The `Log` group of the relay settings; keys are the field names.
struct Config {
  LogLevel Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  struct Syslog Syslog;  // "struct" lets the field keep its type's name
};
void goFormat(std::string& out, const Syslog& s, bool plus);
void goFormat(std::string& out, const Config& c, bool plus);

// An error carrying logging hints (nothing in this service creates one).
class LogError : public ErrorNode {
 public:
  LogError(std::string suggest, logger::Focus focus, Error err)
      : Suggest(std::move(suggest)), Focus(focus), ERR(std::move(err)) {}
  // The cause's text (the suggestion when there is no cause).
  std::string Text() const override;
  Error Cause() const override { return ERR; }
  std::string Suggest;
  logger::Focus Focus;
  Error ERR;
};

// One attribute value: text, a number (focus), or a JSON value together with
// its "%+v" text (NewData), so both record forms can print it.
struct AttrValue {
  enum class Kind { Text, Int, Data } kind = Kind::Text;
  std::string text;  // Text; for Data the "%+v" text form
  int64_t num = 0;   // Int
  std::string json;  // Data: the value's JSON encoding
};
struct Attr {
  std::string key;
  AttrValue value;
};

class Handler;  // the back-end (encoding, output, lock)

class Logger {
 public:
  Logger(std::shared_ptr<Handler> handler, std::vector<Attr> attrs, Syslog syslog,
         std::shared_ptr<std::atomic<int64_t>> levelVar);

  template <class... A>
  void Debugf(FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Debug)) log(Level::Debug, Sprintf(f, a...));
  }
  template <class... A>
  void Infof(FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Info)) log(Level::Info, Sprintf(f, a...));
  }
  template <class... A>
  void Warnf(FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Warn)) log(Level::Warn, Sprintf(f, a...));
  }
  template <class... A>
  void Errorf(FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Error)) log(Level::Error, Sprintf(f, a...));
  }
  template <class... A>
  void Printf(FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Info)) log(Level::Info, Sprintf(f, a...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatString<A...> f, const A&... a) const {
    fatal(Sprintf(f, a...));
  }

  template <class... A>
  void Debugln(const A&... a) const {
    if (enabled(Level::Debug)) log(Level::Debug, SprintlnNoNewline(a...));
  }
  template <class... A>
  void Infoln(const A&... a) const {
    if (enabled(Level::Info)) log(Level::Info, SprintlnNoNewline(a...));
  }
  template <class... A>
  void Warnln(const A&... a) const {
    if (enabled(Level::Warn)) log(Level::Warn, SprintlnNoNewline(a...));
  }
  template <class... A>
  void Errorln(const A&... a) const {
    if (enabled(Level::Error)) log(Level::Error, SprintlnNoNewline(a...));
  }
  template <class... A>
  void Println(const A&... a) const {
    if (enabled(Level::Info)) log(Level::Info, SprintlnNoNewline(a...));
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    fatal(SprintlnNoNewline(a...));
  }

  template <class... A>
  void DebugContext(const Context& c, FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Debug)) WithContext(c).log(Level::Debug, Sprintf(f, a...));
  }
  template <class... A>
  void InfoContext(const Context& c, FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Info)) WithContext(c).log(Level::Info, Sprintf(f, a...));
  }
  template <class... A>
  void WarnContext(const Context& c, FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Warn)) WithContext(c).log(Level::Warn, Sprintf(f, a...));
  }
  template <class... A>
  void ErrorContext(const Context& c, FormatString<A...> f, const A&... a) const {
    if (enabled(Level::Error)) WithContext(c).log(Level::Error, Sprintf(f, a...));
  }

  // This Logger's attributes followed by the given keys and text values.
  Logger WithField(const std::vector<std::pair<std::string, std::string>>& kv) const;
  // Attribute "data" = the value (JSON in JSON output, "%+v" text in text output).
  Logger NewData(const std::string& json, const std::string& plusText) const;
  Logger WithContext(const Context& ctx) const;

  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const;

  // Whether a record at this level would be written now. The printf-style
  // methods test it before formatting, so a dropped record costs no text.
  bool enabled(Level lvl) const;
  // Writes one record at the given level (already formatted message).
  void log(Level lvl, const std::string& msg) const;
  [[noreturn]] void fatal(const std::string& msg) const;

  const Syslog& syslog() const { return syslog_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::vector<Attr> attrs_;
  Syslog syslog_;
  std::shared_ptr<std::atomic<int64_t>> levelVar_;
};

// The process default Logger (atomically replaced by InitLogger).
Logger Default();
// Installs the configured logger. A log file that cannot be opened is
// reported ("open <file>: <reason>") and nothing changes.
Error InitLogger(const Config& cfg);

// Package-level functions on the default Logger.
template <class... A>
void Debugf(FormatString<A...> f, const A&... a) {
  Default().Debugf(f, a...);
}
template <class... A>
void Infof(FormatString<A...> f, const A&... a) {
  Default().Infof(f, a...);
}
template <class... A>
void Warnf(FormatString<A...> f, const A&... a) {
  Default().Warnf(f, a...);
}
template <class... A>
void Errorf(FormatString<A...> f, const A&... a) {
  Default().Errorf(f, a...);
}
template <class... A>
void Errorln(const A&... a) {
  Default().Errorln(a...);
}
template <class... A>
[[noreturn]] void Fatalf(FormatString<A...> f, const A&... a) {
  Default().Fatalf(f, a...);
}
inline Logger WithContext(const Context& ctx) { return Default().WithContext(ctx); }

// The process's plain line logger (Go's log.Printf): before InitLogger a dated
// line on stderr without level; afterwards an INFO record of the logger.
void PlainPrintln(const std::string& line);

// Context readers (empty text / no error / 0 when absent or of another type).
std::string FromTraceIDContext(const Context& c);
std::string FromUserIDContext(const Context& c);
std::string FromTagContext(const Context& c);
Error FromStackContext(const Context& c);
std::string FromServiceContext(const Context& c);  // falls back to Syslog.ServiceName
std::string FromModuleContext(const Context& c);
std::string FromProjectContext(const Context& c);  // falls back to Syslog.ProjectId
std::string FromTableContext(const Context& c);
std::string FromGroupContext(const Context& c);
std::string FromSuggestContext(const Context& c);
Focus FromFocusContext(const Context& c);
std::string FromTableDataContext(const Context& c);
std::string FromFlowContext(const Context& c);
std::string FromDetailContext(const Context& c);

// A tracing span carried by a context, as tracing middleware would put it
// there; records show its ids as "traceId" and "spanId" when not all zero.
struct SpanContext {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};
};
Context ContextWithSpan(const Context& c, const SpanContext& span);
// The context's span, or nullptr.
const SpanContext* SpanFromContext(const Context& c);

// Context writers.
Context NewModuleContext(const Context& c, const std::string& module);
Context NewDetailContext(const Context& c, const std::string& detail);
Context NewSuggestContext(const Context& c, const std::string& suggest);
Context NewFocusContext(const Context& c, Focus f);
Context NewErrorContext(const Context& c, const Error& err);
// Writers for the values this service only reads (set by callers' contexts).
Context NewTraceIDContext(const Context& c, const std::string& traceID);
Context NewUserIDContext(const Context& c, const std::string& userID);
Context NewTagContext(const Context& c, const std::string& tag);
Context NewStackContext(const Context& c, const Error& err);
Context NewServiceContext(const Context& c, const std::string& service);
Context NewProjectContext(const Context& c, const std::string& project);
Context NewTableContext(const Context& c, const std::string& table);
Context NewGroupContext(const Context& c, const std::string& group);
Context NewTableDataContext(const Context& c, const std::string& tableData);
Context NewFlowContext(const Context& c, const std::string& flow);

// The context's attributes in the fixed order of the record.
std::vector<Attr> getFields(const Context& c);

}  // namespace kestrune::logger
