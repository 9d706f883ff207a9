#include "platform/log.h"

#include <gtest/gtest.h>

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
  // "2026/12/15 03:04:05 "
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GE(lines[0].size(), shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = lines[0][i] >= '0' && lines[0][i] <= '9';
    EXPECT_TRUE(shape[i] == 'd' ? digit : lines[0][i] == shape[i]) << lines[0];
  }
  EXPECT_EQ(lines[0].substr(20), "[main] poll interval: 1m0s\n");
  EXPECT_EQ(lines[1].substr(20), "ends with newline\n");
}

TEST(LogTest, RedactsSecretsEverywhereInALine) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  AddRedaction("short");  // Too short to be a key: ignored.
  AddRedaction("K3y0123456789abcdefK3y0123456789abcdef");
  // Applied after the key, to a line that then holds its own replacement
  // ("[redacted]" contains it): each occurrence is replaced once, and the
  // search goes on behind the replacement instead of finding it again.
  AddRedaction("redacted");
  Print("[poll] backend unreachable: HTTP 401: bad key K3y0123456789abcdefK3y0123456789abcdef"
        "K3y0123456789abcdefK3y0123456789abcdef, short");
  Print("nothing secret");
  Print("a redacted redacted word");
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[poll] backend unreachable: HTTP 401: bad key [[redacted]][[redacted]], short\n");
  EXPECT_EQ(lines[1], "nothing secret\n");
  EXPECT_EQ(lines[2], "a [redacted] [redacted] word\n");
}

TEST(LogTest, PeerTextCannotForgeALineOrDriveTheTerminal) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  Printf("[speedtest] done: server={}", "Evil\n2026/01/01 00:00:00 [main] stopped\x1b]0;owned\x07\xc2\x9b" "2J");
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[speedtest] done: server=Evil\\n2026/01/01 00:00:00 [main] stopped\\x1b]0;owned\\x07\\u009b2J\n");
}

}  // namespace
}  // namespace platform::log
