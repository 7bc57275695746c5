// The process's log as JSON records, DEBUG and up, in a temporary file, for
// the tests that read what was logged (with LogMark).
//
//   testing::LogMark mark(testing::JsonLogFile());
//   DoSomething();
//   EXPECT_EQ(mark.Count("stopped following"), 1u);
#pragma once

#include <string>

namespace kestrune::testing {

// Sends the process's log to the file on first call (the binary stops when
// the logger cannot be set up) and returns the file's path; later calls
// return the same path. The file is removed when the process ends.
const std::string& JsonLogFile();

}  // namespace kestrune::testing
