#include "platform/signal_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  SignalContext signals(Context::Background());
  EXPECT_FALSE(signals.context().Done());
  kill(getpid(), SIGTERM);
  EXPECT_TRUE(signals.context().WaitFor(5s));
  kill(getpid(), SIGINT);  // Would end the process if it were not absorbed.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Is(signals.context().Err(), ErrCanceled));
}

}  // namespace
}  // namespace platform
