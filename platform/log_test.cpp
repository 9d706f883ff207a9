#include "platform/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace platform::log {
namespace {

TEST(LogTest, LineHasDateTimeHeaderAndOneLineFeed) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  Printf("[main] poll interval: {}", "1m0s");
  Print("ends with newline\n");
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], header)) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "[main] poll interval: 1m0s\n");
  EXPECT_EQ(lines[1].substr(20), "ends with newline\n");
}

}  // namespace
}  // namespace platform::log
