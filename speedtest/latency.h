#pragma once

// The latency test of one server and its three probes: HTTP (the time to
// the header of latency.txt beside the upload script), the test protocol's
// PING over TCP, and ICMP echo. Server::PingTestContext and the probe
// methods of Server run these.

#include <cstdint>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "speedtest/server.h"

namespace speedtest {

// Ten samples 200 ms apart with the probe of the client's PingMode; sets
// the server's Latency (mean), Jitter, MinLatency, MaxLatency and
// TestDuration.Ping. A probe that took no sample and failed in no way (a
// URL without host) leaves the record as it was.
platform::Error LatencyTest(const platform::Context& ctx, Server& s, const PingCallback& callback);

// The probes: samples in the order taken, or an error; ErrConnectTimeout
// when every sending failed. A URL without host gives no samples.
//
// HTTP: echo_times + 1 sendings on one kept-alive connection, the first
// uncounted (it opens the connection); after a failed sending the next
// goes at once, without the pause.
platform::Result<std::vector<Duration>> HTTPProbe(const platform::Context& ctx, Server& s, int echo_times,
                                                  Duration pause, const PingCallback& callback);
// TCP: the test protocol's PING to the server's Host (else its URL's host).
platform::Result<std::vector<Duration>> TCPProbe(const platform::Context& ctx, Server& s, int echo_times,
                                                 Duration pause, const PingCallback& callback);
// ICMP: echo requests to the URL's host, each waiting read_timeout at most.
platform::Result<std::vector<Duration>> ICMPProbe(const platform::Context& ctx, Server& s, Duration read_timeout,
                                                  int echo_times, Duration pause, const PingCallback& callback);

// Mean, population variance, standard deviation, minimum and maximum of the
// samples in integer nanoseconds; five zeros for none.
struct Statistics {
  int64_t mean = 0;
  int64_t variance = 0;
  int64_t stddev = 0;
  int64_t min = 0;
  int64_t max = 0;
};
Statistics StandardDeviation(const std::vector<Duration>& samples);

}  // namespace speedtest
