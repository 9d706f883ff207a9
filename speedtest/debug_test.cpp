/*
 * Captures standard output around Debugf, before and after creating a client with Debug set.
 */
#include "speedtest/debug.h"

#include <gtest/gtest.h>

#include <string>

#include "speedtest/speedtest.h"

namespace speedtest {
namespace {

// The client's Debug setting switches the lines on.
TEST(DebugTest, LinesOnlyWhenSwitchedOn) {
  // The hidden case must come first: nothing turns the flag off again.
  testing::internal::CaptureStdout();
  Debugf("hidden {}\n", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  New({WithUserConfig(UserConfig{.Debug = true})});
  testing::internal::CaptureStdout();
  Debugf("shown {}\n", 2);
  std::string out = testing::internal::GetCapturedStdout();
  // Stops here on short output, where size() - 9 would wrap.
  ASSERT_GE(out.size(), 25u);
  EXPECT_EQ(out.substr(0, 5), "[DBG]");
  EXPECT_EQ(out.substr(out.size() - 9), " shown 2\n");
}

}  // namespace
}  // namespace speedtest
