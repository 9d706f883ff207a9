/*
 * Runs the tests of a single server and selects, filters and orders lists of servers. The test
 * methods hand the server itself to the latency and throughput functions, and the forms without a
 * context take the same path with a background one. The list functions copy shared pointers, not
 * records, so a later change to a server shows in every list that holds it. Available and the
 * fallback in FindServer choose by Latency, so it must have been measured before they are called.
 */
#include "speedtest/server.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "speedtest/latency.h"
#include "speedtest/throughput.h"

namespace speedtest {

// Total is a stored value and does not follow later changes, so this must be called again after a
// duration is set. With all three absent it becomes 0, not absent.
void TestDuration::RecomputeTotal() {
  Total = Ping.value_or(Duration{0}) + Download.value_or(Duration{0}) + Upload.value_or(Duration{0});
}

std::string Server::String() const {
  // This test comes first, so a sponsor of "?" drops the distance and country even when they are
  // set. IDs are padded on the left to four characters, "42" giving "[  42]", and longer ones are
  // not cut.
  if (Sponsor == "?") return fmt::format("[{:>4}] {}", ID, Name);
  if (!Country.empty()) return fmt::format("[{:>4}] {:.2f}km {} ({}) by {}", ID, Distance, Name, Country, Sponsor);
  return fmt::format("[{:>4}] {:.2f}km {} by {}", ID, Distance, Name, Sponsor);
}

// Rates of zero or more can only be judged against each other when both
// were measured. A result is implausible when one direction is more than a
// hundred times the other: no access link is that lopsided, but a broken
// test (a proxy answering uploads, a stalled download) is.
bool Server::CheckResultValid() const {
  double dl = DLSpeed.value, ul = ULSpeed.value;
  // A rate of 0 or the -1 of a failed test leaves nothing to compare, so the pair counts as valid.
  if (dl <= 0 || ul <= 0) return true;
  // Exactly a hundred times still passes: 1 against 100 is valid, 1 against 101 is not.
  return !(ul > 100 * dl || dl > 100 * ul);
}

// The tests, each run by its own source.

platform::Error Server::PingTestContext(const platform::Context& ctx, const PingCallback& callback) {
  return LatencyTest(ctx, *this, callback);
}

platform::Error Server::PingTest(const PingCallback& callback) {
  return PingTestContext(platform::Context::Background(), callback);
}

platform::Result<std::vector<Duration>> Server::HTTPPing(const platform::Context& ctx, int echo_times, Duration pause,
                                                         const PingCallback& callback) {
  return HTTPProbe(ctx, *this, echo_times, pause, callback);
}

platform::Result<std::vector<Duration>> Server::TCPPing(const platform::Context& ctx, int echo_times, Duration pause,
                                                        const PingCallback& callback) {
  return TCPProbe(ctx, *this, echo_times, pause, callback);
}

platform::Result<std::vector<Duration>> Server::ICMPPing(const platform::Context& ctx, Duration read_timeout,
                                                         int echo_times, Duration pause, const PingCallback& callback) {
  return ICMPProbe(ctx, *this, read_timeout, echo_times, pause, callback);
}

platform::Error Server::DownloadTestContext(const platform::Context& ctx) {
  return downloadTestContext(ctx, *this, downloadRequest);
}

platform::Error Server::UploadTestContext(const platform::Context& ctx) {
  return uploadTestContext(ctx, *this, uploadRequest);
}

platform::Error Server::DownloadTest() { return DownloadTestContext(platform::Context::Background()); }

platform::Error Server::UploadTest() { return UploadTestContext(platform::Context::Background()); }

platform::Error Server::MultiDownloadTestContext(const platform::Context& ctx, const Servers& servers) {
  return MultiServerDownloadTest(ctx, *this, servers);
}

platform::Error Server::MultiUploadTestContext(const platform::Context& ctx, const Servers& servers) {
  return MultiServerUploadTest(ctx, *this, servers);
}

platform::Error Server::TestAll() {
  // An error converts to true when it is set, so the first failure ends the run and the later
  // tests never start.
  if (platform::Error err = PingTest()) return err;
  if (platform::Error err = DownloadTest()) return err;
  return UploadTest();
}

std::string String(const Servers& servers) {
  std::string out;
  for (const auto& s : servers) out += s->String();
  return out;
}


namespace {

// An ID as a decimal integer; one that does not read as one counts as 0.
int64_t NumericID(const std::string& id) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // The whole text must be a number that fits: "12a", an empty ID and one too large for 64 bits
  // all give 0.
  if (ec != std::errc() || end != id.data() + id.size()) return 0;
  return value;
}

}  // namespace

platform::Result<Servers> FindServer(const Servers& servers, const std::vector<int>& ids) {
  if (servers.empty()) return ErrServerNotFound;
  Servers found;
  // Looping over the IDs on the outside gives the result the order asked for. The break takes the
  // first server with a given ID, an ID listed twice yields its server twice, and an ID without a
  // match is skipped.
  for (int id : ids) {
    for (const auto& s : servers) {
      if (NumericID(s->ID) == id) {
        found.push_back(s);
        break;
      }
    }
  }
  if (!found.empty()) return found;
  // Whole milliseconds: among servers in the same millisecond the nearest,
  // earlier in the distance-ordered list, wins.
  std::shared_ptr<Server> best = servers.front();
  // The -1 means that no measured server has been seen yet. Zero could not serve, since a latency
  // under 1 ms truncates to 0. With 12.9 ms followed by 12.1 ms both become 12, and the strict
  // comparison keeps the first.
  int64_t best_ms = -1;
  for (const auto& s : servers) {
    if (s->Latency.count() <= 0) continue;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(s->Latency).count();
    if (best_ms < 0 || ms < best_ms) {
      best = s;
      best_ms = ms;
    }
  }
  return Servers{best};
}

Servers Available(const Servers& servers) {
  Servers out;
  for (const auto& s : servers) {
    // Only the failure mark of -1 ns is dropped. A latency of 0 stays in and sorts to the front,
    // whereas FindServer passes over it.
    if (s->Latency != Duration{-1}) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Latency < b->Latency; });
  return out;
}

std::vector<std::string> Hosts(const Servers& servers) {
  std::vector<std::string> hosts;
  for (const auto& s : servers) hosts.push_back(s->Host);
  return hosts;
}

void SortByDistance(Servers& servers) {
  // FindServer keeps the earlier server on a tie, so that is the nearest one only if the list was
  // sorted this way first.
  std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a->Distance < b->Distance; });
}

platform::url::URL BesideURL(platform::url::URL url, std::string_view file) {
  // For "/speedtest/upload.php" the last slash is at index 10, which leaves "/speedtest". For
  // "/upload.php" it is at 0, which leaves an empty path, the same as for a path without a slash.
  const size_t slash = url.path.rfind('/');
  url.path.resize(slash == std::string::npos ? 0 : slash);
  return url.JoinPath({file});
}

platform::Result<platform::url::URL> BesideURL(const std::string& url, std::string_view file) {
  auto parsed = platform::url::URL::Parse(url);
  if (!parsed.ok()) return parsed.err();
  return BesideURL(std::move(*parsed), file);
}

}  // namespace speedtest
