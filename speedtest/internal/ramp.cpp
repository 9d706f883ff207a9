#include "speedtest/internal/ramp.h"

#include <algorithm>

namespace speedtest::internal {

double Ramp::Span::Rate() const {
  const double seconds = std::chrono::duration<double>(end - start).count();
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

Ramp::Ramp(Clock::time_point start, int64_t workers, int64_t max_workers, std::chrono::nanoseconds round_trip)
    : start_{start, 0},
      max_workers_(max_workers),
      round_trip_(round_trip),
      workers_(workers),
      workers_since_(start),
      interval_start_{start, 0} {}

double Ramp::RateBetween(const Mark& a, const Mark& b) {
  return Span{a.at, b.at, b.total - a.total}.Rate();
}

bool Ramp::WaitsCost(const Mark& here, int64_t requests) const {
  const double seconds = std::chrono::duration<double>(here.at - workers_since_).count();
  if (round_trip_ < kShortestWaitedRoundTrip || seconds <= 0) return false;
  const double answered_per_second = static_cast<double>(requests - requests_since_) / seconds;
  const double workers = static_cast<double>(workers_);
  const double idle = std::chrono::duration<double>(round_trip_).count() * answered_per_second / (workers * workers);
  return idle > kIdleShare;
}

int64_t Ramp::Tick(Clock::time_point now, int64_t total, int64_t requests) {
  const Mark here{now, total};
  last_ = here;
  if (warm_) return workers_;
  if (!first_data_) {
    // Intervals that moved nothing yet are not judged: the first one with
    // data sets the baseline, and the warm-up's limits count from it.
    if (total <= 0) {
      if (now - interval_start_.at >= kInterval) interval_start_ = here;
      return workers_;
    }
    first_data_ = interval_start_;
    workers_since_ = interval_start_.at;
  }
  if (now - interval_start_.at < kInterval) return workers_;

  const double rate = RateBetween(interval_start_, here);
  interval_start_ = here;
  if (now - first_data_->at >= kLongestWarmUp) {
    warm_ = here;
    return workers_;
  }
  if (settling_) {
    settling_ = false;
    return workers_;
  }
  const bool growing = !baseline_ || rate > *baseline_ * (1 + kGrowth);
  const bool can_grow = !growth_stopped_ && workers_ < max_workers_;
  // Requests that fail at once without moving a byte say nothing of a
  // link's idle time.
  const bool waits_cost = can_grow && rate > 0 && WaitsCost(here, requests);
  if (!growing && !waits_cost) {
    if (++flat_ >= 2) warm_ = here;
    return workers_;
  }
  flat_ = 0;
  if (growing) baseline_ = rate;
  const bool doubles = waits_cost || (growing && can_grow && workers_ < kMostWorkersByRate);
  // The first interval only sets the baseline: it holds the connections'
  // opening.
  if (now - first_data_->at >= 2 * kInterval && doubles) {
    workers_ = std::min(workers_ * 2, max_workers_);
    workers_since_ = now;
    requests_since_ = requests;
    settling_ = true;
  }
  return workers_;
}

std::optional<Ramp::Span> Ramp::Measured() const {
  if (!last_) return std::nullopt;
  // A span that moved nothing (the link stalled after its first bytes) says
  // nothing of the link: the whole direction does.
  const bool span = warm_ && warm_->at < last_->at && last_->total > warm_->total;
  const Mark& from = span ? *warm_ : start_;
  return Span{from.at, last_->at, last_->total - from.total};
}

}  // namespace speedtest::internal
