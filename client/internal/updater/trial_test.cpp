#include "client/internal/updater/trial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "platform/log.h"
#include "tests/support/temp_dir.h"

namespace client::updater {
namespace {

using testsupport::ReadFileOrDie;
using testsupport::WriteFileOrDie;
namespace stdfs = std::filesystem;

class TrialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(executable_, "old build");
    chmod(executable_.c_str(), 0755);
    platform::log::SetFlags(0);
    platform::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_ += line;
    });
  }
  void TearDown() override { platform::log::SetSinkForTesting(nullptr); }

  // The update's swap: the old build kept, the new one in its place.
  void SwapIn() {
    ASSERT_FALSE(BeginTrial(state_.path(), executable_));
    WriteFileOrDie(executable_, "new build");
  }

  std::string Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  testsupport::TempDir bin_, state_;
  std::string executable_ = bin_.Join("zelvoagent");
  std::mutex mu_;
  std::string logs_;
};

TEST_F(TrialTest, ABuildThatNeverGetsGoingGivesWayAtItsFourthStart) {
  SwapIn();
  for (int start = 1; start <= kTrialStarts; ++start) {
    EXPECT_FALSE(NoteStart(state_.path(), executable_)) << start;
    EXPECT_EQ(ReadFileOrDie(state_.Join("update-trial")), std::to_string(start) + "\n" + executable_ + "\n");
  }
  EXPECT_EQ(ReadFileOrDie(executable_), "new build");
  EXPECT_EQ(Logs(), "");

  EXPECT_TRUE(NoteStart(state_.path(), executable_));
  EXPECT_EQ(ReadFileOrDie(executable_), "old build");
  struct stat st;
  ASSERT_EQ(stat(executable_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(stdfs::is_empty(state_.path()));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(bin_.path()), stdfs::directory_iterator()), 1);
  EXPECT_EQ(Logs(),
            "[updater] the new build did not reach its first configuration poll in 3 starts: previous build "
            "restored\n");
  // The restored build starts as any other.
  EXPECT_FALSE(NoteStart(state_.path(), executable_));
}

TEST_F(TrialTest, ABuildThatGotGoingEndsItsTrial) {
  SwapIn();
  EXPECT_FALSE(NoteStart(state_.path(), executable_));
  EndTrial(state_.path());
  EXPECT_TRUE(stdfs::is_empty(state_.path()));
  for (int start = 0; start < 5; ++start) EXPECT_FALSE(NoteStart(state_.path(), executable_));
  EXPECT_EQ(ReadFileOrDie(executable_), "new build");
}

TEST_F(TrialTest, RecordsThatDoNotFitAreLeftOrEnded) {
  // Another copy of the agent's trial: not counted, not ended.
  SwapIn();
  const std::string other = "3\n/elsewhere/zelvoagent\n";
  WriteFileOrDie(state_.Join("update-trial"), other);
  EXPECT_FALSE(NoteStart(state_.path(), executable_));
  EXPECT_EQ(ReadFileOrDie(state_.Join("update-trial")), other);
  EXPECT_EQ(ReadFileOrDie(executable_), "new build");

  const std::vector<std::string> kDamaged = {"", "x\n" + executable_ + "\n", "-1\n" + executable_ + "\n", "3\n",
                                             "2\n" + executable_};
  for (const std::string& damaged : kDamaged) {
    SCOPED_TRACE(damaged);
    SwapIn();
    WriteFileOrDie(state_.Join("update-trial"), damaged);
    EXPECT_FALSE(NoteStart(state_.path(), executable_));
    EXPECT_TRUE(stdfs::is_empty(state_.path()));
    EXPECT_EQ(ReadFileOrDie(executable_), "new build");
  }
  EXPECT_NE(Logs().find("[updater] update trial: damaged record " + state_.Join("update-trial") + ": trial ended\n"),
            std::string::npos);

  // The kept build gone: nothing to restore, the trial ends.
  SwapIn();
  stdfs::remove(state_.Join("previous-build"));
  WriteFileOrDie(state_.Join("update-trial"), "3\n" + executable_ + "\n");
  EXPECT_FALSE(NoteStart(state_.path(), executable_));
  EXPECT_EQ(ReadFileOrDie(executable_), "new build");
  EXPECT_TRUE(stdfs::is_empty(state_.path()));
}

}  // namespace
}  // namespace client::updater
