// Priorities for the journal. Under systemd the relay's stdout and stderr
// are streams into journald, which stores every line at priority info unless
// the line begins with a priority prefix ("<3>" for an error; sd-daemon(3)),
// so that without one `journalctl -p err` finds no error at all. A writer
// asks IsJournalStream once for its descriptor and then puts the prefix of
// each record's level in front of every line it writes there; anywhere else
// (a terminal, a pipe, a file) the output stays as it is.
//
//   std::string out;
//   if (logger::IsJournalStream(2))
//     logger::AppendPrefixedLines(out, logger::JournalPrefix(logger::Level::Error), text);
#pragma once

#include <string>
#include <string_view>

#include "logger/logger.h"

namespace kestrune::logger {

// Whether descriptor fd is the journal's stream: systemd sets JOURNAL_STREAM
// to "<device>:<inode>" (decimal) of the stream it connects (systemd.exec(5)).
// The descriptor itself is compared with it, as a child may inherit the
// variable and write elsewhere; a variable that is unset or malformed means
// no journal.
bool IsJournalStream(int fd);

// The prefix journald reads as the priority of a line of this level:
// "<3>" error, "<4>" warning, "<6>" info, "<7>" debug (sd-daemon(3)'s
// SD_ERR, SD_WARNING, SD_INFO, SD_DEBUG).
std::string_view JournalPrefix(Level level);

// Appends text with prefix at the start of each of its lines, so that
// journald keeps every line of a message at that priority. A final newline
// ends the last line and begins none; empty text is one empty line.
void AppendPrefixedLines(std::string& out, std::string_view prefix, std::string_view text);

}  // namespace kestrune::logger
