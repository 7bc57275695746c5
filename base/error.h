// The one error type of the service.
//
// An `Error` is a cheap-to-copy handle to an immutable error node; an empty
// handle means "no error". A node has a text (`Text()`), may have a cause
// (`Cause()`, followed by `Is` and `As`) and may have recorded the call stack
// where it was made. Printing follows the texts operators already know:
// "%v"/"%s" give the text (messages joined by ": "), "%+v" gives the messages
// each followed by its recorded stack, one function and one file:line per
// frame.
//
//   Error e = errors::Wrap(cause, "读etcd错误");
//   if (errors::Is(e, ctx::DeadlineExceeded())) ...
//   if (auto* re = e.As<errors::ResponseError>()) ...
//
// The type is [[nodiscard]]: a call whose Error is dropped fails the build.
// Where an error is of no use on purpose, the call says so:
//   (void)conn.Close();  // shutting down: nobody is left to tell
//
// Construction helpers (New, Wrap, Wrapf, WithStack, Is) live in
// errors/errors.h; this header holds only the type so that the lowest layers
// (formatting, Context) can use it.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <vector>

namespace kestrune {

class Error;

// A recorded call stack: the innermost frame is where the error was made.
class CallStack {
 public:
  static CallStack Capture(const std::source_location& loc, int skip = 1);
  // Writes "\nfunction\n\tfile:line" per frame.
  void Format(std::string& out) const;
  bool empty() const { return frames_.empty(); }

 private:
  struct Frame {
    std::string function;
    std::string location;
  };
  std::vector<Frame> frames_;
};

class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's text, as Go's Error() would give it.
  virtual std::string Text() const = 0;
  // The wrapped cause (empty when none).
  virtual Error Cause() const;
  // "%+v": by default the text; stack-recording nodes add their stack.
  virtual void FormatPlus(std::string& out) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text; "<nil>" for no error, as Go prints a nil error.
  std::string Text() const { return node_ ? node_->Text() : std::string("<nil>"); }
  // "%+v" form.
  std::string Full() const;
  Error Cause() const;
  const ErrorNode* node() const { return node_.get(); }

  // The first node in the chain (this one included) of type T.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Cause()) {
      if (auto* t = dynamic_cast<const T*>(e.node_.get())) {
        // Nodes are kept alive by the chain held in *this.
        return t;
      }
    }
    return nullptr;
  }

  // Identity: two handles are equal when they name the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain text error without stack (Go's errors.New from the standard library).
Error PlainError(std::string text);

}  // namespace kestrune
