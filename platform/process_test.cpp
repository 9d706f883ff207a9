#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace platform::process {
namespace {

using namespace std::chrono_literals;

Command Shell(const std::string& script) { return {.file = "/bin/sh", .args = {"-c", script}}; }

TEST(ProcessTest, EndingsReadAsTheyHappened) {
  struct Case {
    std::string script;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"exit 0", ""},
           {"exit 3", "exit status 3"},
           {"kill -SEGV $$", "signal: segmentation fault"},
           // Standard input is empty, not this process's.
           {"read line && exit 9 || exit 0", ""},
       }) {
    Error err = process::Run(Shell(c.script));
    EXPECT_EQ(err.Message(), c.want) << c.script;
    EXPECT_FALSE(Is(err, ErrNotRun)) << c.script;
  }
  Error missing = process::Run({.file = "/nonexistent/program"});
  EXPECT_EQ(missing.Message(), "fork/exec /nonexistent/program: no such file or directory");
  EXPECT_TRUE(Is(missing, ErrNotRun));
}

TEST(ProcessTest, OutputAndEnvironmentAreTheCommandsOwn) {
  std::string output;
  Command command = Shell("echo \"[$A][$HOME]\"; echo second >&2");
  command.env = std::vector<std::string>{"A=1"};
  command.output = &output;
  ASSERT_FALSE(process::Run(command));
  EXPECT_EQ(output, "[1][]\n");

  // Beyond 64 KiB the output is dropped while the program still runs to its end.
  output.clear();
  ASSERT_FALSE(process::Run({.file = "/bin/sh", .args = {"-c", "head -c 1000000 /dev/zero; exit 4"}, .output = &output})
                   .Message()
                   .empty());
  EXPECT_EQ(output.size(), 64u * 1024);
}

// The whole process group goes at the limit, a child the program started
// in the background included, and nothing waits for the pipe it holds.
TEST(ProcessTest, LimitKillsTheWholeGroup) {
  testsupport::TempDir dir;
  const std::string marker = dir.Join("late");
  std::string output;
  Command command = Shell("echo started; (sleep 1; touch " + marker + ") & sleep 30");
  command.output = &output;
  command.limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(process::Run(command).Message(), "did not end within 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(output, "started\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Within its limit a program's ending is reported as usual.
  command = Shell("echo done; exit 2");
  command.output = &output;
  command.limit = 10s;
  output.clear();
  EXPECT_EQ(process::Run(command).Message(), "exit status 2");
  EXPECT_EQ(output, "done\n");
}

// A descriptor this process opened without close-on-exec (as a library
// may) does not reach the program, which starts in the root directory.
// The shell looks for each leaked number itself: a listing by a child
// would race the shell's own pipe descriptors.
TEST(ProcessTest, ProgramsGetNoDescriptorAndStartInTheRoot) {
  int leaked[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, leaked), 0);
  const int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  const std::string numbers = std::to_string(leaked[0]) + " " + std::to_string(leaked[1]) + " " + std::to_string(file);
  const std::string find_leaks = "for n in " + numbers + "; do if [ -e /proc/$$/fd/$n ]; then echo \"leaked $n\"";
  std::string output;
  Command command = Shell(find_leaks + "; fi; done; pwd");
  command.output = &output;
  ASSERT_FALSE(process::Run(command));
  EXPECT_EQ(output, "/\n");

  // The same for one started detached; what it finds goes to a file.
  testsupport::TempDir dir;
  const std::string tmp = dir.Join("fds.tmp");
  ASSERT_FALSE(process::StartDetached(
      Shell(find_leaks + " >> " + tmp + "; fi; done; pwd >> " + tmp + "; mv " + tmp + " " + dir.Join("fds"))));
  for (int i = 0; i < 500 && !std::filesystem::exists(dir.Join("fds")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testsupport::ReadFileOrDie(dir.Join("fds")), "/\n");
  close(leaked[0]);
  close(leaked[1]);
  close(file);
}

}  // namespace
}  // namespace platform::process
