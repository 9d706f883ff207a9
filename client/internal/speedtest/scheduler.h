#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/internal/outbox/outbox.h"
#include "client/internal/speedtest/result.h"
#include "client/internal/state/state.h"
#include "platform/context.h"
#include "platform/cron/cron.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "speedtest/speedtest.h"

namespace client::speedtest {

// What a Scheduler is told at its creation.
struct Options {
  // Options for the engine client of every run: the agent's name the public
  // service (its build setting); tests point it at a local one.
  std::vector<::speedtest::Speedtest::Option> engine;
  // Called with each finished result before it is posted.
  std::function<void(const Result&)> on_result;
  // Called as a run starts, and after every run that started however it
  // ended (with the error that ended it, or none), on the run's thread.
  std::function<void()> on_run_started;
  std::function<void(const platform::Error& err)> on_run_ended;
  // Called when the results waiting for delivery may have changed: how
  // many wait, and the earliest measured_at among them.
  std::function<void(size_t waiting, const std::string& oldest)> on_outbox;
  // Of the outbox in the state directory's "outbox".
  outbox::Limits outbox_limits;
};

// The measurement scheduler: runs one measurement per due time of the
// backend's cron schedule and reports each result.
//
// Threads: SetSchedule and Stop from the run routine's and the poller's
// thread (they hold mu throughout); runs go on threads of the cron
// scheduler, one at a time (a due time that finds a run going is skipped,
// also across schedule changes), and never take mu.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // `webhook` carries the result webhook only; the engine has HTTP clients
  // of its own.
  Scheduler(std::shared_ptr<state::State> st, std::shared_ptr<platform::http::Doer> webhook, Options options);

  // Makes `expr` the measurement schedule, each run starting `splay` after
  // its due time. Empty: nothing happens. The same expression and splay
  // again: nothing happens (also after Stop, and also when it was
  // rejected). Otherwise the current schedule stops and `expr` takes over,
  // or, when it does not parse, nothing is scheduled until a different
  // expression arrives.
  void SetSchedule(const std::string& expr, std::chrono::milliseconds splay = {});
  // SetSchedule with the backend's settings; a splay that does not read
  // (ParseSplay) is logged and left out.
  void Apply(const state::SpeedtestConfig& speedtest);
  // No run starts after Stop; a run in progress goes on. Results held in
  // memory are written out once more, or said to be lost.
  void Stop();

  // One due time of the schedule: a run with its own 600 s deadline, unless
  // a run is still going; its error, or a thread that could not be created,
  // ends up as one "[speedtest] run error: ..." line.
  void job();

  // One measurement: servers, user, selection, latency, download, upload,
  // the result, on_result, the post. Every step ends at ctx's deadline; no
  // throughput test starts after it. A test that moved no data ends the run
  // with ErrNoData, so only figures that describe the link are posted.
  // Returns the error that ended it.
  platform::Error runOnce(const platform::Context& ctx);
  // Posts `result` to the backend's result webhook, always under a key of
  // its own. The document is kept in the outbox first (in memory when that
  // cannot be written); a 2xx answer removes it, a transport error, 408,
  // 429 or 5xx keeps it for DeliverKept ("[speedtest] result kept for later
  // delivery (N waiting)"), and any other answer drops it with a line.
  platform::Error post(const platform::Context& ctx, const Result& result);

  // Sends kept results, oldest first, one request at a time, at most 50 in
  // one call and none after its first minute: call it when the backend has
  // just answered. Never while a run goes on: a run that falls due waits
  // for the request in flight, and delivery stops. A result that fails
  // while the backend takes others waits behind them (Outbox::Failed); two
  // failures in a row, or the only result failing, end the call, and calls
  // within a back-off (one minute, doubling up to an hour) send nothing.
  void DeliverKept(const platform::Context& ctx);

  // Results waiting for delivery, on disk and in memory.
  size_t Waiting();
  // Tells on_outbox what waits now.
  void ReportOutbox();

 private:
  // One attempt to deliver a document; an empty error is a 2xx answer.
  struct Attempt {
    platform::Error err;
    bool keep = false;  // Worth another attempt later.
  };
  Attempt send(const platform::Context& ctx, const std::string& key, const std::string& document);
  std::string webhookURL() const;
  void deliver(const platform::Context& ctx, bool answered);
  void backOff(const platform::Error& err);

  const std::shared_ptr<state::State> st;
  const std::shared_ptr<platform::http::Doer> webhook;
  const Options options;
  outbox::Outbox kept;

  // A run is going (started by any schedule of this Scheduler).
  std::atomic<bool> runInProgress{false};
  // Due times that found the current run going.
  std::atomic<int> skippedDueTimes{0};
  // Held by a run throughout and by each delivery request of kept results:
  // the two never share the link.
  std::mutex linkMu;

  std::mutex deliveryMu;                        // One DeliverKept at a time.
  platform::Clock::time_point nextDelivery{};   // Guarded by deliveryMu.
  platform::Duration deliveryBackoff{};         // Guarded by deliveryMu.

  std::mutex mu;
  std::string cronExpr;                      // Guarded by mu.
  std::chrono::milliseconds cronSplay{};     // Guarded by mu.
  std::unique_ptr<platform::cron::Cron> cr;  // Guarded by mu.
};

// The backend's "splay": a duration as "@every" takes it, 0 to 1 hour;
// empty is 0.
platform::Result<std::chrono::milliseconds> ParseSplay(const std::string& text);

// Where in [0, splay) the runs of the device `device_id` start after their
// due times: the same for a device on every start, spread evenly over
// devices.
std::chrono::milliseconds SplayOffset(const std::string& device_id, std::chrono::milliseconds splay);

// The record of a measured server: latencies and durations in whole
// milliseconds (truncated), rates in Mbit/s (bytes per second / 125000),
// packet loss never below 0, the user's fields when there is a user.
Result BuildResult(const ::speedtest::Server& server, const ::speedtest::User* user,
                   std::chrono::system_clock::time_point measured_at);

// A scheduler with no schedule; nothing is started.
std::shared_ptr<Scheduler> New(std::shared_ptr<state::State> st, std::shared_ptr<platform::http::Doer> webhook,
                               Options options = {});

// Wrapped as "download test: %w" / "upload test: %w" when a throughput test
// reports its failure marker (a rate of -1: no data moved, and more than a
// tenth of its requests failed).
inline const platform::Error ErrNoData = platform::Error::New("no data was transferred");

// Marks post's errors: the run measured, and the result's fate (kept,
// refused, lost) has its own log line, so the run is no "run error".
inline const platform::Error ErrNotPosted = platform::Error::New("result not posted");

}  // namespace client::speedtest
