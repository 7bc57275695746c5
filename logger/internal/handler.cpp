/*
 * Turns each record into one JSON or key=value line and writes it whole, either to a descriptor or
 * to a rotating file, and also runs the process's plain line logger. newLogHandler picks the
 * output and the form from Config. It wraps the writer in a RecordHandler, which reads its
 * threshold from a shared level variable at every record, encodes outside its lock and writes
 * under it. Until redirectPlainLines installs a sink, plainOutput writes dated lines straight to
 * stderr under its own lock. The built-in handler sends its lines through plainOutput, so after
 * the redirect they reach the installed handler as INFO records.
 */
#include "logger/internal/handler.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "logger/journal.h"
#include "logger/rotating_file.h"

namespace kestrune::logger {
namespace internal {
namespace {

// Null means the system clock; setClockForTest stores a test clock here, and now() reads it
// atomically at each record.
std::atomic<TimePoint (*)()> clockHook{nullptr};

// Keeps calling write until every byte of p is out, because one write may take only part of it.
void writeFd(int fd, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the record is lost, as promised
    }
    // A short write, e.g. 4 of 10 bytes, leaves the last 6 for the next round.
    p.remove_prefix(static_cast<size_t>(n));
  }
}

// On the journal's stream every line begins with its record's priority;
// whether fd is that stream is settled once, when the writer is made (at
// InitLogger), not at each record.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd), journal_(IsJournalStream(fd)) {}
  // A line without a level is an info line.
  void Write(std::string_view line) override { WriteRecord(Level::Info, line); }
  // Off the journal the line goes out untouched; on it every embedded line gets the level's
  // prefix, so "a\nb\n" at Error becomes "<3>a\n<3>b\n".
  void WriteRecord(Level level, std::string_view line) override {
    if (!journal_) {
      writeFd(fd_, line);
      return;
    }
    std::string out;
    // Exact for a one-line record; each further line needs one more prefix and lets the string
    // grow.
    out.reserve(line.size() + JournalPrefix(level).size());
    AppendPrefixedLines(out, JournalPrefix(level), line);
    writeFd(fd_, out);
  }

 private:
  int fd_;
  bool journal_;
};

// A Data value with no JSON encoding prints as null so the object stays valid JSON; Int prints in
// decimal.
void appendJSONValue(std::string& out, const AttrValue& v) {
  switch (v.kind) {
    case AttrValue::Kind::Text:
      appendJSONString(out, v.text);
      break;
    case AttrValue::Kind::Int:
      out += std::to_string(v.num);
      break;
    case AttrValue::Kind::Data:
      out += v.json.empty() ? std::string_view("null") : std::string_view(v.json);
      break;
  }
}

// Text output never uses the JSON form: anything but Int, Data included, prints its text field,
// which for Data is the "%+v" form.
void appendTextAttr(std::string& out, const Attr& a) {
  appendTextValue(out, a.key);
  out += '=';
  if (a.value.kind == AttrValue::Kind::Int) {
    out += std::to_string(a.value.num);
  } else {
    appendTextValue(out, a.value.text);
  }
}

class RecordHandler : public Handler {
 public:
  RecordHandler(LevelVar levelVar, Form form, WriterPtr out)
      : levelVar_(std::move(levelVar)), form_(form), out_(std::move(out)) {}

  // Compares the level's numeric value with the shared threshold: threshold 4 (Warn) drops Info
  // (0) and Debug (-4) and keeps Error (8); a store to the variable applies from the next record.
  bool Enabled(Level l) const override { return static_cast<int64_t>(l) >= levelVar_->load(); }

  void Handle(const Record& r, const std::vector<Attr>& attrs) override {
    // Encoding happens before the lock is taken, so only the write itself is serialized.
    std::string line = form_ == Form::JSON ? encodeJSON(r, attrs) : encodeText(r, attrs);
    std::lock_guard<std::mutex> l(mu_);
    out_->WriteRecord(r.level, line);
  }

 private:
  LevelVar levelVar_;
  Form form_;
  WriterPtr out_;
  std::mutex mu_;
};

class BuiltinHandler : public Handler {
 public:
  // The threshold is fixed at INFO and no level variable is read, so SetLevel cannot change it.
  bool Enabled(Level l) const override { return l >= Level::Info; }
  void Handle(const Record& r, const std::vector<Attr>& attrs) override {
    // The record's level reaches plainOutput only to choose the journal prefix.
    plainOutput(encodeBuiltin(r, attrs), r.level);
  }
};

struct PlainLogger {
  std::mutex mu;  // one whole line per write on stderr
  // Under its own lock, not std::atomic<std::shared_ptr> (libstdc++ 12's
  // load releases its internal lock with relaxed order).
  std::mutex sinkMu;
  std::shared_ptr<Handler> sink;
  // Returns a copy so the handler stays alive for the caller's write even if redirectPlainLines
  // replaces it meanwhile.
  std::shared_ptr<Handler> load() {
    std::lock_guard<std::mutex> l(sinkMu);
    return sink;
  }
};

PlainLogger& plainLogger() {
  // Never destroyed: tasks may still log while the process exits.
  static PlainLogger* p = new PlainLogger;
  return *p;
}

}  // namespace

TimePoint now() {
  auto hook = clockHook.load();
  return hook ? hook() : std::chrono::system_clock::now();
}

void setClockForTest(TimePoint (*clock)()) { clockHook.store(clock); }

// Any value outside the four enumerators reads as INFO.
const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// Only the exact text "json" selects JSON; an empty or any other value means key=value text.
Form chooseForm(const Config& cfg) { return cfg.Format == "json" ? Form::JSON : Form::Text; }

Output chooseOutput(const Config& cfg) {
  // "file" with an empty OutputFile falls through to stdout, as does any unrecognized or empty
  // Output.
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) return Output::File;
  if (cfg.Output == "stderr") return Output::Stderr;
  return Output::Stdout;
}

// Yields e.g. {"time":"…","level":"WARN","msg":"x","module":"m"} and a newline, with the time to
// nanoseconds; attributes follow in vector order and a repeated key is written again.
std::string encodeJSON(const Record& r, const std::vector<Attr>& attrs) {
  std::string out = "{\"time\":\"";
  appendRFC3339Nano(out, r.time);
  out += "\",\"level\":\"";
  out += levelName(r.level);
  out += "\",\"msg\":";
  appendJSONString(out, r.msg);
  for (const Attr& a : attrs) {
    out += ',';
    appendJSONString(out, a.key);
    out += ':';
    appendJSONValue(out, a.value);
  }
  out += "}\n";
  return out;
}

// Same fields as the JSON form, but the time is to milliseconds and values go through
// appendTextValue: time=… level=INFO msg=… k=v.
std::string encodeText(const Record& r, const std::vector<Attr>& attrs) {
  std::string out = "time=";
  appendRFC3339Millis(out, r.time);
  out += " level=";
  out += levelName(r.level);
  out += " msg=";
  appendTextValue(out, r.msg);
  for (const Attr& a : attrs) {
    out += ' ';
    appendTextAttr(out, a);
  }
  out += '\n';
  return out;
}

std::string encodeBuiltin(const Record& r, const std::vector<Attr>& attrs) {
  std::string out = levelName(r.level);
  out += ' ';
  // Unlike encodeText, the message is appended raw rather than through appendTextValue.
  out.append(r.msg);
  for (const Attr& a : attrs) {
    out += ' ';
    appendTextAttr(out, a);
  }
  return out;
}

WriterPtr fdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

HandlerPtr newRecordHandler(LevelVar levelVar, Form form, WriterPtr out) {
  return std::make_shared<RecordHandler>(std::move(levelVar), form, std::move(out));
}

HandlerPtr builtinHandler() {
  // Allocated once and never freed, so every call returns the same handler and it outlives static
  // destruction.
  static HandlerPtr* h = new HandlerPtr(std::make_shared<BuiltinHandler>());
  return *h;
}

void plainOutput(std::string_view line, Level level) {
  PlainLogger& p = plainLogger();
  HandlerPtr h = p.load();
  // No sink yet: the line is dated and written straight to stderr.
  if (!h) {
    std::string out;
    appendLogDate(out, now());
    out += ' ';
    out.append(line);
    // Exactly one newline ends the line: "x" gains one, "x\n" keeps its own, and empty text
    // becomes a dated empty line.
    if (line.empty() || line.back() != '\n') out += '\n';
    // Asked at each write: these lines are few, and come before any writer
    // exists that could have settled it.
    if (IsJournalStream(2)) {
      std::string marked;
      AppendPrefixedLines(marked, JournalPrefix(level), out);
      out.swap(marked);
    }
    // Held across all the partial writes, so lines from concurrent callers come out whole.
    std::lock_guard<std::mutex> l(p.mu);
    writeFd(2, out);
    return;
  }
  // Only one trailing newline is removed, since the record's encoding adds its own; "a\n\n" stays
  // "a\n".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // On this path the level argument is unused: every line becomes an INFO record with no
  // attributes.
  if (!h->Enabled(Level::Info)) return;
  h->Handle(Record{now(), Level::Info, line}, {});
}

void redirectPlainLines(HandlerPtr h) {
  PlainLogger& p = plainLogger();
  {
    std::lock_guard<std::mutex> l(p.sinkMu);
    p.sink.swap(h);
  }
  // h holds the replaced sink, released outside the lock.
}

}  // namespace internal

HandlerPtr newLogHandler(LevelVar levelVar, const Config& cfg) {
  // The reason is discarded; a failed file open still yields null.
  Error ignored;
  return newLogHandler(std::move(levelVar), cfg, ignored);
}

HandlerPtr newLogHandler(LevelVar levelVar, const Config& cfg, Error& err) {
  WriterPtr out;
  switch (internal::chooseOutput(cfg)) {
    case internal::Output::File: {
      // RotationSize counts MiB, so 100 becomes 104857600 bytes; a size whose product would pass
      // int64's maximum is clamped to that maximum instead.
      constexpr int64_t kMiB = 1024 * 1024;
      RotatingFile::Options o;
      o.filename = cfg.OutputFile;
      // 0 (and a meaningless negative size) mean the 100 MiB default.
      o.maxBytes = cfg.RotationSize <= 0 ? 0
                   : cfg.RotationSize > std::numeric_limits<int64_t>::max() / kMiB
                       ? std::numeric_limits<int64_t>::max()
                       : cfg.RotationSize * kMiB;
      o.maxBackups = cfg.RotationCount;
      o.maxAgeDays = cfg.MaxAge;
      // Rotated files are always compressed; no setting turns this off.
      o.compress = true;
      auto file = std::make_shared<RotatingFile>(std::move(o));
      // The file is opened before any handler exists, so on failure err is set, null is returned
      // and nothing else is built.
      if (Error e = file->Open()) {
        err = e;
        return nullptr;
      }
      out = std::move(file);
      break;
    }
    case internal::Output::Stderr:
      out = internal::fdWriter(2);
      break;
    case internal::Output::Stdout:
      out = internal::fdWriter(1);
      break;
  }
  return internal::newRecordHandler(std::move(levelVar), internal::chooseForm(cfg), std::move(out));
}

}  // namespace kestrune::logger
