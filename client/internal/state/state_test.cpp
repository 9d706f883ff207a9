/*
 * Exercises the state directory on a real file system: each test that touches files works in its
 * own temporary directory, loads a state from it and then looks at both the loaded fields and the
 * files left behind. Loading the same directory a second time stands for a restart of the agent.
 * The tests of UserDir change the process environment instead and put it back after each case.
 */
#include "client/internal/state/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace client::state {
namespace {

using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFileOrDie;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable, which differs from setting it to an empty text. The name is
  // kept as a pointer, so it must outlive the object; the literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, because the text getenv points to may change once setenv or
    // unsetenv runs.
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The mask drops the file type bits of st_mode and keeps the permissions with the setuid, setgid
// and sticky bits, so a stray special bit would fail a comparison with 0600 too.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Uses EXPECT, as ASSERT needs a function returning void. After a failed load the result is null,
// and callers that dereference it at once would crash the test.
std::shared_ptr<State> MustLoad(const std::string& dir, int64_t poll_minutes = 1) {
  auto st = Load(dir, StartupConfig{"http://backend", "key", poll_minutes});
  EXPECT_TRUE(st.ok()) << st.err().Message();
  return st.ok() ? *st : nullptr;
}

TEST(UserDirTest, Table) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  };
  // The rows cover a trailing slash that must not double, an empty XDG_DATA_HOME that counts as
  // unset, and a HOME that is needed only when XDG_DATA_HOME gives nothing.
  const Case kCases[] = {
      {"/data/", "/home/u", "/data/ZelvoSpeedtest"},
      {"", "/home/u", "/home/u/.local/share/ZelvoSpeedtest"},
      {nullptr, "/home/u/", "/home/u/.local/share/ZelvoSpeedtest"},
      {nullptr, nullptr, nullptr},
      {nullptr, "", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = UserDir();
    if (c.want) {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(*dir, c.want);
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.err().Message(), "$HOME is not defined");
    }
  }
}

TEST(LoadTest, FirstStartCreatesIdentityOnceWithModes) {
  TempDir tmp;
  // Neither "a" nor the directory below it exists yet, so Load has to create both, and the mode of
  // each is checked.
  std::string dir = tmp.Join("a/ZelvoSpeedtest");
  auto first = MustLoad(dir);
  const std::string& id = first->DeviceID;
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 text form of a random UUID, index 14 holds the version digit 4 and index 19
  // the variant, one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  for (size_t dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(dir + "/device-id"), id);
  EXPECT_EQ(ModeOf(dir + "/device-id"), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);
  EXPECT_EQ(first->Last, nullptr);

  struct stat before, after;
  stat((dir + "/device-id").c_str(), &before);
  auto second = MustLoad(dir);
  stat((dir + "/device-id").c_str(), &after);
  EXPECT_EQ(second->DeviceID, id);
  // The same inode and modification time show that the second load neither replaced nor rewrote
  // the file; equal content alone would not.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(LoadTest, StoredIdentityIsReadAsItStands) {
  // The line end is not trimmed, and an empty file still counts as an identity, so no new one is
  // generated over it.
  for (const std::string content : {"edited-id\n", ""}) {
    SCOPED_TRACE(content);
    TempDir tmp;
    WriteFileOrDie(tmp.Join("device-id"), content);
    EXPECT_EQ(MustLoad(tmp.path())->DeviceID, content);
    EXPECT_EQ(ReadFileOrDie(tmp.Join("device-id")), content);
  }
}

TEST(LoadTest, ConcurrentFirstStartsAgreeOnOneIdentity) {
  TempDir tmp;
  // Sized before the threads start, so the references they capture stay valid, and each thread
  // writes its own element.
  std::vector<std::string> ids(6);
  {
    // The jthreads join when this scope ends, which must come before the identifiers are compared.
    std::vector<std::jthread> threads;
    for (auto& id : ids) threads.emplace_back([&] { id = MustLoad(tmp.path())->DeviceID; });
  }
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("device-id")), ids[0]);
}

// A kill in the middle of a write leaves its temporary file; the next
// start clears it away.
TEST(LoadTest, SweepsTemporaryFilesOfInterruptedWrites) {
  TempDir tmp;
  for (const std::string name : {".config.json.tmp-0badf00d", ".device-id.tmp-0badf00d"}) {
    WriteFileOrDie(tmp.Join(name), "half");
    // Dated an hour back, well past the 60 seconds Load waits before it takes a temporary file for
    // abandoned.
    std::filesystem::last_write_time(tmp.Join(name),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  MustLoad(tmp.path());
  EXPECT_FALSE(std::filesystem::exists(tmp.Join(".config.json.tmp-0badf00d")));
  EXPECT_FALSE(std::filesystem::exists(tmp.Join(".device-id.tmp-0badf00d")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("device-id")));
}

TEST(LoadTest, FailuresCarryTheirChain) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("file"), "x");
  // The parent of the wanted directory is a regular file, so creating the directory fails before
  // any identity is read.
  auto blocked = Load(tmp.Join("file/state"), {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.err().Message(), "create state dir: mkdir " + tmp.Join("file") + ": not a directory");

  // Reading a directory fails with an error other than ENOENT, so Load gives up instead of
  // creating an identifier.
  std::filesystem::create_directory(tmp.Join("device-id"));
  auto dir_id = Load(tmp.path(), {});
  ASSERT_FALSE(dir_id.ok());
  EXPECT_EQ(dir_id.err().Message(), "read device-id: read " + tmp.Join("device-id") + ": is a directory");

  // A dangling link: nothing to read, and nothing may be created in its place.
  TempDir other;
  ASSERT_EQ(symlink(other.Join("gone/id").c_str(), other.Join("device-id").c_str()), 0);
  // The first read finds nothing, exclusive creation then fails because the link's name exists,
  // and the second read fails again; its error is the one returned.
  auto dangling = Load(other.path(), {});
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.err().Message().rfind("read device-id: open ", 0), 0u) << dangling.err().Message();
}

TEST(LoadTest, PollMinutesBelowOneBecomesFive) {
  TempDir tmp;
  EXPECT_EQ(MustLoad(tmp.path(), 0)->Startup.PollMinutes, 5);
  EXPECT_EQ(MustLoad(tmp.path(), -1)->Startup.PollMinutes, 5);
  EXPECT_EQ(MustLoad(tmp.path(), 1)->Startup.PollMinutes, 1);
}

TEST(LoadTest, DamagedConfigMeansNoStoredDocument) {
  // The last row is valid JSON with a wrongly typed member: it is dropped whole like the broken
  // ones, and Load still succeeds.
  for (const char* content : {"{", "[]", "", "{\"version\":5}"}) {
    SCOPED_TRACE(content);
    TempDir tmp;
    WriteFileOrDie(tmp.Join("config.json"), content);
    EXPECT_EQ(MustLoad(tmp.path())->Last, nullptr);
  }
}

TEST(SaveConfigTest, WritesTheDocumentByteForByte) {
  TempDir tmp;
  auto st = MustLoad(tmp.path());
  auto empty = std::make_shared<BackendConfig>();
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the save succeeded.
  ASSERT_FALSE(st->SaveConfig(empty));
  EXPECT_EQ(st->Last, empty);  // The caller's record itself.
  EXPECT_EQ(ReadFileOrDie(tmp.Join("config.json")),
            "{\n  \"version\": \"\",\n  \"speedtest\": {},\n  \"system\": {}\n}");
  EXPECT_EQ(ModeOf(tmp.Join("config.json")), 0600u);

  auto full = std::make_shared<BackendConfig>(
      BackendConfig{"v<2>", "lab & co", {"*/30 * * * *", ""}, {"tok-1", "https://u.example/b?x=1&y=2"}});
  ASSERT_FALSE(st->SaveConfig(full));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("config.json")),
            "{\n"
            "  \"version\": \"v\\u003c2\\u003e\",\n"
            "  \"name\": \"lab \\u0026 co\",\n"
            "  \"speedtest\": {\n"
            "    \"schedule\": \"*/30 * * * *\"\n"
            "  },\n"
            "  \"system\": {\n"
            "    \"update_token\": \"tok-1\",\n"
            "    \"update_url\": \"https://u.example/b?x=1\\u0026y=2\"\n"
            "  }\n"
            "}");
  auto reloaded = MustLoad(tmp.path());
  ASSERT_NE(reloaded->Last, nullptr);
  EXPECT_EQ(reloaded->Last->Version, "v<2>");
  EXPECT_EQ(reloaded->Last->System.UpdateURL, full->System.UpdateURL);
}

TEST(SaveConfigTest, ExtraMembersAreDroppedAtTheNextSave) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("config.json"), R"({"version":"1","extra":[1,2],"speedtest":{"schedule":"@hourly"}})");
  auto st = MustLoad(tmp.path());
  ASSERT_NE(st->Last, nullptr);
  EXPECT_EQ(st->Last->Speedtest.Schedule, "@hourly");
  // Saving the very document that Last holds works, since SaveConfig takes its own shared pointer
  // before it assigns Last.
  ASSERT_FALSE(st->SaveConfig(st->Last));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("config.json")).find("extra"), std::string::npos);
}

TEST(SaveConfigTest, FailureKeepsLastAndTheStoredFile) {
  TempDir tmp;
  auto st = MustLoad(tmp.path());
  auto first = std::make_shared<BackendConfig>(BackendConfig{"1", "", {}, {}});
  ASSERT_FALSE(st->SaveConfig(first));
  // The first save left a regular file under this name, which has to go before a directory can
  // take its place.
  std::filesystem::remove(tmp.Join("config.json"));
  std::filesystem::create_directories(tmp.Join("config.json/blocker"));
  // A file cannot be renamed over a directory, whatever rights the test runs with, so the write
  // fails at its last step.
  platform::Error err = st->SaveConfig(std::make_shared<BackendConfig>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rename ", 0), 0u) << err.Message();  // Unwrapped.
  EXPECT_EQ(st->Last, first);
}

}  // namespace
}  // namespace client::state
