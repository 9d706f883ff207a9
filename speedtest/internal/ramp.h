#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace speedtest::internal {

// The warm-up of one throughput direction, and the span its rate is taken
// over.
//
// A request waits a round trip for its answer before the next one starts on
// its connection, so on a link with a long round trip a few workers leave
// it idle much of the time. While the rate still grows, the direction
// doubles its workers (up to kMostWorkersByRate); once the rate has not
// risen by kGrowth over two intervals in a row (new connections take a few
// round trips to open and speed up), or the warm-up has lasted
// kLongestWarmUp, the measured span begins. The rate alone can miss what
// the waits cost: while other connections only partly fill a waiting one's
// share, more workers add a few per cent per doubling, within a
// half-second's noise. So the direction also doubles while the round trip
// each request waits for its answer, spread over the workers, could still
// leave more than kIdleShare of the link idle (up to the direction's bound;
// the round trip is the server's, from the latency test; unknown or below
// kShortestWaitedRoundTrip: the rate decides alone). Slow start, new connections and the growth itself are therefore
// outside the figure, as a reference tool's omitted first second is; on a
// link that is full from the start the span begins after 1.5 s.
//
// Fed by the sampler with the direction's byte total at every tick. Rates
// are bytes per second over real elapsed time, so a late or missed tick
// moves no byte from one span into another.
//
// Threads: not synchronised; one owner at a time.
class Ramp {
 public:
  using Clock = std::chrono::steady_clock;

  // Rates are compared over intervals of this length.
  static constexpr std::chrono::milliseconds kInterval{500};
  // A rise below this share counts as no growth.
  static constexpr double kGrowth = 0.05;
  // A worker's wait for its answers may leave at most this share of the link
  // idle: round trip x requests answered per second / workers^2. The model
  // assumes the other connections take up a waiting one's share at once;
  // TCP connections do not, so the link loses several times that (sixteen
  // uploads at 200 Mbit/s and 100 ms: 0.9 % by the model, 5 % measured).
  static constexpr double kIdleShare = 0.005;
  // Below this round trip the rate decides alone: a request's wait is then
  // mostly the two hosts' own work, which more connections on the same
  // cores do not remove.
  static constexpr std::chrono::milliseconds kShortestWaitedRoundTrip{1};
  // The rate alone doubles the workers up to this many; beyond, only the
  // waits do. With many connections a half-second that looks 5 % faster is
  // mostly data a loss held back arriving at once, not growth: at 50 Mbit/s
  // and 100 ms such rises took a download to 32 connections, whose losses
  // left the link a tenth short. Each doubling past eight also overfills a
  // small buffer: the losses hold data back behind holes that the span then
  // counts when the resent packets come in, a few per cent above what the
  // link carried.
  static constexpr int64_t kMostWorkersByRate = 8;
  // The measured span begins by then at the latest.
  static constexpr std::chrono::seconds kLongestWarmUp{5};

  // What the final rate is made of.
  struct Span {
    Clock::time_point start;
    Clock::time_point end;
    int64_t bytes = 0;
    // Bytes per second; 0 for an empty span.
    double Rate() const;
  };

  // A direction that began at `start` with `workers` workers and may grow
  // to `max_workers` (no growth when that is not above `workers`), to a
  // server `round_trip` away (zero: unknown).
  Ramp(Clock::time_point start, int64_t workers, int64_t max_workers,
       std::chrono::nanoseconds round_trip = std::chrono::nanoseconds{0});

  // One sampler tick: the direction's byte total at `now`, and how many
  // requests the servers have answered. Returns the number of workers
  // wanted from now on (never fewer than before). Until the first byte
  // arrives nothing is judged: a slow first answer (a long round trip, a
  // TLS handshake) is no interval without growth, and the warm-up's limits
  // count from there.
  int64_t Tick(Clock::time_point now, int64_t total, int64_t requests = 0);

  // The measured span so far: from the end of the warm-up to the latest
  // tick; from the direction's start when it ended before the warm-up did,
  // or when nothing moved after the warm-up. None before the first tick.
  std::optional<Span> Measured() const;

  // No more workers from now on: a server refused a request.
  void StopGrowth() { growth_stopped_ = true; }

  int64_t Workers() const { return workers_; }
  bool WarmedUp() const { return warm_.has_value(); }

 private:
  struct Mark {
    Clock::time_point at;
    int64_t total = 0;
  };

  static double RateBetween(const Mark& a, const Mark& b);
  // Whether the workers' waits could leave more than kIdleShare of the link
  // idle, judged over the requests completed since the worker count last
  // changed.
  bool WaitsCost(const Mark& here, int64_t requests) const;

  const Mark start_;
  const int64_t max_workers_;
  const std::chrono::nanoseconds round_trip_;
  int64_t workers_;
  // Since when the current workers run, and the requests completed by then.
  Clock::time_point workers_since_;
  int64_t requests_since_ = 0;
  Mark interval_start_;
  // The rate to beat: of the last interval judged (before the latest
  // doubling, when there was one).
  std::optional<double> baseline_;
  // After a doubling one interval passes unjudged: new connections first
  // open and ramp up.
  bool settling_ = false;
  // Judged intervals in a row without growth.
  int flat_ = 0;
  bool growth_stopped_ = false;
  // Where the interval in which the first byte arrived began: the warm-up
  // is judged from there.
  std::optional<Mark> first_data_;
  std::optional<Mark> warm_;  // Where the measured span begins.
  std::optional<Mark> last_;
};

}  // namespace speedtest::internal
