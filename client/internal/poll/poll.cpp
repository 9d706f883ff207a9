#include "client/internal/poll/poll.h"

#include <fmt/format.h>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/url/url.h"

namespace client::poll {

using platform::Error;
using platform::Result;
using state::BackendConfig;
namespace http = platform::http;
namespace log = platform::log;
namespace url = platform::url;

namespace {

// Of an error page, this much reaches the log.
constexpr size_t kMaxLoggedBody = 256;
// A short text of the backend's (a version, a token, a schedule) as logged
// at every poll: a long one is cut.
std::string PeerText(std::string_view text) {
  constexpr size_t kMaxLoggedText = 64;
  return platform::Abbreviate(log::Redacted(std::string(text)), kMaxLoggedText);
}

// Polls are the retries' clock: one due within this much comes with the
// poll at hand (a wait of one poll interval would otherwise miss the next
// poll by the time the last one took to fetch).
constexpr auto kRetrySlack = std::chrono::seconds(2);

}  // namespace

Poller::Poller(std::shared_ptr<state::State> st, http::Client& httpClient, std::string version, Callbacks cbs)
    : clock_{[] { return platform::Clock::now(); },
             [](const platform::Context& ctx, platform::Clock::time_point at) { return ctx.WaitUntil(at); }},
      st(std::move(st)),
      httpClient(httpClient),
      version(std::move(version)),
      cbs(std::move(cbs)),
      applied_(this->st->Last) {}

void Poller::Run(const platform::Context& ctx, platform::Duration interval) {
  Poll(ctx);
  // A ticker that holds at most one pending tick: ticks that fall due while
  // a poll runs collapse into one poll right after it.
  const auto start = clock_.now();
  auto last_tick = start;
  auto next_tick = start + interval;
  for (;;) {
    if (clock_.wait_until(ctx, next_tick)) return;
    Poll(ctx);
    last_tick = next_tick;
    auto now = clock_.now();
    auto latest_due = start + ((now - start) / interval) * interval;
    next_tick = latest_due > last_tick ? latest_due : last_tick + interval;
  }
}

std::shared_ptr<BackendConfig> Poller::Poll(const platform::Context& ctx) {
  auto cfg = fetch(ctx);
  if (!cfg.ok()) {
    log::Printf("[poll] backend unreachable: {}", cfg.err().Message());
    if (cbs.OnPolled) cbs.OnPolled(false, "backend unreachable: " + cfg.err().Message(), "");
    return nullptr;
  }
  auto shared = std::make_shared<BackendConfig>(std::move(*cfg));
  apply(shared);
  if (cbs.OnPolled) cbs.OnPolled(true, "config ok", shared->Version);
  if (cbs.OnBackendAnswered) cbs.OnBackendAnswered();
  return shared;
}

Result<http::Request> ConfigRequest(const state::State& st, const std::string& version) {
  auto u = url::URL::Parse(
      fmt::format("{}/api/v1/config/{}", st.Startup.BackendURL, url::PathEscape(st.DeviceID)));
  if (!u.ok()) return u.err();
  auto query = url::Values::Parse(u->raw_query);
  url::Values values = query.ok() ? *query : url::Values();
  values.Set("version", version);
  u->raw_query = values.Encode();

  http::Request req;
  req.method = "GET";
  req.url = u->String();
  req.headers.emplace_back("Authorization", "Bearer " + st.Startup.APIKey);
  req.max_body_bytes = kMaxConfigBody;
  return req;
}

Result<BackendConfig> Poller::fetch(const platform::Context& ctx) {
  auto req = ConfigRequest(*st, version);
  if (!req.ok()) return req.err();
  auto resp = httpClient.Do(ctx, std::move(*req));
  if (!resp.ok()) {
    if (Is(resp.err(), http::ErrBodyRead)) return Wrap(resp.err(), "read body");
    return resp.err();
  }
  if (resp->status == 404) return Error::New("device not registered or inactive (404)");
  if (resp->status != 200) {
    // Logged on every poll while the backend fails: a long page is cut.
    return Error::New(fmt::format("HTTP {}: {}", resp->status,
                                  log::PeerExcerpt(resp->body, kMaxLoggedBody)));
  }
  auto cfg = state::DecodeBackendConfig(resp->body);
  if (!cfg.ok()) return Wrap(cfg.err(), "decode config");
  return cfg;
}

void Poller::apply(const std::shared_ptr<BackendConfig>& cfg) {
  const std::shared_ptr<BackendConfig> last = applied_;
  applied_ = cfg;
  const state::SpeedtestConfig& speedtest = cfg->Speedtest;
  if (!speedtest.Schedule.empty() &&
      (!last || last->Speedtest.Schedule != speedtest.Schedule || last->Speedtest.Splay != speedtest.Splay)) {
    if (speedtest.Splay.empty()) {
      log::Printf("[poll] schedule → {}", PeerText(speedtest.Schedule));
    } else {
      log::Printf("[poll] schedule → {} (splay {})", PeerText(speedtest.Schedule), PeerText(speedtest.Splay));
    }
    if (cbs.OnScheduleChange) cbs.OnScheduleChange(speedtest);
  }

  const std::string& token = cfg->System.UpdateToken;
  const std::string stored_token = last ? last->System.UpdateToken : "";
  const bool new_token = !token.empty() && token != stored_token;
  // The token goes to disk before the update, so a restart after it does
  // not trigger it again.
  save(cfg);
  if (!cfg->System.UpdateURL.empty() && (new_token || (pending_ && pending_->token == token)) &&
      maybeUpdate(*cfg, new_token)) {
    return;
  }
  log::Printf("[poll] config ok (version: {})", PeerText(cfg->Version));
}

void Poller::save(const std::shared_ptr<BackendConfig>& cfg) {
  Error err = st->SaveConfig(cfg);
  // The errno stands for the cause: the message names a temporary file
  // that differs at every attempt.
  std::string cause = !err ? "" : err.Errno() ? std::to_string(err.Errno()) : err.Message();
  // Each new cause once: a state directory that stays unwritable would
  // otherwise log the same line at every poll.
  if (cause == save_error_) return;
  save_error_ = cause;
  if (err) {
    log::Printf("[poll] save config: {}", err.Message());
  } else {
    log::Print("[poll] config saved again");
  }
}

bool Poller::maybeUpdate(const BackendConfig& cfg, bool new_token) {
  const std::string& token = cfg.System.UpdateToken;
  const auto now = clock_.now();
  if (new_token) {
    pending_.reset();
    log::Printf("[poll] update triggered (token: {})", PeerText(token));
  } else if (now + kRetrySlack < pending_->next) {
    return false;
  } else {
    log::Printf("[poll] update tried again (token: {})", PeerText(token));
  }
  if (!cbs.OnUpdateTriggered) return true;
  if (cbs.OnUpdateTriggered(cfg.System.UpdateURL) == UpdateVerdict::kDone) {
    pending_.reset();
    return true;
  }
  if (!pending_) pending_ = PendingUpdate{.token = token, .first = now, .next = now, .wait = retry.first_wait};
  if (now - pending_->first >= retry.give_up_after) {
    log::Printf("[poll] update given up after {} (token: {})", platform::FormatDuration(retry.give_up_after),
                PeerText(token));
    pending_.reset();
    return true;
  }
  pending_->next = now + pending_->wait;
  log::Printf("[poll] update to be tried again in {}", platform::FormatDuration(pending_->wait));
  pending_->wait = std::min(pending_->wait * 2, retry.longest_wait);
  return true;
}

}  // namespace client::poll
