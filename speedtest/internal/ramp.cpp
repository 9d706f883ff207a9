#include "speedtest/internal/ramp.h"

#include <algorithm>

namespace speedtest::internal {

double Ramp::Span::Rate() const {
  const double seconds = std::chrono::duration<double>(end - start).count();
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

Ramp::Ramp(Clock::time_point start, int64_t workers, int64_t max_workers)
    : start_{start, 0}, max_workers_(max_workers), workers_(workers), interval_start_{start, 0} {}

double Ramp::RateBetween(const Mark& a, const Mark& b) {
  return Span{a.at, b.at, b.total - a.total}.Rate();
}

int64_t Ramp::Tick(Clock::time_point now, int64_t total) {
  const Mark here{now, total};
  last_ = here;
  if (warm_ || now - interval_start_.at < kInterval) return workers_;

  const double rate = RateBetween(interval_start_, here);
  interval_start_ = here;
  if (now - start_.at >= kLongestWarmUp) {
    warm_ = here;
    return workers_;
  }
  if (settling_) {
    settling_ = false;
    return workers_;
  }
  const bool growing = !baseline_ || rate > *baseline_ * (1 + kGrowth);
  if (!growing) {
    if (++flat_ >= 2) warm_ = here;
    return workers_;
  }
  flat_ = 0;
  baseline_ = rate;
  // The first interval only sets the baseline: it holds the connections'
  // opening.
  if (now - start_.at >= 2 * kInterval && workers_ < max_workers_) {
    workers_ = std::min(workers_ * 2, max_workers_);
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
