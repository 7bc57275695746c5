/*
 * Creates a uniquely named directory under TMPDIR (or /tmp when that is unset or empty) and
 * removes it with its contents on destruction; the file helpers report failure through their
 * return value.
 */
#include "testing/temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace kestrune::testing {

// owner_ keeps a forked child, whose pid differs, from deleting its parent's directory.
TempDir::TempDir(const std::string& name) : owner_(::getpid()) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kestrune-" + name + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs this writable, nul-terminated copy.
  if (!::mkdtemp(buf.data())) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (owner_ != ::getpid() || path_.empty()) return;
  std::error_code ec;
  // Removal errors are ignored, not thrown from the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string TailFile(const std::string& path, int lines) {
  std::string s = ReadFile(path);
  size_t pos = s.size();
  // For "a\nb\nc\n" and lines=2: pos 6 becomes 5, rfind gives 3 then 1, and substr(2) is "b\nc\n".
  if (pos > 0 && s[pos - 1] == '\n') --pos;
  for (int i = 0; i < lines && pos != std::string::npos && pos > 0; ++i) {
    pos = s.rfind('\n', pos - 1);
  }
  // Fewer lines than asked makes rfind return npos, and the whole file is returned.
  if (pos == std::string::npos) return s;
  return s.substr(pos == 0 ? 0 : pos + 1);
}

}  // namespace kestrune::testing
