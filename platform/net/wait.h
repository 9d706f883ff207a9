#pragma once

#include <sys/poll.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/context.h"
#include "platform/error.h"

namespace platform::net {

// A wait for a socket (or any pollable descriptor) that its context can
// end: the context's cancel hook signals an eventfd polled beside it, so a
// cancellation wakes the wait at once. Every blocking step on a socket of
// the agent's own (dialing, name lookups, ICMP echoes, the test protocol's
// exchanges) waits through one of these.
//
// Threads: waits run on one thread at a time; the context may end on any.
class CancellableWait {
 public:
  explicit CancellableWait(const Context& ctx);
  ~CancellableWait();
  CancellableWait(const CancellableWait&) = delete;
  CancellableWait& operator=(const CancellableWait&) = delete;

  // The eventfd could not be made ("eventfd: ..."); no wait can succeed.
  Error Init() const;

  // Until `fd` has one of `events` (or an error or hang-up), the context
  // ends (its error), or `deadline` passes: ErrDeadlineExceeded when that
  // was the context's own deadline, ErrIOTimeout otherwise.
  Error Wait(int fd, short events, std::optional<Clock::time_point> deadline) const;

 private:
  const Context ctx_;  // A handle of its own: callers may pass a temporary.
  int efd_;
  int init_errno_ = 0;
  uint64_t hook_ = 0;
};

// A wait that ran past its own deadline: "i/o timeout".
inline const Error ErrIOTimeout = Error::New("i/o timeout");

}  // namespace platform::net
