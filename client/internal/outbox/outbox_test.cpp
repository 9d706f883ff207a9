/*
 * Checks the outbox against real files in a temporary directory: file names and bytes, the order
 * of delivery, what is trimmed or moved aside, and the log lines that tell an operator so. The
 * fixture catches the log in memory, where Logs returns and clears it, and Drain plays a sender
 * that delivers each result it is offered. Some tests plant damaged, oversized or stale files
 * themselves and then let Oldest or the constructor deal with them.
 */
#include "client/internal/outbox/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <mutex>

#include "platform/log.h"
#include "tests/support/temp_dir.h"

namespace client::outbox {
namespace {

using testsupport::ReadFileOrDie;
using testsupport::WriteFileOrDie;
namespace stdfs = std::filesystem;

const std::string kKey1 = "0b8e3f5c-2d1a-4c7e-9f60-1a2b3c4d5e6f";
const std::string kKey2 = "9f1c7d2e-8a4b-4e3f-b1c2-d3e4f5a6b7c8";

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetFlags(0);
    platform::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line.substr(0, line.size() - 1));
    });
  }
  // The sink captured `this`, so it must be gone before the fixture is.
  void TearDown() override { platform::log::SetSinkForTesting(nullptr); }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    // Emptied on each call, so a check sees only the lines since the last one.
    return std::exchange(logs_, {});
  }
  // The documents of every kept result, oldest first, removing them.
  static std::vector<std::string> Drain(Outbox& outbox) {
    std::vector<std::string> documents;
    // Without the Remove this loop would not end, because Oldest offers the same result until it
    // is gone.
    while (auto entry = outbox.Oldest()) {
      documents.push_back(entry->document);
      outbox.Remove(*entry);
    }
    return documents;
  }

  testsupport::TempDir state_;
  // Made from state_, which must therefore be declared first.
  std::string dir_ = state_.Join("outbox");
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(OutboxTest, KeepsEachResultWholeInOrderAcrossRestarts) {
  {
    Outbox outbox(dir_);
    EXPECT_EQ(outbox.Oldest(), std::nullopt);
    auto first = outbox.Add(kKey1, R"({"n":1})");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->name, "00000000000000000001.result");
    // The 7 is the byte length of {"n":1}, and the document follows the header's newline with
    // nothing after it.
    EXPECT_EQ(ReadFileOrDie(dir_ + "/" + first->name), "zelvoagent-result 1 " + kKey1 + " 7\n{\"n\":1}");
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // This document ends in a newline of its own. The header's length, not a newline, marks where
    // a document ends, so it must come back whole.
    ASSERT_TRUE(outbox.Add(kKey2, "{\"n\":2}\n").ok());
  }
  // Another process later: the order goes on.
  Outbox outbox(dir_);
  // Uses kKey1 a second time: the number in the name sets the order and the key plays no part. The
  // new object finds 1 and 2 on disk, so this becomes 3.
  ASSERT_TRUE(outbox.Add(kKey1, R"({"n":3})").ok());
  EXPECT_EQ(outbox.Size(), 3u);
  auto oldest = outbox.Oldest();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(oldest->key, kKey1);
  EXPECT_EQ(oldest->document, R"({"n":1})");
  // Until removed, the same result comes first.
  EXPECT_EQ(outbox.Oldest()->name, oldest->name);
  outbox.Remove(*oldest);
  EXPECT_EQ(outbox.Oldest()->key, kKey2);
  EXPECT_EQ(Drain(outbox), (std::vector<std::string>{"{\"n\":2}\n", R"({"n":3})"}));
  EXPECT_EQ(Logs(), std::vector<std::string>{});
}

// Room is made only once a result stays: the oldest beyond the limits go,
// each named by its measured_at and key; the newest stays whatever its size.
TEST_F(OutboxTest, TrimDropsTheOldestBeyondTheLimitsNamingEach) {
  auto dropped = [](int n, const std::string& limits) {
    return "[speedtest] outbox full: kept result measured at 2026-12-01T08:0" + std::to_string(n) + ":00Z (key " +
           kKey1 + ") dropped (at most " + limits + " are kept)";
  };
  struct Case {
    Limits limits;
    std::vector<int> left;
    std::vector<std::string> logs;
  };
  // Each file is a 59-byte header and a 37-byte document.
  const Case kCases[] = {
      {{.results = 3, .bytes = 1 << 20}, {3, 4, 5}, {dropped(1, "3 results and 1 MiB"), dropped(2, "3 results and 1 MiB")}},
      {{.results = 500, .bytes = 200}, {4, 5},
       {dropped(1, "500 results and 200 bytes"), dropped(2, "500 results and 200 bytes"),
        dropped(3, "500 results and 200 bytes")}},
      {{.results = 500, .bytes = 10}, {5},
       {dropped(1, "500 results and 10 bytes"), dropped(2, "500 results and 10 bytes"),
        dropped(3, "500 results and 10 bytes"), dropped(4, "500 results and 10 bytes")}},
  };
  auto document = [](int n) { return R"({"measured_at":"2026-12-01T08:0)" + std::to_string(n) + R"(:00Z"})"; };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limits.bytes);
    stdfs::remove_all(dir_);
    Outbox outbox(dir_, c.limits);
    // Added alone, a result takes no room from the others.
    std::optional<Entry> newest;
    for (int i = 1; i <= 5; ++i) {
      auto added = outbox.Add(kKey1, document(i));
      ASSERT_TRUE(added.ok());
      newest = *added;
    }
    EXPECT_EQ(outbox.Size(), 5u);
    EXPECT_EQ(Logs(), std::vector<std::string>{});
    // With 200 bytes allowed, two files fit and three do not, so dropping goes on until 4 and 5
    // remain. With 10 bytes not even one fits, yet the fifth stays because it is passed in as the
    // newest.
    outbox.Trim(*newest);
    EXPECT_EQ(Logs(), c.logs);
    std::vector<std::string> want;
    for (int n : c.left) want.push_back(document(n));
    EXPECT_EQ(Drain(outbox), want);
  }
}

// A file with a result's name that is larger than any result is moved
// aside unread; a damaged file never replaces an earlier one there.
TEST_F(OutboxTest, LargeFilesAreNotReadAndDamagedNamesNeverCollide) {
  Outbox outbox(dir_);
  stdfs::create_directories(dir_);
  const std::string name = "00000000000000000001.result";
  // One byte over the limit, the least size that is refused: a file of exactly kMaxResultFile
  // would still be read.
  WriteFileOrDie(dir_ + "/" + name, std::string(kMaxResultFile + 1, 'x'));
  EXPECT_EQ(outbox.Oldest(), std::nullopt);
  // The same name comes up again, as it can when numbering restarts in an empty outbox. This one
  // is small enough to read and fails on its prefix instead.
  WriteFileOrDie(dir_ + "/" + name, "second");
  EXPECT_EQ(outbox.Oldest(), std::nullopt);
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "[speedtest] outbox: " + name + " moved to damaged/" + name + ": larger than 1 MiB (not read)",
                        "[speedtest] outbox: " + name + " moved to damaged/" + name + ".2: not a kept result"}));
  EXPECT_EQ(stdfs::file_size(dir_ + "/damaged/" + name), kMaxResultFile + 1);
  EXPECT_EQ(ReadFileOrDie(dir_ + "/damaged/" + name + ".2"), "second");
}

TEST(MeasuredAtTest, NamesAResultByItsTime) {
  EXPECT_EQ(MeasuredAt(R"({"ping":1,"measured_at":"2026-12-01T08:00:00Z","x":2})"), "2026-12-01T08:00:00Z");
  EXPECT_EQ(MeasuredAt(R"({"ping":1})"), "unknown");
  EXPECT_EQ(MeasuredAt(R"({"measured_at":"2026)"), "unknown");
}

// What is not a whole result of ours is moved out of the way, and never
// keeps the others from going out.
TEST_F(OutboxTest, DamagedFilesAreMovedAsideAndTheRestGoOn) {
  Outbox outbox(dir_);
  ASSERT_TRUE(outbox.Add(kKey1, R"({"n":1})").ok());
  const std::string whole = "zelvoagent-result 1 " + kKey1 + " 7\n{\"n\":2}";
  struct Damage {
    std::string name, bytes, why;
  };
  // The rows fail at different steps of the parse: 2 and 3 on the length, 4 on the missing
  // newline, 5 on the key, 6 on the minus sign, 7 on the prefix. notes.txt is set aside for its
  // name alone, without being read.
  const Damage kDamage[] = {
      {"00000000000000000002.result", whole.substr(0, whole.size() - 2), "5 document bytes where the header says 7"},
      {"00000000000000000003.result", whole + "xx", "9 document bytes where the header says 7"},
      {"00000000000000000004.result", "zelvoagent-result 1 " + kKey1, "truncated header"},
      {"00000000000000000005.result", "zelvoagent-result 1 not-a-key 7\n{\"n\":2}", "damaged header"},
      {"00000000000000000006.result", "zelvoagent-result 1 " + kKey1 + " -7\n", "damaged header"},
      {"00000000000000000007.result", "", "not a kept result"},
      {"notes.txt", "hello", "not a kept result"},
  };
  for (const Damage& d : kDamage) WriteFileOrDie(dir_ + "/" + d.name, d.bytes);
  WriteFileOrDie(dir_ + "/00000000000000000008.result", whole);
  stdfs::create_directory(dir_ + "/00000000000000000009.result");

  // The first Oldest moves notes.txt and the directory, then returns 1 before reading further. The
  // second walks over 2 to 7, moves each aside and returns 8.
  EXPECT_EQ(Drain(outbox), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  std::vector<std::string> logs = Logs();
  for (const Damage& d : kDamage) {
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "[speedtest] outbox: " + d.name + " moved to damaged/" + d.name + ": " + d.why),
              logs.end())
        << d.name;
    EXPECT_EQ(ReadFileOrDie(dir_ + "/damaged/" + d.name), d.bytes);
  }
  EXPECT_TRUE(stdfs::is_directory(dir_ + "/damaged/00000000000000000009.result"));
  EXPECT_EQ(logs.size(), 8u);

  // At most twenty are kept aside; later ones are removed.
  for (int i = 0; i < 15; ++i) WriteFileOrDie(dir_ + "/stray" + std::to_string(i), "x");
  EXPECT_EQ(outbox.Oldest(), std::nullopt);
  // Eight are there already, so twelve of the fifteen strays fit and three are deleted.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_ + "/damaged"), stdfs::directory_iterator()), 20);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);
  EXPECT_EQ(Logs().back(), "[speedtest] outbox: stray9 removed: not a kept result");
}

TEST_F(OutboxTest, StaleTemporaryFilesGoAtTheStart) {
  stdfs::create_directories(dir_);
  const std::string stale = dir_ + "/.00000000000000000003.result.tmp-a1b2c3";
  const std::string young = dir_ + "/.00000000000000000004.result.tmp-d4e5f6";
  WriteFileOrDie(stale, "half");
  WriteFileOrDie(young, "half");
  utimbuf old_times{.actime = 1000000000, .modtime = 1000000000};
  // Sets the file's time to 2001, far past the sixty seconds after which a leftover is swept.
  ASSERT_EQ(utime(stale.c_str(), &old_times), 0);
  Outbox outbox(dir_);
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(stdfs::exists(young));
  // The young file is neither offered nor moved aside, since names with a leading dot are left out
  // of the listing.
  EXPECT_EQ(outbox.Oldest(), std::nullopt);
  EXPECT_EQ(Logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace client::outbox
