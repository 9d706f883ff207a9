#include "client/main/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace client {
namespace {

TEST(ParsePollMinutesTest, Table) {
  struct Case {
    const char* text;
    int64_t want;
  };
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
  std::jthread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  std::string answer = ReadMenuAnswer(fds[0]);
  close(fds[0]);  // Unblocks a writer that still has data.
  return answer;
}

TEST(ReadMenuAnswerTest, Table) {
  struct Case {
    std::string input;
    std::string want;
  };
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

}  // namespace
}  // namespace client
