#include "client/internal/updater/trial.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "platform/log.h"
#include "tests/support/temp_dir.h"

namespace client::updater {
namespace {

using namespace std::chrono_literals;
using platform::Error;
using testsupport::ReadFileOrDie;
using testsupport::WriteFileOrDie;
namespace stdfs = std::filesystem;

Error Runs(const std::string&) { return {}; }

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
  Trial SwapIn(platform::Duration deadline_after = 5min) {
    WriteFileOrDie(executable_, "old build");
    auto trial = BeginTrial(state_.path(), executable_, deadline_after);
    EXPECT_TRUE(trial.ok()) << trial.err().Message();
    WriteFileOrDie(executable_, "new build");
    return trial.ok() ? *trial : Trial{};
  }

  StartVerdict Start(const std::function<Error(const std::string&)>& check = Runs) {
    return NoteStart(state_.path(), executable_, check);
  }

  std::string Logs() {
    std::lock_guard lock(mu_);
    return std::exchange(logs_, "");
  }

  long FilesIn(const std::string& dir) {
    return std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator());
  }

  testsupport::TempDir bin_, state_;
  std::string executable_ = bin_.Join("zelvoagent");
  std::mutex mu_;
  std::string logs_;
};

TEST_F(TrialTest, ABuildThatNeverGetsGoingGivesWayAtItsFourthStart) {
  const Trial begun = SwapIn();
  EXPECT_EQ(begun.starts, 0);
  EXPECT_EQ(stdfs::file_size(state_.Join("update-trial")), 4096u);
  for (int start = 1; start <= kTrialStarts; ++start) {
    Trial trial;
    EXPECT_EQ(NoteStart(state_.path(), executable_, Runs, &trial), StartVerdict::kOnTrial) << start;
    EXPECT_EQ(trial.starts, start);
    EXPECT_EQ(trial.id, begun.id);
    EXPECT_EQ(ReadTrial(state_.path())->starts, start);
  }
  EXPECT_EQ(ReadFileOrDie(executable_), "new build");
  EXPECT_EQ(Logs(), "");

  EXPECT_EQ(Start(), StartVerdict::kRestored);
  EXPECT_EQ(ReadFileOrDie(executable_), "old build");
  struct stat st;
  ASSERT_EQ(stat(executable_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(FilesIn(state_.path()), 0);
  EXPECT_EQ(FilesIn(bin_.path()), 1);
  EXPECT_EQ(Logs(), "[updater] the new build did not get going in 3 starts: previous build restored\n");
  // The restored build starts as any other.
  EXPECT_EQ(Start(), StartVerdict::kNoTrial);
}

// The kept build passes the same check as an update's before it is put
// back; a damaged copy leaves the running build and ends the trial.
TEST_F(TrialTest, ADamagedKeptBuildIsNotRestored) {
  SwapIn();
  for (int start = 1; start <= kTrialStarts; ++start) Start();
  auto damaged = [](const std::string& path) { return Error::New("new build: version: exit status 1 (" + path + ")"); };
  EXPECT_EQ(Start(damaged), StartVerdict::kNoTrial);
  EXPECT_EQ(ReadFileOrDie(executable_), "new build");
  EXPECT_EQ(FilesIn(state_.path()), 0);
  EXPECT_EQ(FilesIn(bin_.path()), 1);
  const std::string logs = Logs();
  EXPECT_TRUE(logs.starts_with("[updater] the new build did not get going in 3 starts, but the previous build cannot "
                               "be restored: new build: version: exit status 1 (" +
                               bin_.Join(".zelvoagent.tmp-")))
      << logs;
  EXPECT_TRUE(logs.ends_with("): the new build stays\n")) << logs;
}

TEST_F(TrialTest, RecordsThatDoNotFitAreLeftOrEnded) {
  // Another copy of the agent's trial: not counted, not ended.
  SwapIn();
  WriteFileOrDie(bin_.Join("other"), "another copy");
  auto other = BeginTrial(state_.path(), bin_.Join("other"), 5min);
  ASSERT_TRUE(other.ok());
  const std::string record = ReadFileOrDie(state_.Join("update-trial"));
  EXPECT_EQ(Start(), StartVerdict::kNoTrial);
  EXPECT_EQ(ReadFileOrDie(state_.Join("update-trial")), record);

  for (const std::string& damaged : {std::string(), std::string("3\n" + executable_ + "\n"), std::string(4096, 'x'),
                                     record.substr(0, 100)}) {
    SCOPED_TRACE(damaged.substr(0, 20));
    SwapIn();
    WriteFileOrDie(state_.Join("update-trial"), damaged);
    EXPECT_EQ(Start(), StartVerdict::kNoTrial);
    EXPECT_EQ(FilesIn(state_.path()), 0);
    EXPECT_EQ(ReadFileOrDie(executable_), "new build");
  }
  EXPECT_NE(Logs().find("[updater] update trial: damaged record " + state_.Join("update-trial") + ": trial ended\n"),
            std::string::npos);
}

// A count cut short spoils one slot: the other still holds the count
// before it, so the trial goes on from there.
TEST_F(TrialTest, ATornCountFallsBackToTheOneBefore) {
  SwapIn();
  EXPECT_EQ(Start(), StartVerdict::kOnTrial);
  EXPECT_EQ(Start(), StartVerdict::kOnTrial);  // starts 2, in the second slot
  {
    std::fstream record(state_.Join("update-trial"), std::ios::in | std::ios::out | std::ios::binary);
    record.seekp(2048 + 20);
    record.write("garbage", 7);
  }
  EXPECT_EQ(ReadTrial(state_.path())->starts, 1);
  Trial trial;
  EXPECT_EQ(NoteStart(state_.path(), executable_, Runs, &trial), StartVerdict::kOnTrial);
  EXPECT_EQ(trial.starts, 2);
}

// A start that cannot be counted counts as a failed one: a build that
// crashes at every start would otherwise never give way. (The record is
// written only in place, never through a link.)
TEST_F(TrialTest, AStartThatCannotBeCountedRestores) {
  SwapIn();
  stdfs::rename(state_.Join("update-trial"), state_.Join("record"));
  stdfs::create_symlink(state_.Join("record"), state_.Join("update-trial"));
  EXPECT_EQ(Start(), StartVerdict::kRestored);
  EXPECT_EQ(ReadFileOrDie(executable_), "old build");
  const std::string logs = Logs();
  EXPECT_TRUE(logs.starts_with("[updater] this start of the new build cannot be counted (open " +
                               state_.Join("update-trial")))
      << logs;
  EXPECT_TRUE(logs.ends_with("): previous build restored\n")) << logs;

  // A record that could not be removed either (a read-only state
  // directory): the restored build does not restore itself again.
  WriteFileOrDie(state_.Join("previous-build"), "old build");
  stdfs::create_symlink(state_.Join("record"), state_.Join("update-trial"));
  EXPECT_EQ(Start(), StartVerdict::kNoTrial);
  EXPECT_EQ(ReadFileOrDie(executable_), "old build");
  EXPECT_NE(Logs().find(": the previous build is in place already\n"), std::string::npos);
}

// On a full disk a start is counted all the same: the record's blocks were
// taken when the trial began. Root makes the disk in a mount namespace.
TEST_F(TrialTest, StartsAreCountedOnAFullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  pid_t pid = fork();
  if (pid == 0) {
    const char* d = state_.path().c_str();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", d, "tmpfs", 0, "size=64k") != 0) {
      _exit(2);
    }
    SwapIn();
    // Fill what is left.
    std::ofstream filler(state_.Join("filler"), std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
    if (platform::fs::WriteFileAtomic(state_.Join("probe"), "x", 0600).Errno() != ENOSPC) _exit(3);
    for (int start = 1; start <= kTrialStarts; ++start) {
      if (Start() != StartVerdict::kOnTrial || ReadTrial(state_.path())->starts != start) _exit(4);
    }
    if (Start() != StartVerdict::kRestored || ReadFileOrDie(executable_) != "old build") _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TrialTest, TheWatchEndsTheTrialOnEvidence) {
  struct Case {
    const char* name;
    std::function<void(TrialWatch&)> events;
    bool ended;
  };
  const Case kCases[] = {
      {"a run ended after an answered poll", [](TrialWatch& w) { w.PollApplied(); w.RunEnded(); }, true},
      {"a run ended before any answered poll", [](TrialWatch& w) { w.RunEnded(); }, false},
      {"an answered poll, then the settling time", [](TrialWatch& w) { w.PollApplied(); std::this_thread::sleep_for(400ms); }, true},
      {"an answered poll only", [](TrialWatch& w) { w.PollApplied(); }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Trial trial = SwapIn();
    {
      TrialWatch watch(state_.path(), trial.id, 200ms);
      c.events(watch);
      EXPECT_EQ(ReadTrial(state_.path()).has_value(), !c.ended);
    }
    EndTrial(state_.path());
  }
  EXPECT_NE(Logs().find("[updater] the new build works (a scheduled run ended after an answered poll): update trial "
                        "ended\n"),
            std::string::npos);
}

TEST_F(TrialTest, TheGuardRestoresAHungBuildAtTheDeadline) {
  int restarts = 0;
  auto restart = [&] {
    ++restarts;
    return Error();
  };
  // The trial ends before the deadline: the guard leaves at once.
  Trial trial = SwapIn(1h);
  EndTrial(state_.path());
  EXPECT_EQ(RunGuard(state_.path(), trial.id, Runs, restart), 0);
  EXPECT_EQ(ReadFileOrDie(executable_), "new build");

  // Still open at the deadline: the kept build comes back, the service
  // restarts on it.
  trial = SwapIn(1s);
  EXPECT_EQ(RunGuard(state_.path(), trial.id, Runs, restart), 0);
  EXPECT_EQ(ReadFileOrDie(executable_), "old build");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(FilesIn(state_.path()), 0);
  EXPECT_EQ(Logs(),
            "[updater] the new build did not end its trial by its deadline: restoring the previous build\n"
            "[updater] previous build restored and the service restarted\n");

  // A damaged kept build: the running one stays.
  trial = SwapIn(0s);
  EXPECT_EQ(RunGuard(state_.path(), trial.id, [](const std::string&) { return Error::New("not ELF"); }, restart), 1);
  EXPECT_EQ(ReadFileOrDie(executable_), "new build");
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace client::updater
