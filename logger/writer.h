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

// Receives whole encoded records (one line each, newline included).
// Failures are swallowed: a lost record is not reported.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

}  // namespace kestrune::logger
