#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/url/url.h"
#include "speedtest/byte_rate.h"
#include "speedtest/transport/ploss.h"

namespace speedtest {

class Speedtest;

using Duration = std::chrono::nanoseconds;

inline const platform::Error ErrServerNotFound = platform::Error::New("no server available or found");
inline const platform::Error ErrConnectTimeout = platform::Error::New("server connect timeout");

// How long each test took; each absent until its test has run.
struct TestDuration {
  std::optional<Duration> Ping{};
  std::optional<Duration> Download{};
  std::optional<Duration> Upload{};
  std::optional<Duration> Total{};

  // Total = Ping + Download + Upload, an absent one counting 0.
  void RecomputeTotal();
};

// Called with each latency sample as it is taken.
using PingCallback = std::function<void(Duration sample)>;

// Marks a throughput request that failed without its bytes counting: a
// download answered outside 2xx, an upload the server refused or reset
// before taking its body whole.
inline const platform::Error ErrNotCounted = platform::Error::New("request not counted");

// One test server, filled in step by step by a measurement run: the list
// gives its identity, the pre-measurement its first Latency, the latency
// test its latency figures, the throughput tests its rates. The tests
// themselves live in latency.h and throughput.h; the methods here run them.
//
// Threads: one test at a time writes a server; the pre-measurement writes
// each server's Latency from its own probe only.
struct Server {
  std::string URL{};      // The upload address; latency and download files lie beside it.
  std::string Lat{};
  std::string Lon{};
  std::string Name{};
  std::string Country{};
  std::string Sponsor{};
  std::string ID{};
  std::string Host{};     // host:port of the TCP test protocol.
  double Distance = 0;    // Kilometres.
  Duration Latency{0};    // -1ns: the pre-measurement failed.
  Duration MaxLatency{0};
  Duration MinLatency{0};
  Duration Jitter{0};
  ByteRate DLSpeed{};
  ByteRate ULSpeed{};
  speedtest::TestDuration TestDuration{};
  transport::PLoss PacketLoss{};
  // The client that fetched the list: its configuration, dialers, HTTP
  // client and throughput engine serve every probe and test of this server.
  std::shared_ptr<Speedtest> Context{};

  // "[  ID] 12.34km Name (Country) by Sponsor" and its shorter forms.
  std::string String() const;
  // Whether the two rates are plausible together: see server.cpp.
  bool CheckResultValid() const;

  // The latency test: ten samples 200 ms apart with the probe of the
  // client's PingMode; sets Latency (mean), Jitter, MinLatency, MaxLatency
  // and TestDuration.Ping.
  platform::Error PingTestContext(const platform::Context& ctx, const PingCallback& callback = nullptr);
  platform::Error PingTest(const PingCallback& callback = nullptr);

  // The probes: samples in the order taken, or an error.
  platform::Result<std::vector<Duration>> HTTPPing(const platform::Context& ctx, int echo_times, Duration pause,
                                                   const PingCallback& callback);
  platform::Result<std::vector<Duration>> TCPPing(const platform::Context& ctx, int echo_times, Duration pause,
                                                  const PingCallback& callback);
  platform::Result<std::vector<Duration>> ICMPPing(const platform::Context& ctx, Duration read_timeout,
                                                   int echo_times, Duration pause, const PingCallback& callback);

  // The throughput tests; they never fail: a failed test shows as a rate of
  // -1 (or 0 when nothing was measured).
  platform::Error DownloadTestContext(const platform::Context& ctx);
  platform::Error UploadTestContext(const platform::Context& ctx);
  platform::Error DownloadTest();
  platform::Error UploadTest();

  // The throughput tests spread over the available servers of `servers`,
  // storing the rate in this server's record; "not found available servers"
  // when none is available.
  platform::Error MultiDownloadTestContext(const platform::Context& ctx, const std::vector<std::shared_ptr<Server>>& servers);
  platform::Error MultiUploadTestContext(const platform::Context& ctx, const std::vector<std::shared_ptr<Server>>& servers);

  // Latency, download and upload tests with background contexts; the first
  // error.
  platform::Error TestAll();
};

// Server records shared by the lists that hold them.
using Servers = std::vector<std::shared_ptr<Server>>;

// Concatenated String() forms.
std::string String(const Servers& servers);

// The servers with the given IDs, in the order asked; when none matches, the
// one server with the lowest latency in whole milliseconds (the first on a
// tie; the first of the list when none has a positive latency).
// ErrServerNotFound on an empty list.
platform::Result<Servers> FindServer(const Servers& servers, const std::vector<int>& ids);
// The servers whose pre-measurement succeeded, by latency (stable).
Servers Available(const Servers& servers);
// The Host fields in list order.
std::vector<std::string> Hosts(const Servers& servers);

// Sorts by Distance, nearest first (not stable).
void SortByDistance(Servers& servers);

// The URL of `file` beside a server's upload script: `url` with its path
// replaced by the path's directory (everything before its last "/", the root
// when there is none) joined with `file` by one "/"; query and the other
// parts stay. "http://h:8080/speedtest/upload.php" + "latency.txt" gives
// "http://h:8080/speedtest/latency.txt". Every probe of a server (latency,
// download, pre-measurement) goes through this one.
platform::url::URL BesideURL(platform::url::URL url, std::string_view file);
// The same from the URL's text; a parse error is returned.
platform::Result<platform::url::URL> BesideURL(const std::string& url, std::string_view file);

}  // namespace speedtest
