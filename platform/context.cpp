/*
 * Implements cancellation as a tree of shared states. A child made by NewChild holds its parent
 * strongly and registers a hook in it that refers back weakly, so a parent that ends takes its
 * children along without keeping them alive. ContextState::Cancel is the one way a context ends,
 * whether through its CancelScope, its parent or the DeadlineTimer thread. It records the first
 * reason, wakes waiters, runs the hooks and then undoes the registrations. Hooks are called with
 * the mutexes here released, since they may take them again.
 */
#include "platform/context.h"

#include "platform/signal_context.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  const bool cancellable;
  std::optional<Clock::time_point> deadline;  // Set before sharing; constant.
  std::shared_ptr<ContextState> parent;       // Set before sharing; constant.
  // Guarded by mu.
  uint64_t parent_hook = 0;
  uint64_t timer_id = 0;
  // Set once and never cleared: non-empty means done, and it holds the first reason.
  Error err;
  std::map<uint64_t, std::function<void()>> hooks;
  // Starts at 1 because 0 stands for no registration.
  uint64_t next_hook = 1;
  bool running_hooks = false;
  std::thread::id hook_thread;

  explicit ContextState(bool can_cancel) : cancellable(can_cancel) {}
  void Cancel(const Error& why);
};

namespace {

// One thread for every deadline of the process. It is never destroyed: it
// may be needed until the very end of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(state));
    // The new deadline may be earlier than the one being waited for; the thread then looks again
    // and sleeps until the new one.
    cv_.notify_one();
    return id;
  }

  // Needs no wake-up: the thread at worst wakes at the removed time, finds nothing due and waits
  // again. Removing an entry that has already fired does nothing.
  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimer() = default;

  void Loop() {
    BlockAllSignals();
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: Remove may erase the entry while this thread waits.
      Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> due = first->second;
      entries_.erase(first);
      // Released because Cancel may call Remove, which locks mu_ again, and because it runs hooks.
      lock.unlock();
      if (auto state = due.lock()) state->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_;  // Guarded by mu_.
  uint64_t next_id_ = 1;                                // Guarded by mu_.
  std::thread thread_;                                  // Guarded by mu_.
};

uint64_t AddHook(ContextState& s, std::function<void()> hook) {
  if (!s.cancellable) return 0;
  {
    std::lock_guard lock(s.mu);
    if (!s.err) {
      uint64_t id = s.next_hook++;
      s.hooks.emplace(id, std::move(hook));
      return id;
    }
  }
  hook();
  return 0;
}

void RemoveHook(ContextState& s, uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(s.mu);
  if (s.hooks.erase(id) > 0) return;
  // The hook may be running right now: wait for it, unless this thread is
  // the one running it.
  s.cv.wait(lock, [&] { return !s.running_hooks || s.hook_thread == std::this_thread::get_id(); });
}

}  // namespace

void ContextState::Cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> to_run;
  uint64_t my_parent_hook, my_timer;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    // NewChild may not have recorded these yet. They are then 0 here, and NewChild releases the
    // registrations itself.
    my_parent_hook = parent_hook;
    my_timer = timer_id;
    // Taking the hooks out under the lock makes each run at most once; a RemoveHook that comes
    // later finds nothing to erase and waits on running_hooks instead.
    to_run.swap(hooks);
    running_hooks = true;
    hook_thread = std::this_thread::get_id();
  }
  cv.notify_all();
  for (auto& [id, hook] : to_run) hook();
  {
    std::lock_guard lock(mu);
    running_hooks = false;
  }
  cv.notify_all();
  if (parent) RemoveHook(*parent, my_parent_hook);
  if (my_timer != 0) DeadlineTimer::Get().Remove(*deadline, my_timer);
}

}  // namespace detail

using detail::ContextState;

Context Context::Background() {
  static const auto* background = new std::shared_ptr<ContextState>(std::make_shared<ContextState>(false));
  return Context(*background);
}

bool Context::Done() const {
  if (!state_->cancellable) return false;
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  if (!state_->cancellable) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  if (!state_->cancellable) {
    // Never done: block for good, as a receive on a nil channel would.
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable never;
    never.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_->cancellable) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state_->mu);
  // The predicate is tested once more on timeout, so a context that ends at the last moment still
  // gives true.
  return state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

uint64_t Context::OnCancel(std::function<void()> hook) const {
  return detail::AddHook(*state_, std::move(hook));
}

void Context::RemoveOnCancel(uint64_t id) const { detail::RemoveHook(*state_, id); }

CancelScope& CancelScope::operator=(CancelScope&& other) noexcept {
  if (this != &other) {
    Cancel();
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

CancelScope::~CancelScope() { Cancel(); }

void CancelScope::Cancel() const {
  // A moved-from scope holds no state.
  if (ctx_.state_) ctx_.state_->Cancel(ErrCanceled);
}

namespace detail {

struct ContextAccess {
  static const std::shared_ptr<ContextState>& State(const Context& ctx) { return ctx.state_; }
  static CancelScope Scope(std::shared_ptr<ContextState> state) { return CancelScope(Context(std::move(state))); }
};

}  // namespace detail

namespace {

using detail::ContextAccess;

// A cancellable child of `parent` that ends with it, and at `deadline` if set.
CancelScope NewChild(const Context& parent, std::optional<Clock::time_point> deadline, bool own_timer) {
  const auto& parent_state = ContextAccess::State(parent);
  auto state = std::make_shared<ContextState>(true);
  state->deadline = deadline;
  state->parent = parent_state;
  std::weak_ptr<ContextState> weak = state;
  // The raw parent pointer is valid whenever the hook runs, because the hook is called only from
  // within a call on the parent's state. The reason is copied out and the parent's lock dropped
  // before child->Cancel, which may lock the parent again in RemoveHook.
  uint64_t hook = parent.OnCancel([weak, parent = parent_state.get()] {
    if (auto child = weak.lock()) {
      Error why;
      {
        std::lock_guard lock(parent->mu);
        why = parent->err;
      }
      child->Cancel(why);
    }
  });
  uint64_t timer = 0;
  // A deadline already past gets no timer; `timer` stays 0 and the child is cancelled below.
  if (own_timer && *deadline > Clock::now()) timer = detail::DeadlineTimer::Get().Add(*deadline, state);
  bool cancelled_early;
  {
    // Recording the ids and reading err under one lock leaves no gap: a Cancel before this saw ids
    // of 0, and a later one sees the real ones.
    std::lock_guard lock(state->mu);
    state->parent_hook = hook;
    state->timer_id = timer;
    cancelled_early = static_cast<bool>(state->err);
  }
  if (own_timer && timer == 0) state->Cancel(ErrDeadlineExceeded);
  if (cancelled_early) {
    // Ended before the registrations were recorded: release them here.
    if (hook != 0) parent.RemoveOnCancel(hook);
    if (timer != 0) detail::DeadlineTimer::Get().Remove(*deadline, timer);
  }
  return ContextAccess::Scope(std::move(state));
}

}  // namespace

CancelScope WithCancel(const Context& parent) {
  // Passes on the parent's deadline for Deadline() to report, without a timer: the parent's end
  // reaches the child through the hook.
  return NewChild(parent, parent.Deadline(), false);
}

CancelScope WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // With a parent due in 5 s and 10 s asked for, the parent's end comes first, so the child needs
  // no timer of its own.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  return NewChild(parent, deadline, true);
}

CancelScope WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace platform
