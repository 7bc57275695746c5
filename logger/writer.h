// Where the logger's back-end puts encoded records: the standard streams or
// the rotating log file (logger/rotating_file.h). A writer gets whole lines,
// so it never has to split or join records.
//
//   class Capture : public logger::Writer {
//     void Write(std::string_view line) override { lines.emplace_back(line); }
//   };
#pragma once

#include <memory>
#include <string_view>

namespace kestrune::logger {

enum class Level : int;  // logger/logger.h

// Receives whole encoded records (one line each, newline included).
// Failures are swallowed: a lost record is not reported.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
  // One record of the given level; the back-end writes every record through
  // here. A writer that marks levels in its output (the standard streams when
  // they are the journal, logger/journal.h) overrides it; any other writes
  // the line as it is.
  virtual void WriteRecord(Level, std::string_view line) { Write(line); }
};
using WriterPtr = std::shared_ptr<Writer>;

}  // namespace kestrune::logger
