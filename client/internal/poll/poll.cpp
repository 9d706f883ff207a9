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

}  // namespace

Poller::Poller(std::shared_ptr<state::State> st, http::Client& httpClient, std::string version, Callbacks cbs)
    : clock_{[] { return platform::Clock::now(); },
             [](const platform::Context& ctx, platform::Clock::time_point at) { return ctx.WaitUntil(at); }},
      st(std::move(st)),
      httpClient(httpClient),
      version(std::move(version)),
      cbs(std::move(cbs)) {}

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
    return nullptr;
  }
  auto shared = std::make_shared<BackendConfig>(std::move(*cfg));
  apply(shared);
  if (cbs.OnBackendAnswered) cbs.OnBackendAnswered();
  return shared;
}

Result<BackendConfig> Poller::fetch(const platform::Context& ctx) {
  auto u = url::URL::Parse(
      fmt::format("{}/api/v1/config/{}", st->Startup.BackendURL, url::PathEscape(st->DeviceID)));
  if (!u.ok()) return u.err();
  auto query = url::Values::Parse(u->raw_query);
  url::Values values = query.ok() ? *query : url::Values();
  values.Set("version", version);
  u->raw_query = values.Encode();

  http::Request req;
  req.method = "GET";
  req.url = u->String();
  req.headers.emplace_back("Authorization", "Bearer " + st->Startup.APIKey);
  req.max_body_bytes = kMaxConfigBody;
  auto resp = httpClient.Do(ctx, std::move(req));
  if (!resp.ok()) {
    if (Is(resp.err(), http::ErrBodyRead)) return Wrap(resp.err(), "read body");
    return resp.err();
  }
  if (resp->status == 404) return Error::New("device not registered or inactive (404)");
  if (resp->status != 200) {
    // Logged on every poll while the backend fails: a long page is cut.
    return Error::New(fmt::format("HTTP {}: {}", resp->status,
                                  platform::Abbreviate(platform::TrimSpace(resp->body), kMaxLoggedBody)));
  }
  auto cfg = state::DecodeBackendConfig(resp->body);
  if (!cfg.ok()) return Wrap(cfg.err(), "decode config");
  return cfg;
}

void Poller::apply(const std::shared_ptr<BackendConfig>& cfg) {
  const std::shared_ptr<BackendConfig> last = st->Last;
  const std::string& schedule = cfg->Speedtest.Schedule;
  if (!schedule.empty() && (!last || last->Speedtest.Schedule != schedule)) {
    log::Printf("[poll] schedule → {}", schedule);
    if (cbs.OnScheduleChange) cbs.OnScheduleChange(schedule);
  }

  const std::string& token = cfg->System.UpdateToken;
  const std::string stored_token = last ? last->System.UpdateToken : "";
  if (!token.empty() && !cfg->System.UpdateURL.empty() && token != stored_token) {
    log::Printf("[poll] update triggered (token: {})", token);
    // The token goes to disk first, so a restart after the update does not
    // trigger it again.
    if (Error err = st->SaveConfig(cfg)) log::Printf("[poll] save config: {}", err.Message());
    if (cbs.OnUpdateTriggered) cbs.OnUpdateTriggered(cfg->System.UpdateURL);
    return;
  }

  if (Error err = st->SaveConfig(cfg)) log::Printf("[poll] save config: {}", err.Message());
  log::Printf("[poll] config ok (version: {})", cfg->Version);
}

}  // namespace client::poll
