#include "platform/cron/cron.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::cron {

// Builds a Cron on a fake clock whose loop re-reads it every millisecond.
class CronTestPeer {
 public:
  // One fake clock for both: every change of it is time passing.
  static std::unique_ptr<Cron> WithClock(std::function<TimePoint()> now) {
    auto since_boot = [now] { return std::chrono::nanoseconds(now().time_since_epoch()); };
    return WithClocks(std::move(now), since_boot);
  }
  static std::unique_ptr<Cron> WithClocks(std::function<TimePoint()> now,
                                          std::function<std::chrono::nanoseconds()> since_boot) {
    return std::unique_ptr<Cron>(new Cron(std::move(now), std::move(since_boot), std::chrono::milliseconds(1)));
  }
};

namespace {

using namespace std::chrono_literals;

// "2026-03-08T07:00:00Z" (optionally with ".250" before the Z).
TimePoint At(const char* utc) {
  int y, mo, d, h, mi, s, ms = 0;
  if (std::sscanf(utc, "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &s, &ms) < 6) ADD_FAILURE() << utc;
  std::chrono::sys_days day = std::chrono::year(y) / mo / d;
  return day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
         std::chrono::milliseconds(ms);
}

std::string Utc(std::optional<TimePoint> t) {
  if (!t) return "none";
  auto day = std::chrono::floor<std::chrono::days>(*t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::milliseconds>(*t - day));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d%sZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()), hms.subseconds().count() != 0 ? ".frac" : "");
  return buf;
}

// The first `n` due times after `from`, chained through Next.
std::vector<std::string> Times(const Schedule& s, TimePoint from, size_t n) {
  std::vector<std::string> out;
  std::optional<TimePoint> t = from;
  while (out.size() < n) {
    t = s.Next(*t);
    out.push_back(Utc(t));
    if (!t) break;
  }
  return out;
}

struct TimesCase {
  const char* expr;
  const char* from;
  std::vector<std::string> want;
};

void CheckTimes(const std::vector<TimesCase>& cases) {
  for (const TimesCase& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " after " + c.from);
    Result<std::shared_ptr<Schedule>> s = Parse(c.expr);
    ASSERT_TRUE(s.ok()) << s.err().Message();
    EXPECT_EQ(Times(**s, At(c.from), c.want.size()), c.want);
  }
}

TEST(CronParseTest, Errors) {
  struct Case {
    const char* expr;
    const char* want_error;
  };
  const Case kCases[] = {
      {"a b c d e f", "expected exactly 5 fields, found 6: [a b c d e f]"},
      {"  *\t* *   * *  *\n", "expected exactly 5 fields, found 6: [* * * * * *]"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"", "expected exactly 5 fields, found 0: []"},
      {"TZ=UTC", "expected exactly 5 fields, found 0: []"},
      {"TZ=UTC   ", "expected exactly 5 fields, found 0: []"},
      {" @daily", "expected exactly 5 fields, found 1: [@daily]"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@every", "unrecognized descriptor: @every"},
      {"TZ=UTC @Daily", "unrecognized descriptor: @Daily"},
      {"@every abc", "failed to parse duration @every abc: invalid duration \"abc\""},
      {"@every ", "failed to parse duration @every : invalid duration \"\""},
      {"@every 1h.", "failed to parse duration @every 1h.: invalid duration \"1h.\""},
      {"@every 10", "failed to parse duration @every 10: missing unit in duration \"10\""},
      {"@every 5d", "failed to parse duration @every 5d: unknown unit \"d\" in duration \"5d\""},
      {"@every 1s ", "failed to parse duration @every 1s : unknown unit \"s \" in duration \"1s \""},
      {"@every 3000000h", "failed to parse duration @every 3000000h: invalid duration \"3000000h\""},
      {"TZ=Mars/Olympus * * * * *", "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"CRON_TZ=Mars/Olympus @daily", "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"TZ=../../../etc/passwd * * * * *", "provided bad location ../../../etc/passwd: invalid location name"},
      {"TZ=/etc/localtime * * * * *", "provided bad location /etc/localtime: invalid location name"},
      // Neither a path of its own nor a directory of the database.
      {"TZ=file:/usr/share/zoneinfo/UTC * * * * *",
       "provided bad location file:/usr/share/zoneinfo/UTC: unknown time zone file:/usr/share/zoneinfo/UTC"},
      {"TZ=Europe * * * * *", "provided bad location Europe: unknown time zone Europe"},
      {"TZ= * * * * *", "provided bad location : invalid location name"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"x * * * *", "failed to parse int from x: invalid syntax"},
      {"* * * foo *", "failed to parse int from foo: invalid syntax"},
      {"* * * * monday", "failed to parse int from monday: invalid syntax"},
      {"*-5 * * * *", "failed to parse int from *: invalid syntax"},
      {"1,,2 * * * *", "failed to parse int from : invalid syntax"},
      {"*/x * * * *", "failed to parse int from x: invalid syntax"},
      {"1.5 * * * *", "failed to parse int from 1.5: invalid syntax"},
      {"99999999999999999999 * * * *", "failed to parse int from 99999999999999999999: value out of range"},
      {"*/-1 * * * *", "negative number (-1) not allowed: */-1"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * 0-3 *", "beginning of range (0) below minimum (1): 0-3"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"1,5,70 * * * *", "end of range (70) above maximum (59): 70"},
      {"* 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * 1-32 * *", "end of range (32) above maximum (31): 1-32"},
      {"* * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"30-10 * * * *", "beginning of range (30) beyond end of range (10): 30-10"},
      {"* * * * fri-mon", "beginning of range (5) beyond end of range (1): fri-mon"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"* * * 5/0 *", "step of range should be a positive number: 5/0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    Result<std::shared_ptr<Schedule>> s = Parse(c.expr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.err().Message(), c.want_error);
  }
}

// A zone name from the backend opens nothing but a zone file: a FIFO in the
// zone database, or named through "file:", would block the caller for good.
TEST(CronParseTest, ZoneNamesOpenOnlyZoneFiles) {
  char dir[] = "/tmp/cron_zones_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/Trap";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("TZDIR", dir, 1);
  for (const std::string& name : {std::string("Trap"), "file:" + fifo}) {
    auto parsed = Parse("TZ=" + name + " * * * * *");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.err().Message(), "provided bad location " + name + ": unknown time zone " + name);
  }
  unsetenv("TZDIR");
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(CronNextTest, Fields) {
  CheckTimes({
      // Strictly after, at second 0.
      {"TZ=UTC */15 * * * *", "2026-01-05T10:14:59.500Z",
       {"2026-01-05T10:15:00Z", "2026-01-05T10:30:00Z", "2026-01-05T10:45:00Z", "2026-01-05T11:00:00Z"}},
      {"TZ=UTC * * * * *", "2026-01-05T10:15:00Z", {"2026-01-05T10:16:00Z", "2026-01-05T10:17:00Z"}},
      {"TZ=UTC 5/20 * * * *", "2026-01-05T10:00:00Z",
       {"2026-01-05T10:05:00Z", "2026-01-05T10:25:00Z", "2026-01-05T10:45:00Z", "2026-01-05T11:05:00Z"}},
      {"TZ=UTC 10-30/10 * * * *", "2026-01-05T10:00:00Z",
       {"2026-01-05T10:10:00Z", "2026-01-05T10:20:00Z", "2026-01-05T10:30:00Z", "2026-01-05T11:10:00Z"}},
      {"TZ=UTC 0,59 22-23 * * *", "2026-01-05T10:00:00Z",
       {"2026-01-05T22:00:00Z", "2026-01-05T22:59:00Z", "2026-01-05T23:00:00Z", "2026-01-05T23:59:00Z",
        "2026-01-06T22:00:00Z"}},
      {"TZ=UTC 59 23 31 12 *", "2026-12-31T23:59:00Z", {"2027-12-31T23:59:00Z"}},
      {"TZ=UTC 0 0 31 * *", "2026-01-31T00:00:00Z", {"2026-03-31T00:00:00Z", "2026-05-31T00:00:00Z"}},
      // Names in any case.
      {"TZ=UTC 0 0 * JAN mon-FRI", "2026-01-29T00:00:00Z",
       {"2026-01-30T00:00:00Z", "2027-01-01T00:00:00Z", "2027-01-04T00:00:00Z"}},
      {"TZ=UTC 0 0 ? * sUn", "2026-05-01T00:00:00Z", {"2026-05-03T00:00:00Z", "2026-05-10T00:00:00Z"}},
      {"TZ=UTC 0 0 1 Dec,feb *", "2026-05-01T00:00:00Z", {"2026-12-01T00:00:00Z", "2027-02-01T00:00:00Z"}},
      // Both day fields restricted: either matches.
      {"TZ=UTC 0 0 13 * 5", "2026-04-01T00:00:00Z",
       {"2026-04-03T00:00:00Z", "2026-04-10T00:00:00Z", "2026-04-13T00:00:00Z", "2026-04-17T00:00:00Z"}},
      {"TZ=UTC 0 0 */2 * 1", "2026-06-01T00:00:00Z",
       {"2026-06-03T00:00:00Z", "2026-06-05T00:00:00Z", "2026-06-07T00:00:00Z", "2026-06-08T00:00:00Z",
        "2026-06-09T00:00:00Z"}},
      // A star (also "*/1") in one day field: both must match.
      {"TZ=UTC 0 0 * * 1", "2026-06-01T00:00:00Z", {"2026-06-08T00:00:00Z", "2026-06-15T00:00:00Z"}},
      {"TZ=UTC 0 0 13 * */1", "2026-04-01T00:00:00Z", {"2026-04-13T00:00:00Z", "2026-05-13T00:00:00Z"}},
      // Descriptors.
      {"TZ=UTC @yearly", "2026-05-01T00:00:00Z", {"2027-01-01T00:00:00Z"}},
      {"TZ=UTC @annually", "2026-05-01T00:00:00Z", {"2027-01-01T00:00:00Z"}},
      {"TZ=UTC @monthly", "2026-05-01T00:00:00Z", {"2026-06-01T00:00:00Z"}},
      {"TZ=UTC @weekly", "2026-05-01T00:00:00Z", {"2026-05-03T00:00:00Z"}},
      {"TZ=UTC @daily", "2026-05-01T00:00:00Z", {"2026-05-02T00:00:00Z"}},
      {"TZ=UTC @midnight", "2026-05-01T23:59:59Z", {"2026-05-02T00:00:00Z"}},
      {"TZ=UTC @hourly", "2026-05-01T10:00:00Z", {"2026-05-01T11:00:00Z"}},
      // Rare or impossible dates, five years ahead at most.
      {"TZ=UTC 0 0 29 2 *", "2026-03-01T00:00:00Z", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"TZ=UTC 0 0 29 2 *", "2096-03-01T00:00:00Z", {"none"}},  // 2100 is no leap year
      {"TZ=UTC 0 0 30 2 *", "2026-01-01T00:00:00Z", {"none"}},
      {"TZ=UTC 0 0 31 4,6,9,11 *", "2026-01-01T00:00:00Z", {"none"}},
  });
}

TEST(CronNextTest, Zones) {
  CheckTimes({
      {"TZ=Europe/Helsinki 0 8 * * *", "2026-01-10T12:00:00Z", {"2026-01-11T06:00:00Z", "2026-01-12T06:00:00Z"}},
      {"TZ=Europe/Helsinki 0 8 * * *", "2026-07-10T12:00:00Z", {"2026-07-11T05:00:00Z"}},
      {"CRON_TZ=Asia/Kolkata 30 9 * * *", "2026-01-10T12:00:00Z", {"2026-01-11T04:00:00Z"}},
      {"TZ=Asia/Tokyo   @daily ", "2026-01-10T12:00:00Z", {"2026-01-10T15:00:00Z"}},
  });
}

// New York, 2026: clocks go from 02:00 EST to 03:00 EDT on 8 March (07:00Z)
// and from 02:00 EDT back to 01:00 EST on 1 November (06:00Z).
TEST(CronNextTest, DaylightSaving) {
  CheckTimes({
      // Particular hours: a missing time fires once after the gap...
      {"TZ=America/New_York 30 2 * * *", "2026-03-07T12:00:00Z", {"2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z"}},
      {"TZ=America/New_York 0,30 2 * * *", "2026-03-07T12:00:00Z",
       {"2026-03-08T07:00:00Z", "2026-03-09T06:00:00Z", "2026-03-09T06:30:00Z"}},
      {"TZ=America/New_York * 2 * * *", "2026-03-08T06:59:00Z", {"2026-03-08T07:00:00Z", "2026-03-09T06:00:00Z"}},
      {"TZ=America/New_York 30 2,3 * * *", "2026-03-08T06:00:00Z",
       {"2026-03-08T07:00:00Z", "2026-03-08T07:30:00Z", "2026-03-09T06:30:00Z"}},
      // ...and a repeated time once, at its first occurrence.
      {"TZ=America/New_York 30 1 * * *", "2026-10-31T12:00:00Z", {"2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"}},
      {"TZ=America/New_York 30 1 * * *", "2026-11-01T06:15:00Z", {"2026-11-02T06:30:00Z"}},
      {"TZ=America/New_York 0 1,2 * * *", "2026-11-01T04:00:00Z",
       {"2026-11-01T05:00:00Z", "2026-11-01T07:00:00Z", "2026-11-02T06:00:00Z"}},
      // Every hour: the real clock; gap minutes do not exist, repeated ones fire twice.
      {"TZ=America/New_York 30 * * * *", "2026-03-08T06:00:00Z",
       {"2026-03-08T06:30:00Z", "2026-03-08T07:30:00Z", "2026-03-08T08:30:00Z"}},
      {"TZ=America/New_York @hourly", "2026-03-08T05:30:00Z",
       {"2026-03-08T06:00:00Z", "2026-03-08T07:00:00Z", "2026-03-08T08:00:00Z"}},
      {"TZ=America/New_York 30 * * * *", "2026-11-01T04:45:00Z",
       {"2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z", "2026-11-01T07:30:00Z"}},
      // From inside the first 01:xx, the second one comes next.
      {"TZ=America/New_York */20 * * * *", "2026-11-01T05:45:00Z",
       {"2026-11-01T06:00:00Z", "2026-11-01T06:20:00Z", "2026-11-01T06:40:00Z", "2026-11-01T07:00:00Z"}},
      {"TZ=America/New_York 10,50 * * * *", "2026-11-01T05:20:00Z",
       {"2026-11-01T05:50:00Z", "2026-11-01T06:10:00Z", "2026-11-01T06:50:00Z", "2026-11-01T07:10:00Z"}},
  });
}

TEST(CronNextTest, Every) {
  struct Case {
    const char* expr;
    std::chrono::seconds want;
  };
  const Case kCases[] = {
      {"@every 90s", 90s},     {"@every 500ms", 1s},     {"@every 1.5s", 1s},       {"@every 1h30m", 5400s},
      {"@every .5h", 1800s},   {"@every 2m0.9s", 120s},  {"@every 1500000us", 1s},  {"@every 3000000000ns", 3s},
      {"@every 0", 1s},        {"@every 1µs", 1s},       {"TZ=UTC @every 1m", 60s}, {"@every +59.999999999s", 59s},
  };
  const TimePoint from = At("2026-01-05T10:00:00.700Z");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    Result<std::shared_ptr<Schedule>> s = Parse(c.expr);
    ASSERT_TRUE(s.ok()) << s.err().Message();
    EXPECT_EQ(Utc((*s)->Next(from)), Utc(At("2026-01-05T10:00:00Z") + c.want));
  }
  // The clock ends in 2262: a period that would reach beyond never comes
  // (found by fuzzing: the sum overflowed).
  Result<std::shared_ptr<Schedule>> longest = Parse("@every 1299999h");
  ASSERT_TRUE(longest.ok());
  std::optional<TimePoint> next = (*longest)->Next(from);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*longest)->Next(*next), std::nullopt);
}

TEST(CronNextTest, LocalZoneFollowsTzVariable) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* expr;
    const char* want;
  };
  const Case kCases[] = {
      {"Asia/Tokyo", "0 8 * * *", "2026-01-10T23:00:00Z"},
      {"America/New_York", "0 8 * * *", "2026-01-10T13:00:00Z"},
      {"America/New_York", "TZ=Europe/Helsinki 0 8 * * *", "2026-01-11T06:00:00Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.expr);
    setenv("TZ", c.tz, 1);
    tzset();
    Result<std::shared_ptr<Schedule>> s = Parse(c.expr);
    ASSERT_TRUE(s.ok()) << s.err().Message();
    EXPECT_EQ(Utc((*s)->Next(At("2026-01-10T10:00:00Z"))), c.want);
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// ---- Runner ----

class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : t_(t) {}
  TimePoint Now() {
    std::lock_guard lock(mu_);
    return t_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }

 private:
  std::mutex mu_;
  TimePoint t_;  // Guarded by mu_.
};

// What the jobs did; jobs hold it by shared_ptr, as they may outlive a test's
// Cron.
struct Runs {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<bool> release{true};  // blocked runs wait for it
  std::atomic<bool> on_caller_thread{false};
  const std::thread::id caller = std::this_thread::get_id();
};

std::function<void()> Job(std::shared_ptr<Runs> runs) {
  return [runs] {
    if (std::this_thread::get_id() == runs->caller) runs->on_caller_thread = true;
    runs->started++;
    int now = ++runs->running;
    int seen = runs->max_running;
    while (now > seen && !runs->max_running.compare_exchange_weak(seen, now)) {
    }
    while (!runs->release) std::this_thread::sleep_for(1ms);
    runs->running--;
    runs->finished++;
  };
}

bool Eventually(const std::function<bool()>& cond) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Long enough for the loop (re-reading the fake clock every millisecond) to
// have started anything that was due.
void Settle() { std::this_thread::sleep_for(50ms); }

TEST(CronTest, FiresFromTheTimeOfWaking) {
  struct Step {
    const char* now;
    int want_started;
  };
  struct Case {
    const char* expr;
    const char* start;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      // Ten missed minutes give one run; the next is the first due time after waking.
      {"TZ=UTC * * * * *",
       "2026-01-05T10:00:30Z",
       {{"2026-01-05T10:00:59Z", 0},
        {"2026-01-05T10:01:00Z", 1},
        {"2026-01-05T10:11:30Z", 2},
        {"2026-01-05T10:11:59Z", 2},
        {"2026-01-05T10:12:00Z", 3}}},
      // A period counts from the start, then from each waking.
      {"@every 90s",
       "2026-01-05T10:00:00Z",
       {{"2026-01-05T10:01:29Z", 0},
        {"2026-01-05T10:01:40Z", 1},
        {"2026-01-05T10:03:09Z", 1},
        {"2026-01-05T10:03:10Z", 2},
        {"2026-01-05T11:00:00Z", 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto clock = std::make_shared<FakeClock>(At(c.start));
    auto runs = std::make_shared<Runs>();
    std::unique_ptr<Cron> cron = CronTestPeer::WithClock([clock] { return clock->Now(); });
    ASSERT_TRUE(cron->AddFunc(c.expr, Job(runs)).ok());
    cron->Start();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.now);
      clock->Set(At(step.now));
      EXPECT_TRUE(Eventually([&] { return runs->started >= step.want_started; }));
      Settle();
      EXPECT_EQ(runs->started.load(), step.want_started);
    }
    cron.reset();
    EXPECT_TRUE(Eventually([&] { return runs->finished == runs->started; }));
  }
}

// A wall clock that steps (NTP, a real-time clock kept in local time) moves
// calendar due times with it, never by more than a schedule interval; the
// time since boot drives a period, whatever the wall clock does.
TEST(CronTest, ClockStepsNeitherSilenceNorRepeat) {
  struct Step {
    std::chrono::seconds passes;  // On both clocks.
    std::chrono::seconds wall_step;
    int want_started;
  };
  struct Case {
    const char* expr;
    std::vector<Step> steps;
  };
  const Case kCases[] = {
      // Starts 10:00:30; due 10:05. A step back of an hour: next due 9:05.
      {"TZ=UTC */5 * * * *",
       {{0s, -1h, 0}, {300s, 0s, 1}, {0s, 0s, 1}, {300s, 0s, 2}}},
      // A step forward past several due times gives one run, then the
      // usual due times.
      {"TZ=UTC */5 * * * *",
       {{0s, 3h, 1}, {0s, 0s, 1}, {269s, 0s, 1}, {1s, 0s, 2}}},
      // A period counts time since boot: neither step moves it.
      {"@every 30s", {{0s, -1h, 0}, {29s, 0s, 0}, {1s, 0s, 1}, {0s, 2h, 1}, {30s, 0s, 2}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto wall = std::make_shared<FakeClock>(At("2026-01-05T10:00:30Z"));
    auto boot = std::make_shared<std::atomic<std::chrono::nanoseconds>>(std::chrono::hours(5));
    auto runs = std::make_shared<Runs>();
    std::unique_ptr<Cron> cron =
        CronTestPeer::WithClocks([wall] { return wall->Now(); }, [boot] { return boot->load(); });
    ASSERT_TRUE(cron->AddFunc(c.expr, Job(runs)).ok());
    cron->Start();
    Settle();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      // The clocks move together, then the wall clock steps.
      *boot = boot->load() + step.passes;
      wall->Set(wall->Now() + step.passes + step.wall_step);
      Settle();
      EXPECT_EQ(runs->started.load(), step.want_started);
    }
    cron.reset();
    EXPECT_TRUE(Eventually([&] { return runs->finished == runs->started; }));
  }
}

// Runs start a fixed delay after their due times: a due time just before
// the start still gets its run.
TEST(CronTest, DelayedRuns) {
  struct Case {
    const char* expr;
    std::vector<std::pair<const char*, int>> steps;  // The time, the runs started by then.
  };
  const Case kCases[] = {
      {"TZ=UTC */5 * * * *",
       {{"2026-01-05T10:00:41Z", 0}, {"2026-01-05T10:00:42Z", 1}, {"2026-01-05T10:05:41Z", 1},
        {"2026-01-05T10:05:42Z", 2}}},
      {"@every 300s",
       {{"2026-01-05T10:05:41Z", 0}, {"2026-01-05T10:05:42Z", 1}, {"2026-01-05T10:10:41Z", 1},
        {"2026-01-05T10:10:42Z", 2}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    auto clock = std::make_shared<FakeClock>(At("2026-01-05T10:00:00Z"));
    auto runs = std::make_shared<Runs>();
    std::unique_ptr<Cron> cron = CronTestPeer::WithClock([clock] { return clock->Now(); });
    ASSERT_TRUE(cron->AddFunc(c.expr, Job(runs), 42s).ok());
    cron->Start();
    for (const auto& [at, want] : c.steps) {
      SCOPED_TRACE(at);
      clock->Set(At(at));
      Settle();
      EXPECT_EQ(runs->started.load(), want);
    }
    cron.reset();
    EXPECT_TRUE(Eventually([&] { return runs->finished == runs->started; }));
  }
}

TEST(CronTest, RunsOverlapAndOutliveStop) {
  auto clock = std::make_shared<FakeClock>(At("2026-01-05T10:00:00Z"));
  auto runs = std::make_shared<Runs>();
  runs->release = false;
  std::unique_ptr<Cron> cron = CronTestPeer::WithClock([clock] { return clock->Now(); });
  ASSERT_TRUE(cron->AddFunc("@every 1s", Job(runs)).ok());
  cron->Start();

  clock->Set(At("2026-01-05T10:00:01Z"));
  ASSERT_TRUE(Eventually([&] { return runs->started == 1; }));
  // The first run is still going when the second is due.
  clock->Set(At("2026-01-05T10:00:02Z"));
  ASSERT_TRUE(Eventually([&] { return runs->started == 2; }));
  EXPECT_EQ(runs->max_running.load(), 2);
  EXPECT_FALSE(runs->on_caller_thread.load());

  // Stop returns with both runs still blocked, and nothing starts after it.
  cron->Stop();
  EXPECT_EQ(runs->running.load(), 2);
  clock->Set(At("2026-01-05T10:00:10Z"));
  Settle();
  EXPECT_EQ(runs->started.load(), 2);

  // Nor does the destructor wait for them.
  cron.reset();
  EXPECT_EQ(runs->running.load(), 2);
  runs->release = true;
  EXPECT_TRUE(Eventually([&] { return runs->finished == 2; }));
}

TEST(CronTest, AddAfterStartAndRestart) {
  auto clock = std::make_shared<FakeClock>(At("2026-01-05T10:00:00Z"));
  auto runs = std::make_shared<Runs>();
  std::unique_ptr<Cron> cron = CronTestPeer::WithClock([clock] { return clock->Now(); });
  cron->Start();
  cron->Start();  // no-op

  Result<int> bad = cron->AddFunc("* * * * * *", Job(runs));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "expected exactly 5 fields, found 6: [* * * * * *]");
  Result<int> first = cron->AddFunc("@every 10s", Job(runs));
  Result<int> second = cron->AddFunc("TZ=UTC 1 10 * * *", Job(runs));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);

  clock->Set(At("2026-01-05T10:00:10Z"));
  ASSERT_TRUE(Eventually([&] { return runs->started == 1; }));
  cron->Stop();
  cron->Stop();  // no-op
  clock->Set(At("2026-01-05T10:00:40Z"));
  Settle();
  EXPECT_EQ(runs->started.load(), 1);

  // A restart schedules afresh from its own start: both entries fire at 10:01.
  cron->Start();
  clock->Set(At("2026-01-05T10:00:49Z"));
  Settle();
  EXPECT_EQ(runs->started.load(), 1);
  clock->Set(At("2026-01-05T10:01:00Z"));
  EXPECT_TRUE(Eventually([&] { return runs->started == 3; }));
  cron.reset();
  EXPECT_TRUE(Eventually([&] { return runs->finished == runs->started; }));
}

TEST(CronTest, EverySecondOnTheRealClock) {
  auto runs = std::make_shared<Runs>();
  {
    Cron cron;
    ASSERT_TRUE(cron.AddFunc("@every 1s", Job(runs)).ok());
    cron.Start();
    std::this_thread::sleep_for(3200ms);
  }
  // Due at the next three whole seconds after the start, four when it began late in a second.
  EXPECT_GE(runs->started.load(), 2);
  EXPECT_LE(runs->started.load(), 4);
  EXPECT_FALSE(runs->on_caller_thread.load());
  EXPECT_TRUE(Eventually([&] { return runs->finished == runs->started; }));
}

}  // namespace
}  // namespace platform::cron
