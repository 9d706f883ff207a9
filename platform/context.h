#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// Whether `err` is, or wraps, the end of a context: ErrCanceled or
// ErrDeadlineExceeded.
inline bool IsContextError(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

namespace detail {
struct ContextState;
struct ContextAccess;
}

// A cancellation signal with an optional deadline, handed down to everything
// that waits. A context is done when it or its parent is cancelled or its
// deadline passes; it never becomes undone. Contexts are cheap handles: copies
// share one state. Every method may be called from any thread.
class Context {
 public:
  // The root context: never done, no deadline.
  static Context Background();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context is done, or until `until` / for `d`. They return
  // true when the context is done, false when the time ran out first: a
  // cancellable sleep.
  void Wait() const;
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Duration d) const;

  // Runs `hook` once when the context becomes done, on the thread that ends
  // it (at once on this thread when it is done already). Hooks must be quick
  // and must not block: they exist to wake blocking I/O. Returns an id for
  // RemoveOnCancel; 0 when the hook can never run or has already run.
  uint64_t OnCancel(std::function<void()> hook) const;
  // Unregisters a hook. When the hook is running on another thread at that
  // moment, waits until it has returned, so the caller may then free what the
  // hook touches.
  void RemoveOnCancel(uint64_t id) const;

 private:
  friend class CancelScope;
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;
};

// Owns a derived context and its cancellation. Cancel() or the destructor ends
// the context and releases what it holds in its parent (hook, timer).
class CancelScope {
 public:
  CancelScope(CancelScope&& other) noexcept = default;
  CancelScope& operator=(CancelScope&& other) noexcept;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope();

  const Context& context() const { return ctx_; }
  void Cancel() const;

 private:
  friend struct detail::ContextAccess;
  explicit CancelScope(Context ctx) : ctx_(std::move(ctx)) {}

  Context ctx_;
};

CancelScope WithCancel(const Context& parent);
// The deadline is the earlier of `deadline` and the parent's.
CancelScope WithDeadline(const Context& parent, Clock::time_point deadline);
CancelScope WithTimeout(const Context& parent, Duration timeout);

}  // namespace platform
