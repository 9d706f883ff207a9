#include "platform/cron/cron.h"

#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "platform/format.h"
#include "platform/wide.h"

namespace platform::cron {
namespace {

using std::chrono::seconds;
using Seconds = cctz::time_point<cctz::seconds>;

// ---- Duration text ("1h30m", "1.5s") -----------------------------------

// Nanoseconds in `text`: an optional sign, then decimal numbers each with a
// unit (ns, us, µs, ms, s, m, h).
Result<int64_t> ParseNanos(std::string_view text) {
  auto invalid = [&] { return Error::New("invalid duration " + Quote(text)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  auto digit = [](char c) { return c >= '0' && c <= '9'; };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !digit(s[0])) return invalid();
    uint64_t whole = 0;
    bool has_whole = false;
    while (!s.empty() && digit(s[0])) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      if (whole > kLimit) return invalid();
      has_whole = true;
      s.remove_prefix(1);
    }
    uint64_t frac = 0, scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && digit(s[0])) {
        // Past the 18th digit a fraction weighs under a nanosecond in any unit.
        if (scale < 1'000'000'000'000'000'000) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        has_frac = true;
        s.remove_prefix(1);
      }
    }
    if (!has_whole && !has_frac) return invalid();

    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !digit(s[n])) ++n;
    if (n == 0) return Error::New("missing unit in duration " + Quote(text));
    std::string_view unit = s.substr(0, n);
    s.remove_prefix(n);
    uint64_t per;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {  // micro sign, Greek mu
      per = 1'000;
    } else if (unit == "ms") {
      per = 1'000'000;
    } else if (unit == "s") {
      per = 1'000'000'000;
    } else if (unit == "m") {
      per = 60'000'000'000;
    } else if (unit == "h") {
      per = 3'600'000'000'000;
    } else {
      return Error::New("unknown unit " + Quote(unit) + " in duration " + Quote(text));
    }

    if (whole > kLimit / per) return invalid();
    uint64_t v = whole * per;
    // frac < scale: the quotient is below `per`.
    v += Wide::Product(frac, per).DivMod(scale).quotient.lo;
    if (v > kLimit) return invalid();
    total += v;
    if (total > kLimit) return invalid();
  }
  if (negative) return total == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total);
  if (total == kLimit) return invalid();
  return static_cast<int64_t>(total);
}

// ---- Schedules -----------------------------------------------------------

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(seconds period) : period_(period) {}

  std::optional<TimePoint> Next(TimePoint t) const override {
    // The clock's range ends in the year 2262: a time beyond it never comes
    // (and would overflow).
    const auto from = std::chrono::floor<seconds>(t);
    constexpr auto kLast = std::chrono::floor<seconds>(TimePoint::max());
    if (period_ > kLast - from) return std::nullopt;
    return from + period_;
  }
  std::optional<seconds> Period() const override { return period_; }

 private:
  seconds period_;
};

// Lowest set bit of `mask` at `from` or above, or -1.
int NextBit(uint64_t mask, int from) {
  uint64_t rest = mask >> from;
  return rest == 0 ? -1 : from + std::countr_zero(rest);
}

cctz::civil_minute CeilMinute(const cctz::civil_second& cs) {
  cctz::civil_minute m(cs);
  return cs.second() == 0 ? m : m + 1;
}

struct Fields {
  uint64_t minutes = 0;   // bits 0-59
  uint64_t hours = 0;     // bits 0-23
  uint64_t days = 0;      // bits 1-31
  uint64_t months = 0;    // bits 1-12
  uint64_t weekdays = 0;  // bits 0-6, 0 = Sunday
  // A "*" (unstepped) in either day field makes a day match both; two
  // restricted fields match a day in either.
  bool days_star = false;
  bool weekdays_star = false;
};

class FieldSchedule final : public Schedule {
 public:
  FieldSchedule(const Fields& f, cctz::time_zone zone)
      : f_(f), zone_(zone), every_hour_(f.hours == (uint64_t{1} << 24) - 1) {}

  std::optional<TimePoint> Next(TimePoint t) const override {
    Seconds ts = std::chrono::floor<seconds>(t);
    cctz::time_zone::absolute_lookup now = zone_.lookup(ts);
    const cctz::civil_second& cs = now.cs;
    cctz::civil_minute limit(cs.year() + 5, cs.month(), cs.day(), cs.hour(), cs.minute());
    return every_hour_ ? NextOnRealClock(ts, now.cs, limit) : NextOnWallClock(t, now.cs, limit);
  }

 private:
  bool DayMatches(const cctz::civil_day& d) const {
    bool dom = (f_.days >> d.day()) & 1;
    // cctz numbers weekdays from Monday; ours start at Sunday.
    int wd = (static_cast<int>(cctz::get_weekday(d)) + 1) % 7;
    bool dow = (f_.weekdays >> wd) & 1;
    return f_.days_star || f_.weekdays_star ? dom && dow : dom || dow;
  }

  // The first matching wall-clock minute in [c, end). Skips whole months,
  // days and hours, so five years cost a few hundred steps at most.
  std::optional<cctz::civil_minute> NextMatch(cctz::civil_minute c, cctz::civil_minute end) const {
    while (c < end) {
      int month = NextBit(f_.months, c.month());
      if (month < 0) {
        c = cctz::civil_minute(cctz::civil_year(c) + 1);
        continue;
      }
      if (month != c.month()) {
        c = cctz::civil_minute(c.year(), month, 1, 0, 0);
        continue;
      }
      cctz::civil_day day(c);
      if (!DayMatches(day)) {
        c = cctz::civil_minute(day + 1);
        continue;
      }
      int hour = NextBit(f_.hours, c.hour());
      if (hour < 0) {
        c = cctz::civil_minute(day + 1);
        continue;
      }
      int minute = hour == c.hour() ? NextBit(f_.minutes, c.minute()) : NextBit(f_.minutes, 0);
      if (minute < 0) {
        c = cctz::civil_minute(cctz::civil_hour(c.year(), c.month(), c.day(), hour) + 1);
        continue;
      }
      c = cctz::civil_minute(c.year(), c.month(), c.day(), hour, minute);
      if (c < end) return c;
      break;
    }
    return std::nullopt;
  }

  // Particular hours: each matching wall time maps to one instant, the first
  // instant after a gap or the first of two occurrences. That map never goes
  // backwards, so walking wall time in order finds the earliest instant.
  std::optional<TimePoint> NextOnWallClock(TimePoint t, const cctz::civil_second& cs,
                                           cctz::civil_minute limit) const {
    cctz::civil_minute c = cctz::civil_minute(cs) + 1;
    while (auto m = NextMatch(c, limit)) {
      cctz::time_zone::civil_lookup cl = zone_.lookup(cctz::civil_second(*m));
      Seconds at = cl.kind == cctz::time_zone::civil_lookup::SKIPPED ? cl.trans : cl.pre;
      // Only a repeated hour or a gap (several minutes mapped to one
      // instant) can yield times not after t.
      if (at > t) return at;
      c = *m + 1;
    }
    return std::nullopt;
  }

  // Every hour: walk the stretches of constant offset in real-time order;
  // inside one, wall time and real time advance together.
  std::optional<TimePoint> NextOnRealClock(Seconds ts, const cctz::civil_second& cs,
                                           cctz::civil_minute limit) const {
    Seconds ref_at = ts;  // an instant of the stretch and its wall time
    cctz::civil_second ref_cs = cs;
    cctz::civil_minute from = cctz::civil_minute(cs) + 1;
    for (;;) {
      cctz::time_zone::civil_transition tr;
      bool more = zone_.next_transition(ref_at, &tr);
      cctz::civil_minute end = more ? std::min(CeilMinute(tr.from), limit) : limit;
      if (auto m = NextMatch(from, end)) return ref_at + seconds(cctz::civil_second(*m) - ref_cs);
      if (!more || end >= limit) return std::nullopt;
      Seconds next_at = zone_.lookup(tr.to).trans;
      if (next_at <= ref_at) return std::nullopt;  // no progress: give up rather than spin
      ref_at = next_at;
      ref_cs = tr.to;
      from = CeilMinute(tr.to);
    }
  }

  Fields f_;
  cctz::time_zone zone_;
  bool every_hour_;
};

// ---- Expression text -------------------------------------------------------

struct Bounds {
  int min;
  int max;
  const char* const* names;  // lower case, index 0 = `min`; null for none
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul",
                                       "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr Bounds kMinute{0, 59, nullptr};
constexpr Bounds kHour{0, 23, nullptr};
constexpr Bounds kDayOfMonth{1, 31, nullptr};
constexpr Bounds kMonth{1, 12, kMonthNames};
constexpr Bounds kDayOfWeek{0, 6, kDayNames};

// A decimal integer with an optional sign, not negative.
Result<int64_t> ParseInt(std::string_view text, std::string_view item) {
  auto parsed = platform::ParseInt(text);
  if (!parsed.ok()) return Error::New(fmt::format("failed to parse int from {}: {}", text, parsed.err().Message()));
  const int64_t n = *parsed;
  if (n < 0) return Error::New(fmt::format("negative number ({}) not allowed: {}", n, item));
  return n;
}

Result<int64_t> ParseValue(std::string_view text, std::string_view item, const Bounds& b) {
  if (b.names != nullptr) {
    for (int i = 0; b.names[i] != nullptr; ++i) {
      if (EqualFold(text, b.names[i])) return int64_t{b.min + i};
    }
  }
  return ParseInt(text, item);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// Adds one item ("*", "?", "a", "a-b", each optionally "/n") to `bits`.
// `star` is set for a whole-range item stepping by 1.
Error ParseItem(std::string_view item, const Bounds& b, uint64_t& bits, bool& star) {
  std::vector<std::string_view> range_and_step = Split(item, '/');
  if (range_and_step.size() > 2) return Error::New(fmt::format("too many slashes: {}", item));
  std::vector<std::string_view> low_high = Split(range_and_step[0], '-');
  if (low_high.size() > 2) return Error::New(fmt::format("too many hyphens: {}", item));

  int64_t start, end;
  bool whole = range_and_step[0] == "*" || range_and_step[0] == "?";
  if (whole) {
    start = b.min;
    end = b.max;
  } else {
    Result<int64_t> low = ParseValue(low_high[0], item, b);
    if (!low.ok()) return low.err();
    start = end = *low;
    if (low_high.size() == 2) {
      Result<int64_t> high = ParseValue(low_high[1], item, b);
      if (!high.ok()) return high.err();
      end = *high;
    }
  }
  int64_t step = 1;
  if (range_and_step.size() == 2) {
    Result<int64_t> n = ParseInt(range_and_step[1], item);
    if (!n.ok()) return n.err();
    step = *n;
    if (!whole && low_high.size() == 1) end = b.max;  // "a/n" runs to the maximum
  }

  if (start < b.min) {
    return Error::New(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, item));
  }
  if (end > b.max) {
    return Error::New(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, item));
  }
  if (start > end) {
    return Error::New(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, item));
  }
  if (step == 0) return Error::New(fmt::format("step of range should be a positive number: {}", item));

  for (int64_t v = start;; v += step) {
    bits |= uint64_t{1} << v;
    if (end - v < step) break;
  }
  if (whole && step == 1) star = true;
  return Error();
}

Error ParseField(std::string_view field, const Bounds& b, uint64_t& bits, bool& star) {
  for (std::string_view item : Split(field, ',')) {
    if (Error err = ParseItem(item, b, bits, star)) return err;
  }
  return Error();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t begin = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > begin) fields.push_back(s.substr(begin, i - begin));
  }
  return fields;
}

Result<std::shared_ptr<Schedule>> ParseFields(std::string_view text, const cctz::time_zone& zone) {
  std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() != 5) {
    return Error::New(fmt::format("expected exactly 5 fields, found {}: [{}]", fields.size(), fmt::join(fields, " ")));
  }
  Fields f;
  bool unused = false;
  if (Error err = ParseField(fields[0], kMinute, f.minutes, unused)) return err;
  if (Error err = ParseField(fields[1], kHour, f.hours, unused)) return err;
  if (Error err = ParseField(fields[2], kDayOfMonth, f.days, f.days_star)) return err;
  if (Error err = ParseField(fields[3], kMonth, f.months, unused)) return err;
  if (Error err = ParseField(fields[4], kDayOfWeek, f.weekdays, f.weekdays_star)) return err;
  return std::shared_ptr<Schedule>(std::make_shared<FieldSchedule>(f, zone));
}

Result<std::shared_ptr<Schedule>> ParseDescriptor(std::string_view text, const cctz::time_zone& zone) {
  struct Alias {
    std::string_view name;
    std::string_view fields;
  };
  static constexpr Alias kAliases[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
  };
  for (const Alias& a : kAliases) {
    if (text == a.name) return ParseFields(a.fields, zone);
  }
  constexpr std::string_view kEvery = "@every ";
  if (text.starts_with(kEvery)) {
    Result<int64_t> ns = ParseNanos(text.substr(kEvery.size()));
    if (!ns.ok()) return Error::New(fmt::format("failed to parse duration {}: {}", text, ns.err().Message()));
    int64_t secs = *ns / 1'000'000'000;
    return std::shared_ptr<Schedule>(std::make_shared<EverySchedule>(seconds(std::max<int64_t>(secs, 1))));
  }
  return Error::New(fmt::format("unrecognized descriptor: {}", text));
}

// A regular file in the zone database (TZDIR, as the zone library reads it).
bool IsZoneFile(const std::string& name) {
  const char* dir = std::getenv("TZDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
  struct stat st;
  return name.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<cctz::time_zone> LoadZone(const std::string& name) {
  // Names come from a remote party: keep them inside the zone database.
  auto bad = [&](const std::string& why) { return Error::New(fmt::format("provided bad location {}: {}", name, why)); };
  if (name.empty() || name.front() == '/' || name == ".." || name.starts_with("../") ||
      name.find("/../") != std::string::npos || name.ends_with("/..")) {
    return bad("invalid location name");
  }
  // The zone library opens "file:" names as paths of their own and keeps
  // every name it was asked for, found or not, until the process ends; so
  // only names of zone files reach it (and "UTC", which needs no file).
  if (name != "UTC" && !IsZoneFile(name)) return bad("unknown time zone " + name);
  cctz::time_zone zone;
  if (!cctz::load_time_zone(name, &zone)) return bad("unknown time zone " + name);
  return zone;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  Result<int64_t> ns = ParseNanos(text);
  if (!ns.ok()) return ns.err();
  return std::chrono::nanoseconds(*ns);
}

Result<std::shared_ptr<Schedule>> Parse(std::string_view expr) {
  cctz::time_zone zone;
  std::string_view rest = expr;
  size_t prefix = expr.starts_with("TZ=") ? 3 : expr.starts_with("CRON_TZ=") ? 8 : 0;
  if (prefix != 0) {
    size_t space = expr.find(' ', prefix);
    Result<cctz::time_zone> loaded = LoadZone(std::string(expr.substr(prefix, space - prefix)));
    if (!loaded.ok()) return loaded.err();
    zone = *loaded;
    rest = space == std::string_view::npos ? std::string_view() : TrimSpace(expr.substr(space));
  } else {
    zone = cctz::local_time_zone();
  }
  if (rest.starts_with('@')) return ParseDescriptor(rest, zone);
  return ParseFields(rest, zone);
}

// ---- Runner ------------------------------------------------------------------

struct Cron::Impl {
  using Nanos = std::chrono::nanoseconds;
  struct Entry {
    int id;
    std::shared_ptr<Schedule> schedule;
    std::function<void()> job;
    Nanos delay;
    // When it runs next: a wall-clock time for a calendar schedule, a time
    // since boot for a period. None: not running, or never due.
    std::optional<TimePoint> next;
    std::optional<Nanos> next_since_boot;

    // Plans the first run from `t`/`boot`, or the one after a run then.
    void Plan(TimePoint t, Nanos boot, bool after_run) {
      if (std::optional<seconds> period = schedule->Period()) {
        next_since_boot = boot + *period + (after_run ? Nanos(0) : delay);
        return;
      }
      std::optional<TimePoint> due = schedule->Next(t - std::chrono::duration_cast<TimePoint::duration>(delay));
      next = due ? std::optional<TimePoint>(*due + std::chrono::duration_cast<TimePoint::duration>(delay))
                 : std::nullopt;
    }
    // How long until it is due (zero or less: due now), or none.
    std::optional<Nanos> Left(TimePoint t, Nanos boot) const {
      if (next_since_boot) return *next_since_boot - boot;
      if (next) return std::chrono::duration_cast<Nanos>(*next - t);
      return std::nullopt;
    }
  };

  Impl(std::function<TimePoint()> now_fn, std::function<Nanos()> boot_fn, Nanos wait_cap)
      : now(std::move(now_fn)), since_boot(std::move(boot_fn)), max_wait(wait_cap) {}

  // Calendar due times computed afresh when the wall clock stepped since
  // the last look.
  void FollowClockSteps(TimePoint t, Nanos boot) {
    if (last_look) {
      Nanos drift = std::chrono::duration_cast<Nanos>(t - last_look->first) - (boot - last_look->second);
      if (drift > kClockStep || drift < -kClockStep) {
        for (Entry& e : entries) {
          if (e.next && *e.next > t) e.Plan(t, boot, false);
        }
      }
    }
    last_look = {t, boot};
  }

  void Run() {
    std::unique_lock lock(mu);
    while (running) {
      TimePoint t = now();
      Nanos boot = since_boot();
      FollowClockSteps(t, boot);
      std::optional<Nanos> earliest;
      for (const Entry& e : entries) {
        std::optional<Nanos> left = e.Left(t, boot);
        if (left && (!earliest || *left < *earliest)) earliest = left;
      }
      if (!earliest || *earliest > Nanos(0)) {
        Nanos wait = max_wait;
        if (earliest) wait = std::min(wait, *earliest);
        // A relative wait runs on the monotonic clock; the cap bounds how
        // late a wall-clock jump or a suspension is noticed.
        cv.wait_for(lock, wait);
        continue;
      }
      for (Entry& e : entries) {
        std::optional<Nanos> left = e.Left(t, boot);
        if (!left || *left > Nanos(0)) continue;
        // Started under `mu`, so none starts once Stop has cleared `running`.
        try {
          std::thread(e.job).detach();
        } catch (const std::system_error& failure) {
          // Out of threads: this run is lost, later ones are tried again.
          if (on_start_failure) on_start_failure(failure);
        }
        // From the time of waking: missed times give one run, not many.
        e.Plan(t, boot, true);
      }
    }
  }

  const std::function<TimePoint()> now;
  const std::function<Nanos()> since_boot;
  const Nanos max_wait;

  std::mutex lifecycle_mu;  // serialises Start and Stop
  std::jthread loop;        // Guarded by lifecycle_mu.

  std::mutex mu;
  std::condition_variable cv;
  bool running = false;        // Guarded by mu.
  int last_id = 0;             // Guarded by mu.
  std::vector<Entry> entries;  // Guarded by mu.
  // Both clocks when the loop last read them.
  std::optional<std::pair<TimePoint, Nanos>> last_look;            // Guarded by mu.
  std::function<void(const std::system_error&)> on_start_failure;  // Guarded by mu.
};

namespace {

// CLOCK_BOOTTIME: monotonic, and it goes on while the machine is suspended.
std::chrono::nanoseconds SinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Cron::Cron() : Cron([] { return std::chrono::system_clock::now(); }, SinceBoot, std::chrono::minutes(1)) {}

Cron::Cron(std::function<TimePoint()> now, std::function<std::chrono::nanoseconds()> since_boot,
           std::chrono::nanoseconds max_wait)
    : impl_(std::make_shared<Impl>(std::move(now), std::move(since_boot), max_wait)) {}

Cron::~Cron() { Stop(); }

Result<int> Cron::AddFunc(std::string_view expr, std::function<void()> job, std::chrono::nanoseconds delay) {
  Result<std::shared_ptr<Schedule>> schedule = Parse(expr);
  if (!schedule.ok()) return schedule.err();
  std::lock_guard lock(impl_->mu);
  Impl::Entry e{++impl_->last_id, std::move(*schedule), std::move(job), delay, std::nullopt, std::nullopt};
  if (impl_->running) e.Plan(impl_->now(), impl_->since_boot(), false);
  impl_->entries.push_back(std::move(e));
  impl_->cv.notify_all();
  return impl_->last_id;
}

void Cron::Start() {
  std::lock_guard life(impl_->lifecycle_mu);
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->running) return;
    impl_->running = true;
    TimePoint t = impl_->now();
    std::chrono::nanoseconds boot = impl_->since_boot();
    impl_->last_look.reset();
    for (Impl::Entry& e : impl_->entries) e.Plan(t, boot, false);
  }
  try {
    impl_->loop = std::jthread([impl = impl_.get()] { impl->Run(); });
  } catch (...) {
    std::lock_guard lock(impl_->mu);
    impl_->running = false;
    throw;
  }
}

void Cron::OnStartFailure(std::function<void(const std::system_error&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->on_start_failure = std::move(handler);
}

void Cron::Stop() {
  std::lock_guard life(impl_->lifecycle_mu);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->cv.notify_all();
  }
  impl_->loop.join();
}

}  // namespace platform::cron
