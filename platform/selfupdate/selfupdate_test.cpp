/*
 * Runs Apply and CheckSameMachine on real files in temporary directories. The fixture puts an "old
 * build" at the target; each test of Apply then varies one condition and checks the error text,
 * the target's contents and usually the full directory listing, so a stray file fails it too.
 * Failures come from the hooks in Options, from the body reader, or from a directory made
 * unwritable by its mode or by a mount.
 */
#include "platform/selfupdate/selfupdate.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/support/temp_dir.h"

namespace platform::selfupdate {
namespace {

using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFileOrDie;
namespace stdfs = std::filesystem;

BodyReader Body(std::string data) {
  return [data] { return Result<std::string>(data); };
}

Error Accept(std::string_view) { return {}; }

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755
// becomes 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the mode a new file ends up with: 0755 less 022 is 0755, while an inherited umask of
    // 077 would give 0700 and fail the mode check.
    umask(022);
    WriteFileOrDie(target_, "old build");
    // Differs from 0755 on purpose, so the mode check can tell a new file's own mode from one
    // copied off the old target.
    chmod(target_.c_str(), 0700);
  }

  // The names in the directory.
  std::set<std::string> Entries() const {
    // A set, because directory_iterator gives entries in no particular order.
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) names.insert(entry.path().filename());
    return names;
  }

  // Must stay above target_, whose initializer calls it: members are initialized in the order they
  // are declared.
  TempDir dir_;
  std::string target_ = dir_.Join("agent");
  const std::set<std::string> only_target_{"agent"};
};

// The new file gets a name of its own: a link planted at the fixed names of
// earlier versions is not followed, and files those left are removed.
TEST_F(SelfUpdateTest, ReplacesTheTargetWithOneRename) {
  // A directory of its own keeps the victim out of Entries().
  TempDir elsewhere;
  WriteFileOrDie(elsewhere.Join("victim"), "victim");
  stdfs::create_symlink(elsewhere.Join("victim"), dir_.Join(".agent.new"));
  WriteFileOrDie(dir_.Join(".agent.old"), "stale from an earlier attempt");
  // Comparing the message with "" rather than testing the error makes a failure print its reason.
  ASSERT_EQ(Apply(Body("new build"), {.verify = Accept, .target_path = target_}).Message(), "");
  EXPECT_EQ(ReadFileOrDie(target_), "new build");
  EXPECT_EQ(ModeOf(target_), 0755u);
  EXPECT_EQ(ReadFileOrDie(elsewhere.Join("victim")), "victim");
  EXPECT_EQ(Entries(), only_target_);
}

// Renaming onto the link's own path would put a regular file in its place; Apply resolves the link
// first, so the rename lands on "agent".
TEST_F(SelfUpdateTest, FollowsASymbolicLinkAndKeepsIt) {
  std::string link = dir_.Join("link");
  stdfs::create_symlink(target_, link);
  ASSERT_EQ(Apply(Body("new build"), {.verify = Accept, .target_path = link}).Message(), "");
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(ReadFileOrDie(target_), "new build");
  EXPECT_EQ(Entries(), (std::set<std::string>{"agent", "link"}));
}

TEST_F(SelfUpdateTest, RefusalsBeforeWritingLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    BodyReader body;
    std::function<Error(std::string_view)> verify;
    std::string want;
  };
  // The second case pairs a failing body with Accept, so its error can only come from the reader.
  // In the last, nullptr makes an empty std::function, which Apply refuses before it calls the
  // body.
  const Case kCases[] = {
      {"verification fails", Body("tampered"), [](std::string_view) { return Error::New("bad signature"); },
       "bad signature"},
      {"body cannot be read", [] { return Result<std::string>(Error::New("read body: cut short")); }, Accept,
       "read body: cut short"},
      {"no verification step", Body("x"), nullptr, "no verification step"},
  };
  // The cases share one directory, which works because each must leave it as it found it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Error err = Apply(c.body, {.verify = c.verify, .target_path = target_});
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(ReadFileOrDie(target_), "old build");
    EXPECT_EQ(Entries(), only_target_);
  }
}

// The step before the swap sees the new file whole beside the target; its
// refusal removes that file and leaves the target alone.
TEST_F(SelfUpdateTest, BeforeSwapSeesTheNewFileAndCanRefuseIt) {
  std::string seen;
  // Reads the file inside the hook, since Apply removes it once the hook refuses.
  auto refuse = [&](const std::string& path, const std::string& target) {
    seen = path + " holds " + ReadFileOrDie(path) + " for " + target;
    return Error::New("does not run here");
  };
  Options options{.verify = Accept, .target_path = target_, .before_swap = refuse};
  EXPECT_EQ(Apply(Body("new build"), options).Message(), "does not run here");
  // Only the start of the name is known; a random part follows it.
  EXPECT_TRUE(seen.starts_with(dir_.Join(".agent.tmp-"))) << seen;
  EXPECT_TRUE(seen.ends_with(" holds new build for " + target_)) << seen;
  EXPECT_EQ(ReadFileOrDie(target_), "old build");
  EXPECT_EQ(Entries(), only_target_);
}

TEST(CheckSameMachineTest, ComparesTheElfHeaders) {
  TempDir dir;
  // The same program serves as sample and reference, so the matching case holds whatever machine
  // the host is.
  const std::string program = ReadFileOrDie("/bin/true");
  auto check = [&](const std::string& data) {
    WriteFileOrDie(dir.Join("build"), data);
    return CheckSameMachine(dir.Join("build"), "/bin/true").Message();
  };
  EXPECT_EQ(check(program), "");
  std::string arm = program;
  arm[18] = 0x28;  // EM_ARM, in the byte order of this host's files.
  arm[19] = 0;
  // The first 33 characters end after "(64-bit,", before the parts that depend on the host. Bytes
  // 28 00, read as little-endian, give machine 40.
  EXPECT_EQ(check(arm).substr(0, 33), "built for ELF machine 40 (64-bit,");
  std::string relocatable = program;
  relocatable[16] = 1;  // ET_REL: an object file, not a program.
  EXPECT_EQ(check(relocatable), "not an ELF executable");
  // The magic is right, but 4 bytes are fewer than the 20 the header read needs; "MZ" falls to the
  // same length test.
  EXPECT_EQ(check("\x7f" "ELF"), "not an ELF executable");
  EXPECT_EQ(check("MZ"), "not an ELF executable");
  EXPECT_EQ(CheckSameMachine(dir.Join("missing"), "/bin/true").Message(),
            "open " + dir.Join("missing") + ": no such file or directory");
}

// The one rename fails: the target stays, the new file goes.
TEST_F(SelfUpdateTest, FailedRenameLeavesTheTarget) {
  // Moves nothing and only reports failure, so the new file is still there for Apply to remove.
  auto rename = [&](const std::string& from, const std::string& to) {
    return Error::FromErrno(EXDEV, "rename " + from + " " + to);
  };
  Error err = Apply(Body("new build"), {.verify = Accept, .target_path = target_, .rename = rename});
  // Checks the tail alone, because the `from` path before it holds a random name.
  EXPECT_TRUE(err.Message().ends_with(" " + target_ + ": invalid cross-device link")) << err.Message();
  EXPECT_EQ(ReadFileOrDie(target_), "old build");
  EXPECT_EQ(Entries(), only_target_);
}

// The directory cannot be written: as root (who ignores permissions) it is
// a read-only bind mount in a mount namespace of a child process.
TEST_F(SelfUpdateTest, UnwritableDirectoryLeavesTheTarget) {
  if (geteuid() != 0) {
    chmod(dir_.path().c_str(), 0555);
    Error err = Apply(Body("new build"), {.verify = Accept, .target_path = target_});
    // Restored before the checks, since files cannot be removed from a directory without write
    // permission.
    chmod(dir_.path().c_str(), 0755);
    EXPECT_TRUE(err.Message().starts_with("open " + dir_.Join(".agent.tmp-"))) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(": permission denied")) << err.Message();
    EXPECT_EQ(ReadFileOrDie(target_), "old build");
    return;
  }
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The child does the mounting, so the parent's view of the directory stays writable; the pipe
  // brings back the message.
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    const char* d = dir_.path().c_str();
    // The order matters: mounts are made private first so that nothing spreads to the parent's
    // namespace, the directory is bound onto itself to become a mount point, and only then can a
    // remount make it read-only.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(d, d, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, d, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      // _exit skips destructors and exit handlers, which belong to the parent's copy of the test.
      // Status 2 tells the parent that the mounts could not be set up.
      _exit(2);
    }
    std::string msg = Apply(Body("new build"), {.verify = Accept, .target_path = target_}).Message();
    (void)!write(pipefd[1], msg.data(), msg.size());
    _exit(0);
  }
  // Without this the parent would hold a write end itself and the read loop would never see end of
  // file.
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Any other ending falls through to the checks, where an empty message fails.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_TRUE(msg.starts_with("open " + dir_.Join(".agent.tmp-"))) << msg;
  EXPECT_TRUE(msg.ends_with(": read-only file system")) << msg;
  EXPECT_EQ(ReadFileOrDie(target_), "old build");
  EXPECT_EQ(Entries(), only_target_);
}

}  // namespace
}  // namespace platform::selfupdate
