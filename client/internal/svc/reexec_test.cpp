// Reexec starts this very test program again; the new copy finds the marker
// variable, records its arguments and leaves.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/internal/svc/svc.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace client::svc {
namespace {

TEST(ReexecTest, StartsTheSameProgramWithTheSameArguments) {
  auto own = platform::fs::ReadFile("/proc/self/cmdline");
  ASSERT_TRUE(own.ok());
  if (const char* marker = std::getenv("ZELVO_REEXEC_MARKER")) {
    (void)platform::fs::WriteFileAtomic(marker, *own, 0600);
    std::_Exit(0);
  }
  testsupport::TempDir dir;
  std::string marker = dir.Join("marker");
  pid_t child = fork();
  if (child == 0) {
    setenv("ZELVO_REEXEC_MARKER", marker.c_str(), 1);
    platform::Error err = Reexec();
    std::_Exit(err ? 2 : 3);  // Reexec ends the process with 0 on success.
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  // The same arguments after the program name, which is the resolved path.
  auto args = [](const std::string& cmdline) { return cmdline.substr(cmdline.find('\0')); };
  std::string copy = testsupport::ReadFileOrDie(marker);
  EXPECT_EQ(args(copy), args(*own));
  EXPECT_TRUE(std::filesystem::equivalent(copy.substr(0, copy.find('\0')), "/proc/self/exe"));
}

}  // namespace
}  // namespace client::svc
