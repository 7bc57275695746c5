// A temporary directory removed with everything in it when the owner goes.
//
//   TempDir dir("etcd");            // /tmp/kestrune-etcd-XXXXXX
//   WriteFile(dir.path() + "/config.yaml", "project: p\n");
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrune::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& name = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_;
};

// Writes text to a file (creating or truncating it); false on failure.
bool WriteFile(const std::string& path, const std::string& text);
// The file's contents, empty when unreadable.
std::string ReadFile(const std::string& path);
// The last `lines` lines of a file (for server logs in failure messages).
std::string TailFile(const std::string& path, int lines = 40);

}  // namespace kestrune::testing
