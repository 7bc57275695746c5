// LogMark: the messages a JSON log file received since the mark was made,
// for tests that check what was logged.
//
//   testing::LogMark mark(logFile);
//   DoSomething();
//   EXPECT_EQ(mark.Count("stopped following"), 1u);
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrune::testing {

class LogMark {
 public:
  explicit LogMark(std::string file) : file_(std::move(file)), from_(size(file_)) {}

  // Every message since the mark, in the order written.
  std::vector<std::string> Messages() const { return Matching(""); }
  // The messages holding part, in the order written; with level ("ERROR",
  // "INFO", ...) only those of records at that level.
  std::vector<std::string> Matching(const std::string& part, const std::string& level = "") const {
    std::ifstream in(file_);
    in.seekg(static_cast<std::streamoff>(from_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("msg") || !j["msg"].is_string()) continue;
      if (!level.empty() && (!j.contains("level") || j["level"] != level)) continue;
      std::string msg = j["msg"].get<std::string>();
      if (msg.find(part) != std::string::npos) out.push_back(std::move(msg));
    }
    return out;
  }
  size_t Count(const std::string& part) const { return Matching(part).size(); }
  bool Has(const std::string& msg) const {
    for (const auto& m : Messages()) {
      if (m == msg) return true;
    }
    return false;
  }

 private:
  static size_t size(const std::string& file) {
    std::ifstream in(file, std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }
  std::string file_;
  size_t from_;
};

}  // namespace kestrune::testing
