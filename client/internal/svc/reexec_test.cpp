// Reexec runs this very test program again in place; the new image finds
// the marker variable, records its arguments, pid and signal mask, and
// leaves.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/internal/svc/svc.h"
#include "platform/fs.h"
#include "platform/signal_context.h"
#include "tests/support/temp_dir.h"

namespace client::svc {
namespace {

constexpr int kLeakedFd = 50;

TEST(ReexecTest, StartsTheSameProgramWithTheSameArguments) {
  auto own = platform::fs::ReadFile("/proc/self/cmdline");
  ASSERT_TRUE(own.ok());
  if (const char* marker = std::getenv("ZELVO_REEXEC_MARKER")) {
    sigset_t blocked;
    pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    std::string facts = std::to_string(getpid()) + (sigismember(&blocked, SIGTERM) ? " blocked" : " free");
    facts += fcntl(kLeakedFd, F_GETFD) < 0 ? " closed" : " inherited";
    (void)platform::fs::WriteFileAtomic(std::string(marker) + ".facts", facts, 0600);
    (void)platform::fs::WriteFileAtomic(marker, *own, 0600);
    std::_Exit(0);
  }
  testsupport::TempDir dir;
  std::string marker = dir.Join("marker");
  pid_t child = fork();
  if (child == 0) {
    setenv("ZELVO_REEXEC_MARKER", marker.c_str(), 1);
    platform::BlockAllSignals();  // As the agent's threads run.
    // A descriptor opened without close-on-exec, as a library may.
    dup2(open("/dev/null", O_RDONLY), kLeakedFd);
    platform::Error err = Reexec();
    std::_Exit(err ? 2 : 3);  // On success the new image ends with 0.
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
  // The new build runs in this very process (its terminal and process group
  // stay), with the stop signals deliverable and none of the old image's
  // descriptors.
  EXPECT_EQ(testsupport::ReadFileOrDie(marker + ".facts"), std::to_string(child) + " free closed");
}

}  // namespace
}  // namespace client::svc
