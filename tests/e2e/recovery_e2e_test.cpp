// An agent that always comes back: the service's agent in a private mount
// namespace (its own /var/lib, so the host's state is never touched) meets
// a state directory that is not there yet.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/e2e.h"
#include "tests/support/minisign_tool.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    unshare_ = testsupport::FindProgram("unshare");
    if (unshare_.empty()) GTEST_SKIP() << "needs unshare";
    world_ = e2e::BuiltInWorld(1);
    if (!world_) GTEST_SKIP() << "built for services that are not on 127.0.0.1";
  }

  // Runs `script` in a shell of a private mount namespace whose /var/lib is
  // an empty tmpfs; the script ends by exec'ing what the test watches.
  std::unique_ptr<Child> StartInNamespace(const std::string& script) {
    const std::string setup = "mount -t tmpfs tmpfs /var/lib || exit 99\n";
    return std::make_unique<Child>(testsupport::ChildOptions{
        {unshare_, "--mount", "--propagation", "private", "/bin/sh", "-c", setup + script},
        testsupport::EnvironmentWith({}), "", false});
  }

  std::string unshare_;
  std::unique_ptr<testsupport::World> world_;
};

// The state directory is read-only at boot and writable 15 s later (here 3
// s): the agent says why once, waits, and polls as soon as it can.
TEST_F(RecoveryTest, ReadOnlyStateDirectoryAtBootIsWaitedFor) {
  auto agent = StartInNamespace("mount -o remount,ro /var/lib || exit 99\n"
                                "(sleep 3; mount -o remount,rw /var/lib) &\n"
                                "exec '" ZELVOAGENT_PATH "' run\n");
  ASSERT_TRUE(agent->WaitForStderr("[poll] config ok (version: ", 30s)) << agent->Stderr();
  const std::string err = agent->Stderr();
  EXPECT_EQ(e2e::Count(err, "[main] load state: create state dir: mkdir /var/lib/ZelvoSpeedtest: read-only file "
                            "system (trying again)\n"),
            1u)
      << err;
  EXPECT_NE(err.find("[main] state loaded\n"), std::string::npos) << err;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Stderr();
}

}  // namespace
