#include "speedtest/latency.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/format.h"
#include "platform/http/client.h"
#include "platform/net/wait.h"
#include "platform/url/url.h"
#include "platform/wide.h"
#include "speedtest/debug.h"
#include "speedtest/speedtest.h"
#include "speedtest/transport/client.h"

namespace speedtest {

using platform::Error;
using platform::Result;
namespace http = platform::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPingEchoes = 10;
constexpr Duration kPingPause = 200ms;
constexpr Duration kICMPReadTimeout = 4s;

constexpr size_t kEchoRequestSize = 40;
// A raw IPv4 socket hands over the IP header (20 bytes without options)
// in front of the ICMP message.
constexpr size_t kEchoReplyBufferSize = 60;
constexpr size_t kIPHeaderSize = 20;
constexpr uint8_t kICMPEchoRequest = 8;
constexpr uint8_t kICMPEchoReply = 0;

// RFC 1071: the one's complement of the one's complement sum of the 16-bit
// big-endian words.
uint16_t InternetChecksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 == 1) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Waits until the raw socket is ready for `events`, the context ends (its
// error) or the echo's `deadline` passes ("read ip4 1.2.3.4: i/o timeout").
Error WaitReady(const platform::net::CancellableWait& wait, const platform::net::Conn& conn, short events,
                Clock::time_point deadline, const char* op) {
  Error err = wait.Wait(conn.fd(), events, deadline);
  if (!err || platform::IsContextError(err)) return err;
  return platform::Wrap(err, fmt::format("{} ip4 {}", op, conn.RemoteAddr()));
}

// "[10ms 11ms]", the samples as the debug line shows them.
std::string FormatSamples(const std::vector<Duration>& samples) {
  std::string out = "[";
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) out += ' ';
    out += platform::FormatDuration(samples[i]);
  }
  return out + "]";
}

}  // namespace

Error LatencyTest(const platform::Context& ctx, Server& s, const PingCallback& callback) {
  const auto start = Clock::now();
  Result<std::vector<Duration>> samples = std::vector<Duration>{};
  switch (s.Context->config().PingMode) {
    case TCP:
      samples = TCPProbe(ctx, s, kPingEchoes, kPingPause, callback);
      break;
    case ICMP:
      samples = ICMPProbe(ctx, s, kICMPReadTimeout, kPingEchoes, kPingPause, callback);
      break;
    default:
      samples = HTTPProbe(ctx, s, kPingEchoes, kPingPause, callback);
      break;
  }
  if (!samples.ok()) return samples.err();
  // No samples and no error (a URL without host, or only the uncounted first
  // response): the record keeps what it had.
  if (samples->empty()) return Error();

  Debugf("Before StandardDeviation: {}\n", FormatSamples(*samples));
  const Statistics stats = StandardDeviation(*samples);
  s.Latency = Duration{stats.mean};
  s.Jitter = Duration{stats.stddev};
  s.MinLatency = Duration{stats.min};
  s.MaxLatency = Duration{stats.max};
  s.TestDuration.Ping = std::chrono::duration_cast<Duration>(Clock::now() - start);
  s.TestDuration.RecomputeTotal();
  return Error();
}

// The samples taken before a cancellation reach the caller through the
// callback only: the result carries either samples or an error, and every
// caller discards the samples of a failed probe anyway.
Result<std::vector<Duration>> HTTPProbe(const platform::Context& ctx, Server& s, int echo_times, Duration pause,
                                        const PingCallback& callback) {
  auto parsed = platform::url::URL::Parse(s.URL);
  if (!parsed.ok()) return parsed.err();
  if (parsed->host.empty()) return std::vector<Duration>{};
  const std::string ping_url = BesideURL(*parsed, "latency.txt").String();
  Debugf("Echo: {}\n", ping_url);

  std::vector<Duration> samples;
  int failures = 0;
  bool first = true;
  const int sendings = echo_times + 1;
  for (int i = 0; i < sendings; ++i) {
    http::Request request;
    request.url = ping_url;
    std::optional<Clock::time_point> header_at;
    request.on_response = [&header_at](const http::Response&) { header_at = Clock::now(); };
    const auto sent_at = Clock::now();
    // The body is read to its end and thrown away, so the connection can
    // serve the next echo.
    auto response = s.Context->Do(ctx, std::move(request), [](std::string_view) { return true; });
    // A body cut short after the header still timed the header: only a
    // failure before it counts as a failed sending.
    if (!header_at) {
      if (platform::IsContextError(response.err())) return ctx.Err() ? ctx.Err() : response.err();
      ++failures;
      continue;
    }
    if (first) {
      first = false;
    } else {
      const auto rtt = std::chrono::duration_cast<Duration>(*header_at - sent_at);
      samples.push_back(rtt);
      Debugf("RTT: {}\n", rtt.count());
      if (callback) callback(rtt);
    }
    // The pause ends early when the context does; the probe stops there as
    // it would at its next sending.
    if (ctx.WaitFor(pause)) return ctx.Err();
  }
  if (failures == sendings) return ErrConnectTimeout;
  return samples;
}

Result<std::vector<Duration>> TCPProbe(const platform::Context& ctx, Server& s, int echo_times, Duration pause,
                                       const PingCallback& callback) {
  std::string target = s.Host;
  if (target.empty()) {
    auto parsed = platform::url::URL::Parse(s.URL);
    if (!parsed.ok()) return parsed.err();
    if (parsed->host.empty()) return std::vector<Duration>{};
    target = parsed->host;
  }
  auto client = transport::NewClient(s.Context->tcpDialer());
  if (!client.ok()) return client.err();
  if (Error err = (*client)->Connect(ctx, target)) return err;

  std::vector<Duration> samples;
  int failures = 0;
  for (int i = 0; i < echo_times; ++i) {
    // Once the context has ended every remaining echo fails.
    if (ctx.Done()) {
      ++failures;
      continue;
    }
    auto latency = (*client)->PingContext(ctx);
    if (!latency.ok()) {
      ++failures;
      continue;
    }
    samples.push_back(*latency);
    if (callback) callback(*latency);
    ctx.WaitFor(pause);
  }
  if (failures == echo_times) return ErrConnectTimeout;
  return samples;
}

Result<std::vector<Duration>> ICMPProbe(const platform::Context& ctx, Server& s, Duration read_timeout, int echo_times,
                                        Duration pause, const PingCallback& callback) {
  auto parsed = platform::url::URL::Parse(s.URL);
  if (!parsed.ok()) return parsed.err();
  if (parsed->host.empty()) return std::vector<Duration>{};
  const std::string target = parsed->host.substr(0, parsed->host.find(':'));
  Debugf("Echo: {}\n", target);

  // The context bounds the dial, the pauses and every echo; each echo is
  // also bounded by the read limit.
  auto conn = s.Context->ipDialer().DialICMP(ctx, target);
  if (!conn.ok()) return conn.err();
  platform::net::CancellableWait wait(ctx);
  if (Error err = wait.Init()) return err;

  // Identifier 1 and sequence number 1 in every request; the payload is
  // fixed. Replies are not matched against them.
  std::array<uint8_t, kEchoRequestSize> packet{};
  packet[0] = kICMPEchoRequest;
  packet[5] = 1;
  packet[7] = 1;
  constexpr std::string_view kPayload = "zelvoagent latency probe 0123456";
  static_assert(kPayload.size() == kEchoRequestSize - 8);
  std::memcpy(packet.data() + 8, kPayload.data(), kPayload.size());

  std::vector<Duration> samples;
  int failures = 0;
  Error probe_err;
  for (int i = 0; i < echo_times; ++i) {
    packet[2] = packet[3] = 0;
    const uint16_t sum = InternetChecksum(packet.data(), packet.size());
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum & 0xFF);

    const auto start = Clock::now();
    const auto deadline = start + read_timeout;
    Error write_err = WaitReady(wait, **conn, POLLOUT, deadline, "write");
    if (!write_err) {
      write_err = (*conn)->Write(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
    }
    if (write_err) {
      failures += echo_times - i;
      probe_err = write_err;
      break;
    }

    std::array<char, kEchoReplyBufferSize> reply{};
    Error read_err = WaitReady(wait, **conn, POLLIN, deadline, "read");
    if (!read_err) {
      auto n = (*conn)->Read(reply.data(), reply.size());
      if (!n.ok()) read_err = n.err();
    }
    // The last echo's outcome decides the probe's error.
    probe_err = read_err;
    if (read_err || static_cast<uint8_t>(reply[kIPHeaderSize]) != kICMPEchoReply) {
      ++failures;
      continue;
    }
    const auto rtt = std::chrono::duration_cast<Duration>(Clock::now() - start);
    samples.push_back(rtt);
    Debugf("1RTT: {}\n", platform::FormatDuration(rtt));
    if (callback) callback(rtt);
    ctx.WaitFor(pause);
  }
  if (failures == echo_times) return ErrConnectTimeout;
  if (probe_err) return probe_err;
  return samples;
}

// The squared deviations of samples a second or more apart overflow 64 bits,
// so they are summed as quotient and remainder of n in 128 bits: the result
// is the exact integer quotient for any samples. The mean is the floor of
// the exact one (samples are durations, never negative).
Statistics StandardDeviation(const std::vector<Duration>& samples) {
  if (samples.empty()) return {};
  const auto n = static_cast<uint64_t>(samples.size());
  Statistics s;
  s.min = s.max = samples.front().count();
  // Each sample offset by 2^63 is unsigned, and so is their sum.
  constexpr uint64_t kOffset = uint64_t{1} << 63;
  platform::Wide sum;
  for (const Duration d : samples) {
    s.min = std::min<int64_t>(s.min, d.count());
    s.max = std::max<int64_t>(s.max, d.count());
    sum += platform::Wide::Of(static_cast<uint64_t>(d.count()) + kOffset);
  }
  s.mean = static_cast<int64_t>(sum.DivMod(n).quotient.lo - kOffset);

  platform::Wide quotient;
  uint64_t remainder = 0;
  for (const Duration d : samples) {
    // |d - mean| in unsigned arithmetic, which wraps to the right value.
    const auto value = static_cast<uint64_t>(d.count()), mean = static_cast<uint64_t>(s.mean);
    const uint64_t magnitude = d.count() >= s.mean ? value - mean : mean - value;
    const platform::Wide::Division part = platform::Wide::Product(magnitude, magnitude).DivMod(n);
    quotient += part.quotient;
    remainder += part.remainder;  // Each below n: no overflow.
    if (remainder >= n) {
      quotient += platform::Wide::Of(remainder / n);
      remainder %= n;
    }
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  s.variance = static_cast<int64_t>(!quotient.FitsIn64() || quotient.lo > kMax ? kMax : quotient.lo);
  s.stddev = static_cast<int64_t>(std::sqrt(static_cast<double>(s.variance)));
  return s;
}

}  // namespace speedtest
