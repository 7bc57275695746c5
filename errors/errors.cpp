/*
 * Builds the service's errors as linked nodes: New and Wrap make a WrapNode holding a message, an
 * optional cause and the stack captured at the call, WithStack adds a stack to an existing error,
 * and Errorf makes a FormattedNode with its own text. Each node's Cause is the next link, which Is
 * walks. Wrap and WithStack give no error when given none.
 */
#include "errors/errors.h"

namespace kestrune::errors {
namespace {

// "message: cause" with the stack where it was made (pkg/errors' Wrap).
class WrapNode : public ErrorNode {
 public:
  WrapNode(Error cause, std::string msg, CallStack st)
      : cause_(std::move(cause)), msg_(std::move(msg)), stack_(std::move(st)) {}
  std::string Text() const override {
    // With no cause, as from New, the text is the message alone; cause "a" and message "b" give
    // "b: a".
    if (!cause_) return msg_;
    return msg_ + ": " + cause_.Text();
  }
  Error Cause() const override { return cause_; }
  // The cause's full form is written first, so "%+v" lists the innermost message and its stack
  // first.
  void FormatPlus(std::string& out) const override {
    if (cause_) {
      out += cause_.Full();
      out += '\n';
    }
    out += msg_;
    stack_.Format(out);
  }

 private:
  Error cause_;
  std::string msg_;
  CallStack stack_;
};

// The same error with a stack (pkg/errors' WithStack).
class StackNode : public ErrorNode {
 public:
  StackNode(Error cause, CallStack st) : cause_(std::move(cause)), stack_(std::move(st)) {}
  std::string Text() const override { return cause_.Text(); }
  Error Cause() const override { return cause_; }
  void FormatPlus(std::string& out) const override {
    out += cause_.Full();
    stack_.Format(out);
  }

 private:
  Error cause_;
  CallStack stack_;
};

// fmt.Errorf with %w: own text, cause kept reachable.
class FormattedNode : public ErrorNode {
 public:
  FormattedNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error New(std::string message, std::source_location loc) {
  return Error(std::make_shared<WrapNode>(Error(), std::move(message), CallStack::Capture(loc)));
}

Error Wrap(const Error& err, std::string message, std::source_location loc) {
  if (!err) return Error();
  return Error(std::make_shared<WrapNode>(err, std::move(message), CallStack::Capture(loc)));
}

Error WithStack(const Error& err, std::source_location loc) {
  if (!err) return Error();
  return Error(std::make_shared<StackNode>(err, CallStack::Capture(loc)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; the walk starts at err itself, so Is(Wrap(a, "b"),
  // a) holds but not the reverse.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

namespace detail {
Error errorfImpl(std::string text, const Error* wrapped) {
  // No %w, or a %w argument that is not an Error, leaves wrapped null and the node without a
  // cause.
  return Error(std::make_shared<FormattedNode>(std::move(text), wrapped ? *wrapped : Error()));
}
}  // namespace detail

}  // namespace kestrune::errors
