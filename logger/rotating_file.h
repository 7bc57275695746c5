// A log file that rotates by size and prunes and compresses old files.
//
// Before a write that would make the file larger than the limit, the file is
// renamed to "<name>-<UTC time 2006-01-02T15-04-05.000><ext>" and a new one
// opened under the configured name, with the old file's permissions (0600 when
// there was none); missing directories are made with 0755. An existing file
// is appended to at start. After each rotation a background thread removes
// rotated files beyond the newest `maxBackups` and older than `maxAgeDays`
// (0 disables either rule) and gzips the rest to "<rotated name>.gz".
//
//   RotatingFile f({.filename = "/var/log/kestrune/app.log", .maxBytes = 100 << 20});
//   f.Write(line);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "logger/internal/encode.h"
#include "logger/writer.h"

namespace kestrune::logger {

class RotatingFile : public Writer {
 public:
  struct Options {
    std::string filename;
    int64_t maxBytes = 0;  // <= 0: 100 MiB
    uint64_t maxBackups = 0;
    int64_t maxAgeDays = 0;
    bool compress = true;
    // Clock for rotation names and the age rule; the system clock when empty.
    std::function<internal::TimePoint()> now;
  };

  explicit RotatingFile(Options opts);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file now (it is otherwise opened by the first write), so that
  // a file that cannot be opened is known before anything is logged to it:
  // "open <file>: <reason>".
  [[nodiscard]] Error Open();

  // Writes p whole; refused when p alone exceeds the limit. Failures are
  // swallowed (the record is lost), as Writer promises.
  void Write(std::string_view p) override;
  // The same, reporting whether p reached the file.
  bool write(std::string_view p);

  // Waits until the background pruning has nothing pending (for tests).
  void waitIdle();

 private:
  bool openExistingOrNew(size_t writeLen);
  bool openNew();
  bool rotate();
  void closeFile();
  std::string backupName(internal::TimePoint t) const;
  internal::TimePoint now() const;

  void requestMill();
  void millLoop();
  void millOnce();

  Options opts_;
  std::string dir_, prefix_, ext_;  // dir of the file; base name less ext + "-"; ".log"

  std::mutex mu_;  // file state
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false, millRunning_ = false, stopping_ = false;
  std::thread millThread_;
};

}  // namespace kestrune::logger
