// The logging back-end behind Logger: level check, record encoding and the
// locked write of whole lines, plus the process's plain line logger and the
// built-in handler that writes through it before InitLogger.
//
// Internal to the logger package; tests use it to build handlers on their
// own writers and to fix the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/internal/encode.h"
#include "logger/logger.h"
#include "logger/writer.h"

namespace kestrune::logger {

struct Record {
  internal::TimePoint time;
  Level level;
  std::string_view msg;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  // Encodes and writes one record; never interleaves with another record.
  virtual void Handle(const Record& r, const std::vector<Attr>& attrs) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

using LevelVar = std::shared_ptr<std::atomic<int64_t>>;

namespace internal {

// The time stamp of a new record; tests may replace the clock (nullptr
// restores the system clock).
TimePoint now();
void setClockForTest(TimePoint (*clock)());

const char* levelName(Level l);

enum class Form { JSON, Text };
enum class Output { Stdout, Stderr, File };
Form chooseForm(const Config& cfg);
Output chooseOutput(const Config& cfg);

std::string encodeJSON(const Record& r, const std::vector<Attr>& attrs);
std::string encodeText(const Record& r, const std::vector<Attr>& attrs);
// The built-in handler's line: "LEVEL msg k=v ..." (no date, no newline).
std::string encodeBuiltin(const Record& r, const std::vector<Attr>& attrs);

// A writer on a file descriptor it does not own (1 or 2). When the
// descriptor is the journal's stream as the writer is made, each line begins
// with its record's priority (logger/journal.h).
WriterPtr fdWriter(int fd);

// A handler whose threshold is read from levelVar at every record.
HandlerPtr newRecordHandler(LevelVar levelVar, Form form, WriterPtr out);

// The process's built-in handler: INFO and above, written through the plain
// line logger.
HandlerPtr builtinHandler();

// The plain line logger. Before redirectPlainLines: "2006/01/02 15:04:05 line"
// on stderr, each of its lines begun with the priority of `level` when stderr
// is the journal's stream. Afterwards each line (less one final newline) is an
// INFO record of the handler, dropped when the handler does not enable INFO.
void plainOutput(std::string_view line, Level level);
void redirectPlainLines(HandlerPtr h);

}  // namespace internal

// Builds the back-end from the shared level variable and the settings.
HandlerPtr newLogHandler(LevelVar levelVar, const Config& cfg);
// The same, opening the log file at once: when it cannot be opened, `err`
// says why and the result is null.
HandlerPtr newLogHandler(LevelVar levelVar, const Config& cfg, Error& err);

}  // namespace kestrune::logger
