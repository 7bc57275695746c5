/*
 * Keeps the process's default Logger and the calls that build, copy and use Loggers. A Logger is a
 * value holding a shared handler, its own attribute list, the Syslog settings and a shared level
 * variable. WithField, NewData and WithContext return extended copies, and every record goes to
 * the handler together with the Logger's attributes. Context values are stored under keys made
 * from the addresses of file-local objects, and getFields turns them into attributes in a fixed
 * order. InitLogger builds a handler from Config, points the plain line logger at it, then swaps
 * the default.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "json/print.h"
#include "logger/config_record.h"
#include "logger/internal/handler.h"

namespace kestrune::logger {
namespace {

// Private context keys: the addresses of these objects, so no other
// package's values can collide with them.
struct KeyMarker {
  char unused = 0;
};
// Only the addresses matter: each of these 15 objects is the key of one context value.
KeyMarker traceIDKey, userIDKey, tagKey, stackKey, serviceKey, moduleKey, projectKey, tableKey,
    groupKey, suggestKey, focusKey, tableDataKey, flowKey, detailKey, spanKey;

ContextKey key(const KeyMarker& m) { return ContextKey(&m); }

std::string textValue(const Context& c, const KeyMarker& m) {
  const std::string* v = c.ValueAs<std::string>(key(m));
  return v ? *v : std::string();
}

// Holds the back-end value; Level::Debug, for example, stores -4, which RecordHandler compares
// against.
LevelVar newLevelVar(Level l) {
  return std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(l));
}

// The default logger, swapped whole by InitLogger. A plain lock rather than
// std::atomic<std::shared_ptr>: libstdc++ 12's load releases its internal
// lock with relaxed order, so a load was not ordered before the next
// store's write of the pointer.
struct DefaultHolder {
  std::shared_ptr<const Logger> load() {
    std::lock_guard<std::mutex> l(mu);
    return logger;
  }
  void store(std::shared_ptr<const Logger> next) {
    {
      std::lock_guard<std::mutex> l(mu);
      logger.swap(next);
    }
    // next holds the replaced logger, released outside the lock.
  }
  std::mutex mu;
  std::shared_ptr<const Logger> logger;
};

DefaultHolder& holder() {
  // Never destroyed: tasks may still log while the process exits. Before
  // InitLogger the built-in handler writes INFO and above; its level variable
  // is kept for SetLevel but not consulted.
  static DefaultHolder* h = [] {
    auto* d = new DefaultHolder;
    d->store(std::make_shared<const Logger>(internal::builtinHandler(), std::vector<Attr>{},
                                            Syslog{}, newLevelVar(Level::Info)));
    return d;
  }();
  return *h;
}

Attr textAttr(std::string k, std::string v) {
  return Attr{std::move(k), AttrValue{AttrValue::Kind::Text, std::move(v), 0, {}}};
}

// Lowercase, high nibble first: bytes {0x0a, 0xff} become "0aff", and a 16-byte trace ID gives 32
// characters.
void appendHexBytes(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 0xF];
  }
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// The three most severe all map to Error; InfoLevel and any value past DebugLevel, e.g. 9, take
// the default and read as Info.
Level getLevel(LogLevel l) {
  switch (l) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel:
      return Level::Error;
    case WarnLevel:
      return Level::Warn;
    case DebugLevel:
      return Level::Debug;
    default:
      return Level::Info;
  }
}

void goFormat(std::string& out, const Syslog& s, bool plus) { json::PrintRecord(out, s, plus); }
void goFormat(std::string& out, const Config& c, bool plus) { json::PrintRecord(out, c, plus); }

std::string LogError::Text() const { return ERR ? ERR.Text() : Suggest; }

Logger::Logger(std::shared_ptr<Handler> handler, std::vector<Attr> attrs, Syslog syslog,
               std::shared_ptr<std::atomic<int64_t>> levelVar)
    : handler_(std::move(handler)),
      attrs_(std::move(attrs)),
      syslog_(std::move(syslog)),
      levelVar_(std::move(levelVar)) {}

Logger Logger::WithField(const std::vector<std::pair<std::string, std::string>>& kv) const {
  // The original keeps its attributes, while the handler and level variable stay shared with it.
  Logger l = *this;
  for (const auto& [k, v] : kv) l.attrs_.push_back(textAttr(k, v));
  return l;
}

Logger Logger::NewData(const std::string& json, const std::string& plusText) const {
  Logger l = *this;
  // Text output prints plusText and JSON output prints json, or null when json is empty.
  l.attrs_.push_back(Attr{"data", AttrValue{AttrValue::Kind::Data, plusText, 0, json}});
  return l;
}

// Context fields go after the Logger's own, so calling this twice with the same context repeats
// every key.
Logger Logger::WithContext(const Context& ctx) const {
  Logger l = *this;
  std::vector<Attr> fields = getFields(ctx);
  l.attrs_.insert(l.attrs_.end(), std::make_move_iterator(fields.begin()),
                  std::make_move_iterator(fields.end()));
  return l;
}

// Writes the shared variable, so every Logger copied from this one changes threshold too; the
// built-in handler ignores it.
void Logger::SetLevel(LogLevel l) const { levelVar_->store(static_cast<int64_t>(getLevel(l))); }

// Asks the handler rather than levelVar_, so before InitLogger the answer is INFO and above
// whatever SetLevel stored.
bool Logger::IsLevelEnabled(LogLevel l) const { return handler_->Enabled(getLevel(l)); }

bool Logger::enabled(Level lvl) const { return handler_->Enabled(lvl); }

void Logger::log(Level lvl, const std::string& msg) const {
  // Checked again because log is public; the templates check first only to skip formatting.
  if (!handler_->Enabled(lvl)) return;
  // The Record's message is a view of msg, which lives through the Handle call.
  handler_->Handle(Record{internal::now(), lvl, msg}, attrs_);
}

void Logger::fatal(const std::string& msg) const {
  // Goes through the same Enabled check, which Error always passes because getLevel never yields a
  // threshold above Error.
  log(Level::Error, msg);
  // Records are written unbuffered; flush what others left in stdio, then
  // leave at once without running exit handlers or destructors.
  std::fflush(nullptr);
  ::_exit(1);
}

// A copy of the current Logger: one taken before InitLogger keeps the built-in handler afterwards.
Logger Default() { return *holder().load(); }

Error InitLogger(const Config& cfg) {
  // A fresh level variable on each call, so SetLevel on Loggers from an earlier InitLogger no
  // longer reaches the new default.
  LevelVar levelVar = newLevelVar(getLevel(cfg.Level));
  Error err;
  HandlerPtr handler = newLogHandler(levelVar, cfg, err);
  // On a failed open, both the plain line logger and the default stay as they were.
  if (!handler) return err;
  internal::redirectPlainLines(handler);
  holder().store(
      std::make_shared<const Logger>(handler, std::vector<Attr>{}, cfg.Syslog, levelVar));
  return {};
}

// Info only selects the journal prefix of the dated stderr line; after InitLogger the line is an
// INFO record regardless.
void PlainPrintln(const std::string& line) { internal::plainOutput(line, Level::Info); }

std::string FromTraceIDContext(const Context& c) { return textValue(c, traceIDKey); }
std::string FromUserIDContext(const Context& c) { return textValue(c, userIDKey); }
std::string FromTagContext(const Context& c) { return textValue(c, tagKey); }
Error FromStackContext(const Context& c) {
  const Error* e = c.ValueAs<Error>(key(stackKey));
  return e ? *e : Error();
}
std::string FromServiceContext(const Context& c) {
  if (const std::string* v = c.ValueAs<std::string>(key(serviceKey))) return *v;
  // Falls back to the current default's Syslog, which is empty before InitLogger; the Default()
  // call copies the whole Logger.
  return Default().syslog().ServiceName;
}
std::string FromModuleContext(const Context& c) { return textValue(c, moduleKey); }
std::string FromProjectContext(const Context& c) {
  if (const std::string* v = c.ValueAs<std::string>(key(projectKey))) return *v;
  return Default().syslog().ProjectId;
}
std::string FromTableContext(const Context& c) { return textValue(c, tableKey); }
std::string FromGroupContext(const Context& c) { return textValue(c, groupKey); }
std::string FromSuggestContext(const Context& c) { return textValue(c, suggestKey); }
Focus FromFocusContext(const Context& c) {
  const Focus* f = c.ValueAs<Focus>(key(focusKey));
  // 0 when absent, which getFields treats as no focus.
  return f ? *f : 0;
}
std::string FromTableDataContext(const Context& c) { return textValue(c, tableDataKey); }
std::string FromFlowContext(const Context& c) { return textValue(c, flowKey); }
std::string FromDetailContext(const Context& c) { return textValue(c, detailKey); }

Context ContextWithSpan(const Context& c, const SpanContext& span) {
  return WithValue(c, key(spanKey), span);
}
const SpanContext* SpanFromContext(const Context& c) {
  return c.ValueAs<SpanContext>(key(spanKey));
}

Context NewModuleContext(const Context& c, const std::string& module) {
  return WithValue(c, key(moduleKey), module);
}
Context NewDetailContext(const Context& c, const std::string& detail) {
  return WithValue(c, key(detailKey), detail);
}
Context NewSuggestContext(const Context& c, const std::string& suggest) {
  return WithValue(c, key(suggestKey), suggest);
}
Context NewFocusContext(const Context& c, Focus f) { return WithValue(c, key(focusKey), f); }

Context NewTraceIDContext(const Context& c, const std::string& v) {
  return WithValue(c, key(traceIDKey), v);
}
Context NewUserIDContext(const Context& c, const std::string& v) {
  return WithValue(c, key(userIDKey), v);
}
Context NewTagContext(const Context& c, const std::string& v) {
  return WithValue(c, key(tagKey), v);
}
Context NewStackContext(const Context& c, const Error& err) {
  return WithValue(c, key(stackKey), err);
}
Context NewServiceContext(const Context& c, const std::string& v) {
  return WithValue(c, key(serviceKey), v);
}
Context NewProjectContext(const Context& c, const std::string& v) {
  return WithValue(c, key(projectKey), v);
}
Context NewTableContext(const Context& c, const std::string& v) {
  return WithValue(c, key(tableKey), v);
}
Context NewGroupContext(const Context& c, const std::string& v) {
  return WithValue(c, key(groupKey), v);
}
Context NewTableDataContext(const Context& c, const std::string& v) {
  return WithValue(c, key(tableDataKey), v);
}
Context NewFlowContext(const Context& c, const std::string& v) {
  return WithValue(c, key(flowKey), v);
}

Context NewErrorContext(const Context& c, const Error& err) {
  // A null error leaves the context unchanged.
  if (!err) return c;
  Context ctx = NewDetailContext(c, err.Text());
  // Suggest and focus are added only when err.As yields a LogError; other errors add detail alone.
  if (const LogError* le = err.As<LogError>()) {
    ctx = NewSuggestContext(ctx, le->Suggest);
    ctx = NewFocusContext(ctx, le->Focus);
  }
  return ctx;
}

std::vector<Attr> getFields(const Context& c) {
  std::vector<Attr> out;
  // Empty values are dropped, so absent context keys add nothing to the record.
  auto add = [&](const char* k, std::string v) {
    if (!v.empty()) out.push_back(textAttr(k, std::move(v)));
  };
  add("trace_id", FromTraceIDContext(c));
  add("user_id", FromUserIDContext(c));
  add("tag", FromTagContext(c));
  if (Error e = FromStackContext(c)) add("stack", e.Full());
  if (const SpanContext* span = SpanFromContext(c)) {
    // An id made only of zero bytes is left out.
    if (!allZero(span->TraceID)) {
      std::string id;
      appendHexBytes(id, span->TraceID.data(), span->TraceID.size());
      add("traceId", std::move(id));
    }
    if (!allZero(span->SpanID)) {
      std::string id;
      appendHexBytes(id, span->SpanID.data(), span->SpanID.size());
      add("spanId", std::move(id));
    }
  }
  // A service name, from the context or from Syslog, also adds logType=__syslog__ just before
  // service.
  if (std::string service = FromServiceContext(c); !service.empty()) {
    add("logType", "__syslog__");
    add("service", std::move(service));
  }
  add("module", FromModuleContext(c));
  // Like service, projectId falls back to Syslog.ProjectId.
  add("projectId", FromProjectContext(c));
  add("table", FromTableContext(c));
  add("group", FromGroupContext(c));
  add("suggest", FromSuggestContext(c));
  // Focus is the one numeric attribute, written only when positive; zero and negative values are
  // dropped.
  if (Focus f = FromFocusContext(c); f > 0) {
    out.push_back(Attr{"focus", AttrValue{AttrValue::Kind::Int, {}, f, {}}});
  }
  add("tableData", FromTableDataContext(c));
  add("flow", FromFlowContext(c));
  add("detail", FromDetailContext(c));
  return out;
}

}  // namespace kestrune::logger
