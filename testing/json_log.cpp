/*
 * Points the process's logger, once, at a DEBUG-level JSON file inside a temporary directory that
 * lives until exit.
 */
#include "testing/json_log.h"

#include <cstdlib>

#include "logger/logger.h"
#include "testing/temp_dir.h"

namespace kestrune::testing {

const std::string& JsonLogFile() {
  static const std::string file = [] {
    // A static so that the directory, and the log in it, outlive every test.
    static TempDir dir("log");
    std::string f = dir.File("test.log");
    logger::Config lc;
    lc.Level = logger::DebugLevel;
    lc.Format = "json";
    lc.Output = "file";
    lc.OutputFile = f;
    if (logger::InitLogger(lc)) std::abort();
    return f;
  }();
  return file;
}

}  // namespace kestrune::testing
