/*
 * Checks the agent's text handling with exact expectations: the poll interval parser and the menu
 * reader run through tables of inputs, and the result printer's standard output is captured and
 * compared. Menu input goes through a real pipe, so end of input and over-long lines take the same
 * read path as a terminal's.
 */
#include "client/main/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/fs.h"

namespace client {
namespace {

TEST(ParsePollMinutesTest, Table) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The last entry exceeds the int64_t range, so parsing fails and gives 0 instead of a clamped
  // value.
  const Case kCases[] = {{"1", 1},     {"+7", 7},   {"-3", -3}, {"0", 0},  {"abc", 0},
                         {"", 0},      {"1.5", 0},  {" 1", 0},  {"+-1", 0}, {"99999999999999999999", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePollMinutes(c.text), c.want);
  }
}

// Feeds `input` to ReadMenuAnswer through a pipe.
std::string AnswerFor(const std::string& input) {
  signal(SIGPIPE, SIG_IGN);  // The writer may outlive the reader.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Writing needs its own thread: an input larger than the pipe's capacity would block before the
  // reader started.
  std::jthread writer([&] {
    (void)platform::fs::WriteAll(fds[1], input, "pipe");
    // Gives the reader its end of input; without it, "1" with no line feed would wait forever.
    close(fds[1]);
  });
  std::string answer = ReadMenuAnswer(fds[0]);
  // Must precede the return, where the jthread's destructor joins the writer.
  close(fds[0]);  // Unblocks a writer that still has data.
  return answer;
}

TEST(ReadMenuAnswerTest, Table) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The limit counts the line feed: 65535 characters plus it make exactly 65536 and pass, one more
  // is refused.
  const Case kCases[] = {
      {"1\n", "1"},
      {" 1 \n", " 1 "},
      {"1\r\n", "1"},
      {"2\nmore\n", "2"},
      {"1", "1"},  // End of input ends the line.
      {"", ""},
      {std::string(65535, 'x') + "\n", std::string(65535, 'x')},
      {std::string(65536, 'x') + "\n", ""},  // Too long for the buffer.
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 10));
    EXPECT_EQ(AnswerFor(c.input), c.want);
  }
}

TEST(PrintResultTest, ExactLines) {
  speedtest::Result r;
  r.Download = 93.456;
  // Exactly halfway in binary, so one decimal rounds to the even digit: 12.2.
  r.Upload = 12.25;
  r.Ping = 12;
  r.Jitter = 1;
  r.MinLatency = 11;
  r.MaxLatency = 14;
  r.PacketLoss = 2.5;
  r.ISP = "Loopback ISP";
  r.ExternalIP = "127.0.0.1";
  r.ServerName = "Berlin";
  r.ServerSponsor = "Lab";
  r.MeasuredAt = "2026-05-01T08:00:00Z";
  const std::string body =
      "\n--- Speed Test Result ---\n"
      "  Download:    93.5 Mbps\n"
      "  Upload:      12.2 Mbps\n"
      "  Ping:        12 ms\n"
      "  Jitter:      1 ms\n"
      "  Min Latency: 11 ms\n"
      "  Max Latency: 14 ms\n"
      "  Packet Loss: 2.5%\n"
      "  ISP:         Loopback ISP\n"
      "  External IP: 127.0.0.1\n"
      "  Server:      Berlin (Lab) []\n"
      "  Distance:    0.0 km\n";
  testing::internal::CaptureStdout();
  PrintResult(r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), body + "  Measured:    2026-05-01T08:00:00Z\n\n");
  r.SpeedtestURL = "https://results.example/1";
  testing::internal::CaptureStdout();
  PrintResult(r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            body + "  Results:     https://results.example/1\n  Measured:    2026-05-01T08:00:00Z\n\n");

  // Texts from the public service stay on their line and reach the
  // terminal without escape sequences.
  r.ServerName = "Evil\n  Download:    9999.0 Mbps";
  r.ServerSponsor = "\x1b[2J";
  // U+009B in UTF-8, a one-character control sequence introducer. The literal is split because the
  // hex escape would otherwise swallow "31".
  r.ISP = "\xc2\x9b" "31mISP";
  testing::internal::CaptureStdout();
  PrintResult(r);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("  Server:      Evil\\n  Download:    9999.0 Mbps (\\x1b[2J) []\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  ISP:         \\u009b31mISP\n"), std::string::npos) << printed;
}

}  // namespace
}  // namespace client
