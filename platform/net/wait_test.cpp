/*
 * Drives CancellableWait through each way a wait can end: readiness, its own deadline, the
 * context's deadline and a cancellation. The cases share one socket pair and run in order.
 */
#include "platform/net/wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace platform::net {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets, closed at the end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  // A failed socketpair leaves these at -1, so the destructor closes no real descriptor.
  int fds[2] = {-1, -1};
};

TEST(CancellableWaitTest, ReadinessDeadlinesAndCancellation) {
  SocketPair pair;
  {
    SCOPED_TRACE("writable at once");
    CancellableWait wait(Context::Background());
    // An Error that converts to false means the descriptor became ready.
    EXPECT_FALSE(wait.Wait(pair.fds[0], POLLOUT, std::nullopt));
  }
  {
    SCOPED_TRACE("its own deadline");
    CancellableWait wait(Context::Background());
    EXPECT_TRUE(Is(wait.Wait(pair.fds[0], POLLIN, Clock::now() + 20ms), ErrIOTimeout));
  }
  {
    SCOPED_TRACE("the context's deadline");
    CancelScope scope = WithTimeout(Context::Background(), 20ms);
    CancellableWait wait(scope.context());
    // The same instant serves as wait deadline and context deadline; Wait checks the context's
    // first, so ErrIOTimeout is not returned.
    EXPECT_TRUE(Is(wait.Wait(pair.fds[0], POLLIN, scope.context().Deadline()), ErrDeadlineExceeded));
  }
  {
    SCOPED_TRACE("cancelled from another thread while waiting without a deadline");
    CancelScope scope = WithCancel(Context::Background());
    CancellableWait wait(scope.context());
    // Joined at the end of this block, before the wait and scope it outlives in declaration order
    // are destroyed.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(50ms);
      scope.Cancel();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(Is(wait.Wait(pair.fds[0], POLLIN, std::nullopt), ErrCanceled));
    EXPECT_LT(Clock::now() - start, 5s);
  }
  {
    SCOPED_TRACE("readable once the peer writes");
    CancellableWait wait(Context::Background());
    // Must stay the last case: the byte is never read, so POLLIN would be ready at once in any
    // case after it.
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    EXPECT_FALSE(wait.Wait(pair.fds[0], POLLIN, Clock::now() + 5s));
  }
}

}  // namespace
}  // namespace platform::net
