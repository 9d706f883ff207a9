#pragma once

#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/internal/state/state.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"

namespace client::poll {

// What became of an update attempt: done (the agent runs on), or failed for
// a reason that may pass (the network, a busy server, a full disk).
enum class UpdateVerdict { kDone, kTryAgain };

// When an update whose attempt may succeed later is tried again: after a
// minute, doubling up to an hour, for a day after the first attempt.
struct UpdateRetry {
  platform::Duration first_wait = std::chrono::minutes(1);
  platform::Duration longest_wait = std::chrono::hours(1);
  platform::Duration give_up_after = std::chrono::hours(24);
};

// Notifications of a poll; any may be empty and is then skipped.
struct Callbacks {
  // Called with the measurement settings when a received schedule is
  // non-empty and it or its splay differs from the stored one.
  std::function<void(const state::SpeedtestConfig& speedtest)> OnScheduleChange;
  // Called with the update URL when a received update token is new and an
  // update URL is present, and again while the token stays the same as long
  // as it answers kTryAgain (see UpdateRetry).
  std::function<UpdateVerdict(const std::string& update_url)> OnUpdateTriggered;
  // Called after every poll that received a document, once it is applied:
  // the backend is there to take what waits for it.
  std::function<void()> OnBackendAnswered;
  // Called after every poll: whether a document came, the poll's outcome
  // in a few words ("config ok", or why it failed) and the document's
  // version.
  std::function<void(bool ok, const std::string& detail, const std::string& config_version)> OnPolled;
};

// The request of one configuration poll: the device's document, asked for
// with the API key and this build's version.
platform::Result<platform::http::Request> ConfigRequest(const state::State& st, const std::string& version);

// Keeps the agent in step with the backend: fetches the device's
// configuration document at start and then at a fixed interval, stores every
// document it receives, and reports schedule changes and update triggers.
//
// Threads: one thread only, the one that calls Run; the callbacks run on it.
class Poller {
 public:
  Poller(std::shared_ptr<state::State> st, platform::http::Client& httpClient, std::string version, Callbacks cbs);

  // Polls at once, then every `interval` from the start (fixed rate); a poll
  // that outlasts the interval is followed by one poll at once, the other
  // missed ticks are dropped. Returns only when ctx is done.
  void Run(const platform::Context& ctx, platform::Duration interval);

  // One fetch and, on success, its application. Returns the received
  // document, or null when the fetch failed; failures are logged here.
  std::shared_ptr<state::BackendConfig> Poll(const platform::Context& ctx);

 private:
  platform::Result<state::BackendConfig> fetch(const platform::Context& ctx);
  void apply(const std::shared_ptr<state::BackendConfig>& cfg);
  void save(const std::shared_ptr<state::BackendConfig>& cfg);
  // Tries the update `cfg` offers: a new token, or a token whose earlier
  // attempt may succeed now. False when a retry is not due yet.
  bool maybeUpdate(const state::BackendConfig& cfg, bool new_token);

  // Tests take a fake clock: `now` reads it, `wait_until` sleeps until the
  // instant and says whether ctx ended first.
  friend class PollerTestPeer;
  struct TickClock {
    std::function<platform::Clock::time_point()> now;
    std::function<bool(const platform::Context& ctx, platform::Clock::time_point at)> wait_until;
  };
  TickClock clock_;

  std::shared_ptr<state::State> st;
  platform::http::Client& httpClient;
  std::string version;
  Callbacks cbs;

 public:
  UpdateRetry retry;

 private:
  // The last document applied, stored or not: a document that could not be
  // stored still counts, so its schedule and token are not acted on again.
  std::shared_ptr<state::BackendConfig> applied_;
  std::string save_error_;  // The last failure to store, logged once.
  // An update of the current token that is to be tried again.
  struct PendingUpdate {
    std::string token;
    platform::Clock::time_point first, next;
    platform::Duration wait{};
  };
  std::optional<PendingUpdate> pending_;
};

// Largest configuration body read; the rest of a longer one is ignored.
inline constexpr size_t kMaxConfigBody = 1 << 20;

}  // namespace client::poll
