#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"

namespace platform::cron {

using TimePoint = std::chrono::system_clock::time_point;

// When a job is due. Parse makes one from an expression.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first due time strictly after `t`, or none when there is none within
  // five years.
  virtual std::optional<TimePoint> Next(TimePoint t) const = 0;
  // The period of a fixed-period schedule ("@every"), or none for one of
  // the calendar.
  virtual std::optional<std::chrono::seconds> Period() const { return std::nullopt; }
};

// Parses a five-field expression (minute hour day-of-month month
// day-of-week), a descriptor (@yearly, @annually, @monthly, @weekly, @daily,
// @midnight, @hourly, @every <duration>), optionally prefixed with
// "TZ=<zone> " or "CRON_TZ=<zone> " (a name from the zone database, not a
// path); without a prefix, times are in the local zone (honouring TZ). Errors carry the parser's fixed messages, e.g.
// "expected exactly 5 fields, found 6: [a b c d e f]".
//
// Five-field schedules fire at second 0 of each matching wall-clock minute.
// Around daylight-saving changes they keep to what a person expects:
//  - When the hour field names particular hours (anything that does not cover
//    all 24), a matching wall time that does not exist (skipped by a spring
//    change) fires once, at the first instant after the gap, and one that
//    exists twice (autumn change) fires once, at its first occurrence.
//  - When the hour field covers every hour ("*"), times follow the real
//    clock: minutes inside a gap do not exist and are skipped, and minutes of
//    a repeated hour fire in both occurrences.
// "@every <duration>" is a fixed period: Next(t) is t (whole seconds) plus
// the period, which is rounded down to whole seconds and at least 1 s.
Result<std::shared_ptr<Schedule>> Parse(std::string_view expr);

// A duration as "@every" takes it ("90s", "1h30m", "1.5m"): an optional
// sign, then decimal numbers each with a unit (ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Runs jobs on their schedules. Each due run starts in a thread of its own
// (runs may overlap); when several due times passed while the process was
// suspended, a job runs once on waking. Writes no log output.
//
// Calendar schedules follow the wall clock: when it steps (by more than
// kClockStep against the time since boot), due times are computed afresh
// from the new time, so a step back never silences a job and a step
// forward gives at most one late run. Fixed periods run on the time since
// boot, which no step of the wall clock moves.
//
// Threads: all methods may be called from any thread. The destructor stops
// the scheduler; it does not wait for running jobs, which hold on to what
// their function captured.
class Cron {
 public:
  // A difference between the wall clock's advance and the time since boot's
  // beyond this is a step of the wall clock.
  static constexpr std::chrono::seconds kClockStep{5};

  Cron();
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds `job` for `expr`, each run `delay` after its due time: its entry
  // ID, or the parse error (nothing added).
  Result<int> AddFunc(std::string_view expr, std::function<void()> job,
                      std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));
  // Starts firing due jobs; a no-op when running.
  void Start();
  // No job starts after Stop returns; jobs already running continue.
  void Stop();
  // Told, on the scheduler's own thread, when a due run could not start for
  // want of a thread: that run is lost, later ones are tried again.
  void OnStartFailure(std::function<void(const std::system_error&)> handler);

 private:
  // Tests take fake clocks (the wall clock, and the time since boot);
  // `max_wait` caps each sleep of the loop, so a jump of the clock is
  // noticed within it.
  friend class CronTestPeer;
  Cron(std::function<TimePoint()> now, std::function<std::chrono::nanoseconds()> since_boot,
       std::chrono::nanoseconds max_wait);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::cron
