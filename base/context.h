// Context: the request-scoped values, deadline, cancellation and outgoing
// call metadata that travel with every operation (Go's context.Context).
//
// A Context is an immutable, cheap-to-copy handle; deriving one (WithValue,
// WithCancel, WithTimeout, WithoutCancel, WithOutgoingMetadata) never changes
// the parent. Cancellation flows from parent to children; a deadline cancels
// the context with DeadlineExceeded() when it passes, even if nobody is
// waiting.
//
//   auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
//   ctx = WithValue(ctx, moduleKey, std::string("运行服务"));
//   if (ctx.Wait(pause)) return ctx.Err();   // true when done
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrune {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// Key of a context value: either a private marker (the address of a static
// object, so no two packages can collide) or a plain text key such as
// "exchange".
class ContextKey {
 public:
  explicit constexpr ContextKey(const void* tag) : tag_(tag) {}
  explicit ContextKey(std::string text) : tag_(nullptr), text_(std::move(text)) {}
  // A string literal is a text key, not a marker: without this overload
  // ContextKey("exchange") would pick the pointer constructor and compare
  // the literal's address, which differs between translation units.
  explicit ContextKey(const char* text) : ContextKey(std::string(text)) {}
  bool operator==(const ContextKey& o) const { return tag_ == o.tag_ && text_ == o.text_; }

 private:
  const void* tag_;
  std::string text_;
};

// Outgoing gRPC metadata, in insertion order (keys lower-cased by the setter).
using Metadata = std::vector<std::pair<std::string, std::string>>;

namespace ctxdetail {
struct Node;
}

class Context {
 public:
  // A context that is never done and carries nothing: Background().
  Context();

  // The value under key, or nullptr. Values are looked up innermost first.
  const std::any* Value(const ContextKey& key) const;
  template <class T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Whether the context is done (cancelled or past its deadline).
  bool Done() const;
  // Canceled() or DeadlineExceeded() once done, otherwise no error.
  Error Err() const;
  // The deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Waits until the context is done or `d` has passed; true when done.
  bool Wait(Duration d) const;
  // Waits without limit until done.
  void WaitDone() const;

  // Runs fn once when the context becomes done (at once when it already is).
  // The returned handle unregisters fn when destroyed or reset.
  using Registration = std::shared_ptr<void>;
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const Metadata& OutgoingMetadata() const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<ctxdetail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<ctxdetail::Node> node_;
};

using CancelFunc = std::function<void()>;

Context Background();
Context WithValue(const Context& parent, ContextKey key, std::any value);
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// The parent's values and metadata without its cancellation or deadline.
Context WithoutCancel(const Context& parent);
// Replaces the outgoing metadata (keys are lower-cased).
Context WithOutgoingMetadata(const Context& parent, Metadata md);

// The two errors a done context reports; compare with errors::Is.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// Sleeps for d (not cut short by any context).
void SleepFor(Duration d);

}  // namespace kestrune
