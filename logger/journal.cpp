#include "logger/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace kestrune::logger {
namespace {

// One decimal number taking all of s (no sign, no blanks).
bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  std::string_view value(env);
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0, inode = 0;
  if (!parseDecimal(value.substr(0, colon), device) ||
      !parseDecimal(value.substr(colon + 1), inode))
    return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

std::string_view JournalPrefix(Level level) {
  // The literal prefixes of sd-daemon(3), so the logger needs no libsystemd.
  switch (level) {
    case Level::Error:
      return "<3>";
    case Level::Warn:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
      return "<7>";
  }
  return "<6>";  // as levelName: an unknown level reads as info
}

void AppendPrefixedLines(std::string& out, std::string_view prefix, std::string_view text) {
  do {
    size_t nl = text.find('\n');
    size_t take = nl == std::string_view::npos ? text.size() : nl + 1;
    out.append(prefix);
    out.append(text.substr(0, take));
    text.remove_prefix(take);
  } while (!text.empty());
}

}  // namespace kestrune::logger
