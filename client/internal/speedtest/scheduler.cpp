#include "client/internal/speedtest/scheduler.h"

#include <time.h>

#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "client/internal/sysinfo/sysinfo.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/url/url.h"
#include "platform/uuid.h"

namespace client::speedtest {

using platform::Context;
using platform::Error;
namespace http = platform::http;
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunDeadline = 600s;
constexpr int kDeliveryBatch = 50;
// A slow backend holds the poller's thread for at most about this long.
constexpr platform::Duration kDeliveryTime = 1min;
constexpr platform::Duration kFirstBackoff = 1min;
constexpr platform::Duration kLastBackoff = 1h;
// The webhook's answer is read this far, so its connection serves the next
// post; beyond either bound the rest is left.
constexpr size_t kMaxAnswerBody = 64 << 10;
constexpr std::chrono::milliseconds kAnswerBodyTime = 1s;
// Of an answer's body, logged at most.
constexpr size_t kMaxLoggedBody = 256;

// Whole milliseconds, truncated, as the document carries them.
double Millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count() / 1'000'000); }
double Millis(const std::optional<std::chrono::nanoseconds>& d) { return d ? Millis(*d) : 0; }

// "2026-05-01T08:00:00Z"
std::string RFC3339UTC(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm utc;
  gmtime_r(&secs, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

}  // namespace

std::shared_ptr<Scheduler> New(std::shared_ptr<state::State> st, std::shared_ptr<http::Doer> webhook,
                               Options options) {
  return std::make_shared<Scheduler>(std::move(st), std::move(webhook), std::move(options));
}

Scheduler::Scheduler(std::shared_ptr<state::State> st, std::shared_ptr<http::Doer> webhook, Options options)
    : st(std::move(st)),
      webhook(std::move(webhook)),
      options(std::move(options)),
      kept(platform::fs::JoinPath({this->st->dir(), "outbox"}), this->options.outbox_limits) {}

std::chrono::milliseconds SplayOffset(const std::string& device_id, std::chrono::milliseconds splay) {
  if (splay <= 0ms) return 0ms;
  // FNV-1a, then a finaliser that spreads every input bit over the result:
  // fixed arithmetic, so the offset outlives restarts and updates.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : device_id) h = (h ^ c) * 1099511628211ull;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  h ^= h >> 31;
  return std::chrono::milliseconds(static_cast<int64_t>(h % static_cast<uint64_t>(splay.count())));
}

platform::Result<std::chrono::milliseconds> ParseSplay(const std::string& text) {
  if (text.empty()) return 0ms;
  auto d = platform::cron::ParseDuration(text);
  if (!d.ok()) return d.err();
  if (*d < 0ns || *d > 1h) return Error::New("not between 0 and 1h");
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

void Scheduler::Apply(const state::SpeedtestConfig& speedtest) {
  auto splay = ParseSplay(speedtest.Splay);
  if (!splay.ok()) {
    log::Printf("[speedtest] splay {} left out: {}", platform::Quote(platform::Abbreviate(speedtest.Splay, 64)),
                splay.err().Message());
  }
  SetSchedule(speedtest.Schedule, splay.ok() ? *splay : 0ms);
}

size_t Scheduler::Waiting() { return kept.Size(); }

void Scheduler::SetSchedule(const std::string& expr, std::chrono::milliseconds splay) {
  if (expr.empty()) return;
  std::lock_guard lock(mu);
  if (expr == cronExpr && splay == cronSplay && cr) return;
  if (cr) cr->Stop();
  cronExpr = expr;
  cronSplay = splay;
  cr = std::make_unique<platform::cron::Cron>();
  cr->OnStartFailure([](const std::system_error& failure) {
    log::Printf("[speedtest] run error: cannot start a thread: {}", failure.what());
  });
  // A run holds the scheduler only while it lasts: the cron scheduler,
  // which the Scheduler owns, keeps no strong reference back.
  std::weak_ptr<Scheduler> weak = weak_from_this();
  const auto offset = SplayOffset(st->DeviceID, splay);
  auto id = cr->AddFunc(
      expr,
      [weak] {
        if (auto self = weak.lock()) self->job();
      },
      offset);
  if (!id.ok()) {
    log::Printf("[speedtest] invalid cron expression {}: {}", platform::Quote(expr), id.err().Message());
    return;
  }
  try {
    cr->Start();
  } catch (const std::system_error& failure) {
    // Nothing runs until a different expression arrives, as for one that
    // does not parse.
    log::Printf("[speedtest] schedule {} not started: cannot start a thread: {}", platform::Quote(expr),
                failure.what());
    return;
  }
  if (splay > 0ms) {
    log::Printf("[speedtest] schedule set: {} (runs start {} after each due time: splay {})", expr,
                platform::FormatDuration(offset), platform::FormatDuration(splay));
  } else {
    log::Printf("[speedtest] schedule set: {}", expr);
  }
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu);
    if (cr) cr->Stop();
  }
  kept.LoseHeld();
}

void Scheduler::job() {
  // Two runs on one link split its capacity and inflate each other's
  // latency: both figures would be wrong. A due time that finds a run going
  // (of this schedule or of one it replaced) gives none.
  if (runInProgress.exchange(true)) {
    // Once per run: a short interval would log a line at every due time.
    if (skippedDueTimes.fetch_add(1) == 0) log::Print("[speedtest] run skipped: the previous run is still going");
    return;
  }
  bool posted = false;
  Error ended;
  if (options.on_run_started) options.on_run_started();
  {
    struct Done {
      std::atomic<bool>& flag;
      std::atomic<int>& skipped;
      ~Done() {
        if (int n = skipped.exchange(0); n > 1) log::Printf("[speedtest] {} due times skipped during the run", n);
        flag = false;
      }
    } done{runInProgress, skippedDueTimes};
    // Waits for a delivery request of a kept result still in flight.
    std::lock_guard link(linkMu);
    try {
      // The run's own deadline: the agent's stop signal does not end it.
      platform::CancelScope deadline = platform::WithTimeout(Context::Background(), kRunDeadline);
      ended = runOnce(deadline.context());
      if (ended && !Is(ended, ErrNotPosted)) log::Printf("[speedtest] run error: {}", ended.Message());
      posted = !ended;
    } catch (const std::system_error& failure) {
      ended = Error::New(fmt::format("cannot start a thread: {}", failure.what()));
      log::Printf("[speedtest] run error: {}", ended.Message());
    }
  }
  if (options.on_run_ended) options.on_run_ended(ended);
  // The backend has just taken a result: those kept from earlier follow.
  if (posted) deliver(Context::Background(), true);
  ReportOutbox();
}

void Scheduler::ReportOutbox() {
  if (!options.on_outbox) return;
  const size_t waiting = kept.Size();
  options.on_outbox(waiting, waiting > 0 ? kept.OldestMeasuredAt() : "");
}

Result BuildResult(const ::speedtest::Server& server, const ::speedtest::User* user,
                   std::chrono::system_clock::time_point measured_at) {
  Result r;
  r.Ping = Millis(server.Latency);
  r.Jitter = Millis(server.Jitter);
  r.MinLatency = Millis(server.MinLatency);
  r.MaxLatency = Millis(server.MaxLatency);
  r.Download = server.DLSpeed.value / 125000;
  r.Upload = server.ULSpeed.value / 125000;
  r.PacketLoss = std::max(0.0, server.PacketLoss.LossPercent());
  r.TestDurationPing = Millis(server.TestDuration.Ping);
  r.TestDurationDownload = Millis(server.TestDuration.Download);
  r.TestDurationUpload = Millis(server.TestDuration.Upload);
  r.TestDurationTotal = Millis(server.TestDuration.Total);
  r.ServerName = server.Name;
  r.ServerID = server.ID;
  r.ServerHost = server.Host;
  r.ServerCountry = server.Country;
  r.ServerSponsor = server.Sponsor;
  r.ServerLat = server.Lat;
  r.ServerLon = server.Lon;
  r.ServerDistance = server.Distance;
  r.MeasuredAt = RFC3339UTC(measured_at);
  if (user != nullptr) {
    r.ISP = user->Isp;
    r.ExternalIP = user->IP;
    r.ClientLat = user->Lat;
    r.ClientLon = user->Lon;
  }
  return r;
}

Error Scheduler::runOnce(const Context& ctx) {
  log::Print("[speedtest] starting measurement...");
  const auto measured_at = std::chrono::system_clock::now();
  auto client = ::speedtest::New(options.engine);

  // Every step is bounded by the run's deadline: a public service that
  // accepts and never answers ends the run there.
  ::speedtest::FetchedServers fetched = client->FetchServerListContext(ctx);
  if (fetched.err) return Wrap(fetched.err, "fetch servers");
  auto user = client->FetchUserInfoContext(ctx);
  if (!user.ok()) return Wrap(user.err(), "fetch user info");
  auto chosen = ::speedtest::FindServer(fetched.servers, {});
  if (!chosen.ok()) return Wrap(chosen.err(), "no servers found");
  if (chosen->empty()) return Wrap(::speedtest::ErrServerNotFound, "no servers found");
  ::speedtest::Server& server = *chosen->front();

  if (Error err = server.PingTestContext(ctx)) return Wrap(err, "ping test");
  // A throughput test does not end at the deadline (its requests fail from
  // then on), so none starts after it: the error names the deadline.
  if (Error err = ctx.Err()) return Wrap(err, "download test");
  if (Error err = server.DownloadTestContext(ctx)) return Wrap(err, "download test");
  // The engine marks a test that moved nothing while its requests failed
  // with -1 instead of an error. Such a run has no result worth posting; a
  // rate of exactly 0 without the marker is posted as 0.
  if (server.DLSpeed.value == -1) return Wrap(ctx.Err() ? ctx.Err() : ErrNoData, "download test");
  if (Error err = ctx.Err()) return Wrap(err, "upload test");
  if (Error err = server.UploadTestContext(ctx)) return Wrap(err, "upload test");
  if (server.ULSpeed.value == -1) return Wrap(ctx.Err() ? ctx.Err() : ErrNoData, "upload test");

  Result r = BuildResult(server, user->get(), measured_at);
  r.Hostname = sysinfo::Hostname();
  r.ConnectionType = sysinfo::PrimaryConnectionType();

  log::Printf("[speedtest] done: ↓{:.1f} Mbps ↑{:.1f} Mbps ping={:.0f}ms isp={} server={}", r.Download, r.Upload,
              r.Ping, r.ISP, r.ServerName);
  if (options.on_result) options.on_result(r);
  return post(ctx, r);
}

std::string Scheduler::webhookURL() const {
  return fmt::format("{}/webhook/{}", st->Startup.BackendURL, platform::url::PathEscape(st->DeviceID));
}

Scheduler::Attempt Scheduler::send(const Context& ctx, const std::string& key, const std::string& document) {
  http::Request request;
  request.method = "POST";
  request.url = webhookURL();
  request.body = document;
  request.headers.emplace_back("Content-Type", "application/json");
  // Every attempt of one result carries its key: a backend can drop a copy
  // whose first answer was lost on the way.
  if (!key.empty()) request.headers.emplace_back("Idempotency-Key", key);
  // Judged by the answer's header. Its body is read briefly, so the
  // connection serves the next post; a backend that stalls after a 2xx
  // header has still taken the document.
  request.max_body_bytes = kMaxAnswerBody;
  request.body_time = kAnswerBodyTime;
  auto response = webhook->Do(ctx, std::move(request));
  if (!response.ok()) return {Wrap(response.err(), "post webhook"), true};
  const int status = response->status;
  if (status >= 200 && status <= 299) return {};
  // A busy or failing backend may take it later; any other answer refuses
  // this document, and sending it again cannot help.
  bool keep = status == 408 || status == 429 || status >= 500;
  std::string text = fmt::format("webhook returned HTTP {}", status);
  std::string body = log::PeerExcerpt(response->body, kMaxLoggedBody);
  if (!body.empty()) text += ": " + body;
  return {Error::New(text), keep};
}

Error Scheduler::post(const Context& ctx, const Result& result) {
  auto encoded = EncodeResult(result);
  if (!encoded.ok()) return encoded.err();
  // A URL that does not parse is a request that cannot be made, not a
  // transport failure.
  auto u = platform::url::URL::Parse(webhookURL());
  if (!u.ok()) return u.err();

  // On disk before the first attempt: neither a failure nor a crash from
  // here on loses the result. Every attempt carries the key, kept or not.
  auto key = platform::NewUUID();
  if (!key.ok()) log::Printf("[speedtest] result has no Idempotency-Key: {}", key.err().Message());
  const std::string idempotency = key.ok() ? *key : "";
  auto added = key.ok() ? kept.Add(idempotency, *encoded) : platform::Result<outbox::Entry>(key.err());

  Attempt attempt = send(ctx, idempotency, *encoded);
  if (!attempt.err) {
    if (added.ok()) kept.Remove(*added);
    log::Print("[speedtest] result posted to backend");
    return {};
  }
  if (attempt.keep && added.ok()) {
    // Room is made only for a result that really stays.
    kept.Trim(*added);
    log::Printf("[speedtest] result kept for later delivery ({} waiting)", kept.Size());
  } else if (attempt.keep && key.ok()) {
    kept.Hold({"", idempotency, *encoded});
    log::Printf("[speedtest] result held in memory for later delivery ({} waiting): it cannot be kept on disk: {}",
                kept.Size(), added.err().Message());
  } else if (attempt.keep) {
    log::Printf("[speedtest] result lost: measured at {}, not kept and not posted ({})",
                outbox::MeasuredAt(*encoded), attempt.err.Message());
  } else {
    if (added.ok()) kept.Remove(*added);
    log::Printf("[speedtest] result dropped: the backend refused it ({})", attempt.err.Message());
  }
  return Error::Marked(attempt.err.Message(), attempt.err, ErrNotPosted);
}

void Scheduler::DeliverKept(const Context& ctx) { deliver(ctx, false); }

void Scheduler::backOff(const Error& err) {
  deliveryBackoff = std::clamp(deliveryBackoff * 2, kFirstBackoff, kLastBackoff);
  nextDelivery = platform::Clock::now() + deliveryBackoff;
  log::Printf("[speedtest] kept results not delivered: {} (next attempt in {} at the earliest)", err.Message(),
              platform::FormatDuration(deliveryBackoff));
}

// `answered`: the backend has just taken a result, so a failure of the
// first one is that result's own.
void Scheduler::deliver(const Context& ctx, bool answered) {
  std::unique_lock delivering(deliveryMu, std::try_to_lock);
  if (!delivering.owns_lock() || platform::Clock::now() < nextDelivery) return;
  int delivered = 0;
  // A result that failed while it was not known whether the backend takes
  // any: the next result's answer tells.
  std::optional<outbox::Entry> suspect;
  Error suspectErr;
  auto failedOnItsOwn = [&](const outbox::Entry& entry, const Error& err) {
    log::Printf("[speedtest] kept result measured at {} (key {}) not delivered: {}; it waits behind the others",
                outbox::MeasuredAt(entry.document), entry.key, err.Message());
    kept.Failed(entry);
  };
  const auto until = platform::Clock::now() + kDeliveryTime;
  for (int i = 0; i < kDeliveryBatch && !ctx.Err() && !runInProgress && platform::Clock::now() < until; ++i) {
    // A run that has begun holds the link or is about to: it goes first.
    std::unique_lock link(linkMu, std::try_to_lock);
    if (!link.owns_lock() || runInProgress) break;
    std::optional<outbox::Entry> entry = kept.Oldest(suspect ? suspect->key : "");
    if (!entry) break;
    Attempt attempt = send(ctx, entry->key, entry->document);
    link.unlock();
    if (attempt.err && attempt.keep) {
      if (answered) {
        failedOnItsOwn(*entry, attempt.err);
        answered = false;
      } else if (!suspect) {
        suspect = std::move(entry);
        suspectErr = attempt.err;
      } else {
        // Two in a row: the backend fails, not the results.
        suspect.reset();
        backOff(attempt.err);
        break;
      }
      continue;
    }
    kept.Remove(*entry);
    if (attempt.err) {
      log::Printf("[speedtest] kept result dropped: the backend refused it ({})", attempt.err.Message());
    } else {
      ++delivered;
    }
    if (suspect) failedOnItsOwn(*suspect, suspectErr);
    suspect.reset();
    answered = true;
  }
  // The only result due failed: nothing shows whether the backend takes any.
  if (suspect) backOff(suspectErr);
  if (delivered > 0) {
    deliveryBackoff = {};
    log::Printf("[speedtest] {} kept result{} delivered ({} waiting)", delivered, delivered == 1 ? "" : "s",
                kept.Size());
  }
  ReportOutbox();
}

}  // namespace client::speedtest
