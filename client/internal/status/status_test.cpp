/*
 * Exercises the record's encoding, the recorder's choice of when to write, the answers derived
 * from a record, and the directory lock. Recorder tests put a local variable behind `now`, advance
 * it by hand and read the file back after the calls, so they see what reached the disk and not
 * what the recorder holds in memory. The tests of NextRun and Problems touch no files: they pass
 * hand-built records and explicit times.
 */
#include "client/internal/status/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/fs.h"
#include "platform/log.h"
#include "tests/support/temp_dir.h"

namespace client::status {
namespace {

using namespace std::chrono_literals;

Time At(int64_t unix_seconds) { return Time(std::chrono::seconds(unix_seconds)); }

// An unreadable file gives an empty text rather than a failure.
std::string FileText(const testsupport::TempDir& dir) {
  auto text = platform::fs::ReadFile(dir.Join(kFileName));
  return text.ok() ? *text : "";
}

TEST(StatusTest, RecordReadsBackAsWritten) {
  Record r;
  r.version = "1.2.3";
  r.executable = "/usr/local/bin/zelvoagent";
  r.pid = 42;
  r.started = At(1000);
  r.poll_interval = 300s;
  r.last_poll = Poll{At(1100), false, "HTTP 503: busy", "v7"};
  r.last_ok_poll = At(1050);
  r.schedule = "*/15 * * * *";
  r.splay_offset = 1500ms;
  r.schedule_set = At(1001);
  // The qualifier is needed: inside a TEST body plain `Run` finds the member function of
  // testing::Test first.
  r.last_run = status::Run{At(1200), At(1230), true, "measured and posted", true, 93.5, 41.25, 12, 1.5, "Lab"};
  r.outbox_waiting = 3;
  r.outbox_oldest = "2026-12-18T08:00:00Z";
  r.update_time = At(1300);
  r.update_outcome = "failed: HTTP 503";
  auto back = Decode(Encode(r));
  ASSERT_TRUE(back.ok()) << back.err().Message();
  // Record has no operator==, so the encoded texts stand in for it. A field missing from both
  // texts would go unnoticed, hence the direct checks of two values after this.
  EXPECT_EQ(Encode(*back), Encode(r));
  EXPECT_EQ(back->last_run->download_mbps, 93.5);
  EXPECT_EQ(back->splay_offset, 1500ms);

  // A run that failed before measuring carries no figures.
  r.last_run = status::Run{At(1200), At(1201), false, "fetch servers: refused", false, 0, 0, 0, 0, ""};
  back = Decode(Encode(r));
  ASSERT_TRUE(back.ok()) << back.err().Message();
  EXPECT_FALSE(back->last_run->measured);
  EXPECT_EQ(Encode(r).find("download_mbps"), std::string::npos);
}

TEST(StatusTest, DamagedRecordsAreErrors) {
  // In turn: no text, a wrong top-level type, a wrongly typed field, an unparsable time, a number
  // for a bool, and an object cut off after a key.
  for (const char* text : {"", "[1]", R"({"pid":"x"})", R"({"last_poll":{"time":"yesterday"}})",
                           R"({"last_run":{"ok":1}})", "{\"version\":"}) {
    auto r = Decode(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      EXPECT_EQ(r.err().Message().rfind("status.json: ", 0), 0u) << r.err().Message();
    }
  }
  testsupport::TempDir dir;
  // One byte over the limit. The temporary stream closes at the end of this statement, so the
  // bytes are in the file before Read opens it.
  std::ofstream(dir.Join(kFileName)) << std::string(kMaxFileSize + 1, ' ');
  EXPECT_FALSE(Read(dir.path()).ok());
}

// An idle poll changes only times: written at most once per interval. Any
// other change is written at once.
TEST(StatusTest, IdlePollsRewriteTheRecordOncePerInterval) {
  testsupport::TempDir dir;
  Time clock = At(10'000);
  Recorder recorder(dir.path(), Record{}, 300s);
  // Captured by reference: each `clock +=` below moves the recorder's time too.
  recorder.now = [&] { return clock; };
  recorder.Polled(true, "config ok", "v1");
  EXPECT_EQ(Read(dir.path())->last_poll->time, At(10'000));

  clock += 60s;
  recorder.Polled(true, "config ok", "v1");
  EXPECT_EQ(Read(dir.path())->last_poll->time, At(10'000)) << "an idle poll wrote";

  clock += 60s;
  // A new version is more than a change of times, so it is written at once, 120s after the first
  // write, and the interval counts from here.
  recorder.Polled(true, "config ok", "v2");
  EXPECT_EQ(Read(dir.path())->last_poll->config_version, "v2");
  EXPECT_EQ(Read(dir.path())->last_ok_poll, At(10'120));

  // 10'240 is 120s after the last write, so the file keeps 10'120; 10'440 is 320s after it, past
  // the 300s, and is written.
  clock += 120s;
  recorder.Polled(true, "config ok", "v2");
  EXPECT_EQ(Read(dir.path())->last_poll->time, At(10'120));
  clock += 200s;
  recorder.Polled(true, "config ok", "v2");
  EXPECT_EQ(Read(dir.path())->last_poll->time, At(10'440)) << "not rewritten after an interval";

  // A failure is news, and so is the next success.
  clock += 10s;
  recorder.Polled(false, "HTTP 503", "");
  EXPECT_FALSE(Read(dir.path())->last_poll->ok);
  // The failure at 10'450 replaces last_poll but leaves the time of the last success alone.
  EXPECT_EQ(Read(dir.path())->last_ok_poll, At(10'440));
}

TEST(StatusTest, ARunKeepsItsFiguresAndItsOutcome) {
  testsupport::TempDir dir;
  Time clock = At(5000);
  Recorder recorder(dir.path(), Record{}, 300s);
  recorder.now = [&] { return clock; };
  recorder.RunStarted();
  clock += 25s;
  // Times and `ok` stay unset here: the start comes from RunStarted, the end and the outcome from
  // RunEnded, giving 5000 and 5000 + 25 + 1 = 5026 below.
  recorder.Measured(status::Run{Time{}, Time{}, false, "", true, 90, 40, 9, 1, "A"});
  clock += 1s;
  recorder.RunEnded(true, "measured; result kept for later delivery");
  recorder.Outbox(2, "2026-12-18T08:00:00Z");
  auto r = Read(dir.path());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->last_run->start, At(5000));
  EXPECT_EQ(r->last_run->end, At(5026));
  EXPECT_TRUE(r->last_run->ok);
  EXPECT_EQ(r->last_run->download_mbps, 90);
  EXPECT_EQ(r->outbox_waiting, 2);

  // The next run fails before measuring: no figures of the one before.
  recorder.RunStarted();
  recorder.RunEnded(false, "fetch servers: connection refused");
  r = Read(dir.path());
  EXPECT_FALSE(r->last_run->ok);
  EXPECT_FALSE(r->last_run->measured);
}

// A peer's text is redacted before it is cut: a key split by the cut would
// no longer be found.
TEST(StatusTest, PeerTextsAreRedactedThenCut) {
  const std::string key = "k3y-that-must-never-show-0123456789";
  platform::log::AddRedaction(key);
  testsupport::TempDir dir;
  Recorder recorder(dir.path(), Record{}, 300s);
  // The prefix is 10 + 180 = 190 characters, so a cut at 200 would leave exactly the key's first
  // ten, too few for the redaction to match.
  recorder.Polled(false, "HTTP 401: " + std::string(kMaxText - 20, 'x') + key, "");
  const std::string text = FileText(dir);
  // Searches the raw file for those ten characters, which covers every field and not just
  // `detail`.
  EXPECT_EQ(text.find(key.substr(0, 10)), std::string::npos) << text;
  EXPECT_LE(Read(dir.path())->last_poll->detail.size(), kMaxText);
  struct stat st {};
  ASSERT_EQ(stat(dir.Join(kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(StatusTest, NextRunFollowsTheScheduleAndItsOffset) {
  // Pins the zone so that the cron times below are UTC, like the values At builds; tzset makes the
  // C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  Record r;
  EXPECT_FALSE(NextRun(r, At(0)));
  r.schedule = "*/15 * * * *";
  // Longer than the minute between 00:15 and 00:16, so a due time already past can still have its
  // start ahead.
  r.splay_offset = 90s;
  // At 00:16:00 the run due at 00:15 is yet to start (00:16:30); at 00:17
  // the next is the one due at 00:30 (00:31:30).
  EXPECT_EQ(NextRun(r, At(16 * 60)), At(16 * 60 + 30));
  EXPECT_EQ(NextRun(r, At(17 * 60)), At(31 * 60 + 30));
  r.schedule = "@every 10m";
  r.splay_offset = 0s;
  r.schedule_set = At(1000);
  EXPECT_EQ(NextRun(r, At(1001)), At(1600));
  // A start exactly at `now` does not count as next: 1600 gives 2200.
  EXPECT_EQ(NextRun(r, At(1600)), At(2200));
  // 4000s after the schedule took over, six periods of 600s are complete; the seventh ends at 1000
  // + 4200 = 5200.
  EXPECT_EQ(NextRun(r, At(5000)), At(5200));
  r.schedule = "not a schedule";
  EXPECT_FALSE(NextRun(r, At(0)));
}

TEST(StatusTest, ProblemsNameEachRule) {
  const Time now = At(1'000'000);
  // Builds a new record per call, so a case's change never reaches the next. The poll is 14
  // minutes old, just inside three intervals of 5.
  auto healthy = [&] {
    Record r;
    r.started = now - 2h;
    r.poll_interval = 5min;
    r.last_ok_poll = now - 14min;
    r.last_run = status::Run{now - 10min, now - 9min, true, "measured and posted", true, 1, 1, 1, 1, "A"};
    r.outbox_waiting = 1;
    r.outbox_oldest = "1970-01-12T12:46:40Z";  // An hour before now.
    return r;
  };
  EXPECT_TRUE(Problems(healthy(), true, now).empty());
  EXPECT_EQ(Problems(healthy(), false, now), std::vector<std::string>{"not running"});
  // Each case breaks one rule: 16 minutes is past the limit of 15, a missing poll is counted from
  // the start two hours ago, and the oldest result is a day and one second old.
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    std::string problem;
  } cases[] = {
      {"poll", [&](Record& r) { r.last_ok_poll = now - 16min; }, "no successful poll for 16m0s"},
      {"never polled", [&](Record& r) { r.last_ok_poll.reset(); }, "no successful poll for 2h0m0s"},
      {"run", [](Record& r) { r.last_run->ok = false, r.last_run->detail = "refused"; }, "last run failed: refused"},
      {"waiting", [](Record& r) { r.outbox_oldest = "1970-01-11T13:46:39Z"; }, "a result has waited over a day"},
  };
  for (const Case& c : cases) {
    Record r = healthy();
    c.change(r);
    // Comparing the whole list also shows that no other rule fires along with the broken one.
    EXPECT_EQ(Problems(r, true, now), std::vector<std::string>{c.problem}) << c.name;
  }
  // Just started, never polled yet: nothing wrong.
  Record fresh;
  fresh.started = now - 1min;
  fresh.poll_interval = 5min;
  EXPECT_TRUE(Problems(fresh, true, now).empty());
}

TEST(StatusTest, TheLockNamesItsHolder) {
  testsupport::TempDir dir;
  // Nobody has taken the lock in this new directory yet; that is an empty answer, not an error.
  auto none = LockHolder(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  {
    // The inner scope matters: leaving it destroys `lock`, which must release the directory before
    // the last lookup.
    auto lock = StateLock::Take(dir.path());
    ASSERT_TRUE(lock.ok()) << lock.err().Message();
    auto holder = LockHolder(dir.path());
    ASSERT_TRUE(holder.ok()) << holder.err().Message();
    EXPECT_EQ(*holder, getpid());
    // An flock belongs to the open file, not to the process, so a second Take conflicts even
    // within the same process.
    auto second = StateLock::Take(dir.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.err().Message(), "held by process " + std::to_string(getpid()));
  }
  auto after = LockHolder(dir.path());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after) << "the lock outlived its holder";
}

}  // namespace
}  // namespace client::status
