/*
 * Implements the base error type: the default node behaviour, the text node behind PlainError, and
 * call-stack capture. Error handles pass Full and Cause on to their node, and give "<nil>" or an
 * empty Error when the handle is empty. CallStack::Capture records the caller's source location
 * exactly, then walks the native backtrace and names each frame by its demangled symbol and module
 * offset. Format writes the frames in the layout the "%+v" form uses.
 */
#include "base/error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace kestrune {

// By default a node has no cause, which ends chain walks such as Error::As.
Error ErrorNode::Cause() const { return Error(); }
void ErrorNode::FormatPlus(std::string& out) const { out += Text(); }

std::string Error::Full() const {
  if (!node_) return "<nil>";
  std::string out;
  node_->FormatPlus(out);
  return out;
}

Error Error::Cause() const { return node_ ? node_->Cause() : Error(); }

namespace {

class PlainNode : public ErrorNode {
 public:
  explicit PlainNode(std::string t) : text_(std::move(t)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc; when demangling fails, the raw symbol name is
  // kept.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string r = (status == 0 && d) ? d : name;
  std::free(d);
  return r;
}

}  // namespace

Error PlainError(std::string text) { return Error(std::make_shared<PlainNode>(std::move(text))); }

CallStack CallStack::Capture(const std::source_location& loc, int skip) {
  CallStack cs;
  // The innermost frame is the place the error was made, known exactly.
  cs.frames_.push_back({loc.function_name(),
                        std::string(loc.file_name()) + ":" + std::to_string(loc.line())});
  void* addrs[32];
  // At most 32 native frames are looked at; deeper stacks are cut off.
  int n = backtrace(addrs, 32);
  // Skip Capture itself, the constructor helper(s) and the frame of `loc`.
  for (int i = skip + 1; i < n; ++i) {
    Dl_info info{};
    std::string fn = "?";
    std::string where = "?";
    if (dladdr(addrs[i], &info) && info.dli_fname) {
      if (info.dli_sname) fn = demangle(info.dli_sname);
      char buf[64];
      // A native frame has no file and line, so it is shown as its offset from the module's load
      // address.
      std::snprintf(buf, sizeof buf, "+0x%lx",
                    static_cast<unsigned long>(reinterpret_cast<char*>(addrs[i]) -
                                               reinterpret_cast<char*>(info.dli_fbase)));
      where = std::string(info.dli_fname) + buf;
    }
    // The walk stops at the C runtime's startup frames, so recorded stacks end at the program
    // entry.
    if (fn == "__libc_start_main" || fn == "_start") break;
    cs.frames_.push_back({fn, where});
  }
  return cs;
}

void CallStack::Format(std::string& out) const {
  for (const auto& f : frames_) {
    out += '\n';
    out += f.function;
    out += "\n\t";
    out += f.location;
  }
}

}  // namespace kestrune
