#pragma once

#include <initializer_list>
#include <memory>

#include "platform/context.h"

namespace platform {

// A context that is cancelled by the first arrival of one of `signals`
// (SIGINT and SIGTERM by default). While the object lives, those signals are
// taken by its own watcher thread and later ones are absorbed; destroying it
// releases them to their default action again.
//
// Create it on the main thread before any other thread starts: the signals
// are blocked in the creating thread, and only threads started afterwards
// inherit that mask.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent, std::initializer_list<int> signals = {});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return scope_.context(); }

 private:
  struct Watcher;

  CancelScope scope_;
  std::unique_ptr<Watcher> watcher_;
};

// Blocks every signal in the calling thread: a helper thread of ours must
// never take the stop signals meant for the thread that waits for them.
void BlockAllSignals();

}  // namespace platform
