/*
 * Exercises the file helpers against a real file system, with each test that touches the disk
 * working in a temporary directory of its own. Most checks look at what is left on disk as well as
 * at the returned error: content, permission bits and the number of directory entries, which
 * exposes a forgotten temporary file. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE around a call means that it succeeded.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace platform::fs {
namespace {

using testsupport::TempDir;

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file's 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts names starting with a dot too, so hidden temporary files show up, but does not descend
// into subdirectories.
size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(FsTest, ReadFileErrorsNameTheOperation) {
  TempDir dir;
  auto missing = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().Errno(), ENOENT);
  EXPECT_EQ(missing.err().Message(), "open " + dir.Join("nope") + ": no such file or directory");
  // A directory can be opened for reading and fails only at the read, so the message names the
  // other operation.
  auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.err().Message(), "read " + dir.path() + ": is a directory");
}

TEST(FsTest, MkdirAllCreatesParentsWithModeAndAcceptsExisting) {
  TempDir dir;
  std::string deep = dir.Join("a/b/c");
  ASSERT_FALSE(MkdirAll(deep, 0700));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_FALSE(MkdirAll(deep, 0700));
  testsupport::WriteFileOrDie(dir.Join("file"), "x");
  // The error names the parent that blocked the way, not the full path asked for.
  Error err = MkdirAll(dir.Join("file/sub"), 0700);
  EXPECT_EQ(err.Message(), "mkdir " + dir.Join("file") + ": not a directory");
}

TEST(FsTest, WriteFileAtomicReplacesWholeAndKeepsExistingMode) {
  TempDir dir;
  std::string path = dir.Join("config.json");
  ASSERT_FALSE(WriteFileAtomic(path, "first", 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  // Differs from the 0600 passed below, so the check can tell a kept mode from a newly applied
  // one.
  chmod(path.c_str(), 0640);
  ASSERT_FALSE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(testsupport::ReadFileOrDie(path), "second");
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);  // No temporary file left behind.
}

TEST(FsTest, WriteFileAtomicFailureLeavesTargetAndNoTemp) {
  TempDir dir;
  std::string path = dir.Join("config.json");
  ASSERT_FALSE(WriteFileAtomic(path, "kept", 0600));
  std::filesystem::create_directory(dir.Join("config.json.d"));
  // Renaming a file over a non-empty directory fails.
  std::string blocked = dir.Join("config.json.d");
  testsupport::WriteFileOrDie(blocked + "/x", "");
  EXPECT_TRUE(WriteFileAtomic(blocked, "new", 0600));
  EXPECT_EQ(testsupport::ReadFileOrDie(path), "kept");
  // The file and the blocked directory; a leftover temporary file would make three.
  EXPECT_EQ(EntriesIn(dir.path()), 2u);
}

// Also where hard links are refused (vfat answers EPERM): the exclusive
// create in place still has exactly one winner.
TEST(FsTest, CreateFileExclusiveHasExactlyOneWinner) {
  for (int link_failure : {0, EPERM, EOPNOTSUPP}) {
    SCOPED_TRACE(link_failure);
    SetLinkFailureForTesting(link_failure);
    TempDir dir;
    std::string path = dir.Join("device-id");
    std::vector<std::jthread> threads;
    std::atomic<int> winners{0}, exists{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        Error err = CreateFileExclusive(path, "id-" + std::to_string(i), 0600);
        if (!err) ++winners;
        if (err.Errno() == EEXIST) ++exists;
      });
    }
    // Destroying a jthread joins it, so both counters are final before they are read.
    threads.clear();
    EXPECT_EQ(winners, 1);
    // With one winner this accounts for all 8 threads, so no loser got a different error.
    EXPECT_EQ(exists, 7);
    // Which thread wins varies, so only the prefix common to all ids is checked.
    EXPECT_EQ(testsupport::ReadFileOrDie(path).substr(0, 3), "id-");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(EntriesIn(dir.path()), 1u);
  }
  // Any other link failure is the create's failure.
  SetLinkFailureForTesting(EIO);
  TempDir dir;
  EXPECT_EQ(CreateFileExclusive(dir.Join("device-id"), "id", 0600).Errno(), EIO);
  EXPECT_EQ(EntriesIn(dir.path()), 0u);
  // The setting outlasts this test's objects and would otherwise reach later tests.
  SetLinkFailureForTesting(0);
}

TEST(FsTest, SweepRemovesOnlyStaleTemporaryFilesOfThatName) {
  TempDir dir;
  auto make = [&](const std::string& name, bool stale) {
    testsupport::WriteFileOrDie(dir.Join(name), "x");
    if (!stale) return;
    // An hour is well past the 60 second limit passed to the sweep.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(dir.Join(name), old);
  };
  // Old enough to sweep, but it is the target itself and must stay.
  make("config.json", true);
  make(".config.json.tmp-0badf00d", true);
  make(".config.json.tmp-12345678", false);  // A write going on now.
  make(".device-id.tmp-0badf00d", true);     // Another file's.
  make("notes.tmp-0badf00d", true);
  SweepTemporaryFiles(dir.Join("config.json"), std::chrono::seconds(60));
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"config.json", ".config.json.tmp-12345678", ".device-id.tmp-0badf00d",
                                         "notes.tmp-0badf00d"}));
}

TEST(FsTest, CleanAndJoin) {
  // The empty and "." parts vanish, ".." cancels "y", and the trailing slash goes.
  EXPECT_EQ(CleanPath("/data//x/./y/../z/"), "/data/x/z");
  // The last ".." cancels "a"; the leading one has nothing before it to cancel and stays.
  EXPECT_EQ(CleanPath("../a/.."), "..");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(JoinPath({"/data/", "ZelvoSpeedtest"}), "/data/ZelvoSpeedtest");
  EXPECT_EQ(JoinPath({"/home/u", ".local", "share", "ZelvoSpeedtest"}), "/home/u/.local/share/ZelvoSpeedtest");
}

}  // namespace
}  // namespace platform::fs
