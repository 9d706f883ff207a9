/*
 * Pins down how cancellation and deadlines spread from a parent context to its children, and not
 * back. Tests end a context through its scope or a deadline, then observe it through Done, Err,
 * WaitFor and hooks. Timing uses real clocks and threads, so the bounds are wide.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  // Id 0 means nothing was registered, as this context can never end.
  EXPECT_EQ(bg.OnCancel([] { FAIL() << "background hook ran"; }), 0u);
}

TEST(ContextTest, CancelReachesChildrenAndHooksOnce) {
  CancelScope parent = WithCancel(Context::Background());
  CancelScope child = WithCancel(parent.context());
  int hook_calls = 0;
  child.context().OnCancel([&] { ++hook_calls; });
  parent.Cancel();
  // The repeat must change nothing: hook_calls stays at 1.
  parent.Cancel();
  EXPECT_TRUE(child.context().Done());
  EXPECT_TRUE(Is(child.context().Err(), ErrCanceled));
  EXPECT_EQ(child.context().Err().Message(), "context canceled");
  EXPECT_EQ(hook_calls, 1);
  // A hook added after the end runs at once.
  child.context().OnCancel([&] { ++hook_calls; });
  EXPECT_EQ(hook_calls, 2);
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  CancelScope parent = WithCancel(Context::Background());
  {
    CancelScope child = WithCancel(parent.context());
  }  // Released by its destructor.
  EXPECT_FALSE(parent.context().Done());
}

TEST(ContextTest, DeadlineEndsWaitsWithDeadlineExceeded) {
  CancelScope scope = WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  EXPECT_TRUE(scope.context().WaitFor(10s));
  // The 5s bound lies between the 30ms deadline and the 10s wait, so only a wake-up by the
  // deadline passes.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Is(scope.context().Err(), ErrDeadlineExceeded));
  EXPECT_EQ(scope.context().Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  CancelScope outer = WithTimeout(Context::Background(), 1h);
  // Asking for 2h under a parent with 1h left must yield the parent's deadline.
  CancelScope inner = WithTimeout(outer.context(), 2h);
  EXPECT_EQ(inner.context().Deadline(), outer.context().Deadline());
  // A deadline already past ends the context during creation, so Err is set without any wait.
  CancelScope past = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(Is(past.context().Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, CancelFromAnotherThreadWakesSleeper) {
  CancelScope scope = WithCancel(Context::Background());
  // Declared after scope, so it joins before scope is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    scope.Cancel();
  });
  EXPECT_TRUE(scope.context().WaitFor(10s));
}

TEST(ContextTest, RemoveOnCancelWaitsForARunningHook) {
  CancelScope scope = WithCancel(Context::Background());
  std::atomic<bool> in_hook{false}, hook_done{false};
  uint64_t id = scope.context().OnCancel([&] {
    in_hook = true;
    // Holds the hook open so that RemoveOnCancel is called while it runs.
    std::this_thread::sleep_for(50ms);
    hook_done = true;
  });
  std::jthread canceller([&] { scope.Cancel(); });
  while (!in_hook) std::this_thread::yield();
  // Must block until the hook returns; otherwise hook_done would still be false below, and a
  // caller could free state the hook uses.
  scope.context().RemoveOnCancel(id);
  EXPECT_TRUE(hook_done);
}

}  // namespace
}  // namespace platform
