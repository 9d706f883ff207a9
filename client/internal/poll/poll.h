#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/internal/state/state.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"

namespace client::poll {

// Notifications of a poll; any may be empty and is then skipped.
struct Callbacks {
  // Called with the new cron expression when a received schedule is
  // non-empty and differs from the stored one.
  std::function<void(const std::string& expr)> OnScheduleChange;
  // Called with the update URL when a received update token is new and an
  // update URL is present.
  std::function<void(const std::string& update_url)> OnUpdateTriggered;
  // Called after every poll that received a document, once it is applied:
  // the backend is there to take what waits for it.
  std::function<void()> OnBackendAnswered;
};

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
};

// Largest configuration body read; the rest of a longer one is ignored.
inline constexpr size_t kMaxConfigBody = 1 << 20;

}  // namespace client::poll
