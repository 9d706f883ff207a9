// The measurement engine as a small command-line program for the network lab
// (bench/net): runs the download and/or upload test against one test server,
// or the pre-measurement of a public-service server list, and prints one JSON
// line with what came out of it.
//
//   engine_probe --server-url http://IP:PORT/speedtest/upload.php
//                [--download] [--upload] [--threads N] [--capture-seconds S]
//                [--trace-download FILE] [--trace-sockets FILE]
//       {"download_mbps", "upload_mbps", "download_bytes", "upload_bytes",
//        "download_seconds", "upload_seconds", "cpu_seconds",
//        "download_cpu_seconds", "upload_cpu_seconds", "threads",
//        "download_start_ns", "download_end_ns", "upload_start_ns",
//        "upload_end_ns", "download_span_start_ns", "download_span_end_ns",
//        "upload_span_start_ns", "upload_span_end_ns", "download_workers",
//        "upload_workers", "latency_ms"}
//       The latency test runs first, as in a measurement run (latency_ms:
//       its least sample). Neither --download nor --upload: both, download
//       first. Rates are the
//       engine's own result (DLSpeed/ULSpeed); bytes are the engine's totals;
//       cpu_seconds is this process's user + system time for the whole run;
//       *_start_ns and *_end_ns are CLOCK_MONOTONIC instants around each
//       direction, for the lab to count what its link carried meanwhile;
//       *_span_* the same for the span the engine's rate was taken over;
//       *_workers the workers each direction ended with. --trace-download
//       writes a line "NS COUNT READ" for every sample of the download:
//       its CLOCK_MONOTONIC instant, the count its rate is taken from (bytes
//       since the direction's start, held bytes included) and the bytes
//       read by then (taken just after the sample). --trace-sockets
//       writes, at the download's start and just after every sample, a
//       line "NS FD SEGMENTS RECEIVED OUT_OF_ORDER RCV_MSS MEMORY IN_ORDER"
//       for each socket the client opened: the kernel's figures the
//       held-bytes estimate is made of
//       (tcpi_data_segs_in, tcpi_bytes_received, tcpi_rcv_ooopack,
//       tcpi_rcv_mss, SO_MEMINFO's receive memory, SIOCINQ).
//   engine_probe --premeasure-servers-url http://127.0.0.1:PORT
//       {"servers", "measured", "seconds", "peak_threads", "peak_rss_mb"}
//       measured: servers whose pre-measured Latency is positive; seconds:
//       wall time of FetchServerListContext; peak_threads: the most threads
//       seen (sampled every 10 ms); peak_rss_mb: VmHWM.
//
// Exit status 0 when the run finished, 2 on a usage error, 1 when the server
// list could not be fetched or the trace not written.
// The kernel's tcp_info, with the receive counters glibc's copy lacks.
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "speedtest/data_manager.h"
#include "speedtest/server.h"
#include "speedtest/speedtest.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string server_url;
  std::string premeasure_url;
  bool download = false;
  bool upload = false;
  int64_t threads = 0;  // 0: the engine's default (processor count).
  double capture_seconds = 0;  // 0: the engine's default.
  std::string trace_download;
  std::string trace_sockets;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "engine_probe: %s\n"
               "usage: engine_probe --server-url URL [--download] [--upload] [--threads N] "
               "[--capture-seconds S] [--trace-download FILE] [--trace-sockets FILE]\n"
               "       engine_probe --premeasure-servers-url URL\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value");
      return argv[++i];
    };
    if (arg == "--server-url") {
      o.server_url = value();
    } else if (arg == "--premeasure-servers-url") {
      o.premeasure_url = value();
    } else if (arg == "--download") {
      o.download = true;
    } else if (arg == "--upload") {
      o.upload = true;
    } else if (arg == "--threads") {
      o.threads = std::strtoll(value().c_str(), nullptr, 10);
    } else if (arg == "--capture-seconds") {
      o.capture_seconds = std::strtod(value().c_str(), nullptr);
    } else if (arg == "--trace-download") {
      o.trace_download = value();
    } else if (arg == "--trace-sockets") {
      o.trace_sockets = value();
    } else {
      Usage("unknown argument");
    }
  }
  if (o.server_url.empty() == o.premeasure_url.empty()) Usage("give exactly one of --server-url, --premeasure-servers-url");
  if (!o.download && !o.upload) o.download = o.upload = true;
  return o;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// A number field of /proc/self/status ("Threads", "VmHWM" in kB); -1 when
// it is not there.
int64_t StatusField(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t Ns(speedtest::internal::Ramp::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double Seconds(const std::optional<speedtest::Duration>& d) {
  return d ? std::chrono::duration<double>(*d).count() : 0.0;
}

// Every socket the client opened, and what the kernel says of each after
// every sample. The engine does not say when it closes one, so a number
// used again later reads as the same socket.
class SocketTrace {
 public:
  void Add(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }

  void Sample(int64_t at_ns) {
    std::lock_guard lock(mu_);
    for (const int fd : fds_) {
      tcp_info info{};
      socklen_t len = sizeof info;
      std::array<uint32_t, SK_MEMINFO_VARS> mem{};
      socklen_t mem_len = sizeof mem;
      int in_order = 0;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
          getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem.data(), &mem_len) != 0 || ioctl(fd, SIOCINQ, &in_order) != 0) {
        continue;
      }
      text_ += std::to_string(at_ns) + ' ' + std::to_string(fd) + ' ' + std::to_string(info.tcpi_data_segs_in) + ' ' +
               std::to_string(info.tcpi_bytes_received) + ' ' + std::to_string(info.tcpi_rcv_ooopack) + ' ' +
               std::to_string(info.tcpi_rcv_mss) + ' ' + std::to_string(mem[SK_MEMINFO_RMEM_ALLOC]) + ' ' +
               std::to_string(in_order) + '\n';
    }
  }

  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;  // Guarded by mu_.
  std::string text_;      // Guarded by mu_.
};

struct TracedSample {
  int64_t at_ns;
  int64_t count;
  int64_t read;
};

// Records every sample of the client's next download (and its sockets, when
// `sockets` is given); the samples are the sampler's alone until the
// direction has ended.
std::shared_ptr<std::vector<TracedSample>> TraceDownload(const std::shared_ptr<speedtest::Speedtest>& client,
                                                         std::shared_ptr<SocketTrace> sockets) {
  auto samples = std::make_shared<std::vector<TracedSample>>();
  samples->reserve(4096);
  auto engine = std::dynamic_pointer_cast<speedtest::DataManager>(client->manager());
  if (!engine) return samples;
  engine->DirectionOf(speedtest::typeDownload)
      ->SetSampleObserver([samples, sockets, engine = engine.get()](
                              speedtest::internal::Ramp::Clock::time_point at, int64_t count) {
        samples->push_back({Ns(at), count, engine->GetTotalDownload()});
        if (sockets) sockets->Sample(Ns(at));
      });
  return samples;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string TraceText(const std::vector<TracedSample>& samples) {
  std::string text;
  for (const TracedSample& s : samples) {
    text += std::to_string(s.at_ns) + ' ' + std::to_string(s.count) + ' ' + std::to_string(s.read) + '\n';
  }
  return text;
}

int RunThroughput(const Options& o) {
  speedtest::UserConfig config;
  config.MaxConnections = o.threads;
  std::shared_ptr<SocketTrace> sockets;
  if (!o.trace_sockets.empty()) {
    sockets = std::make_shared<SocketTrace>();
    config.DialerControl = [sockets](const std::string&, const std::string&, int fd) {
      sockets->Add(fd);
      return platform::Error();
    };
  }
  auto client = speedtest::New({speedtest::WithUserConfig(config)});
  if (o.capture_seconds > 0) {
    client->SetCaptureTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(o.capture_seconds)));
  }
  auto s = std::make_shared<speedtest::Server>();
  s->URL = o.server_url;
  s->Context = client;

  const auto ctx = platform::Context::Background();
  s->PingTestContext(ctx);
  double download_cpu = 0;
  double upload_cpu = 0;
  int64_t download_span[2] = {0, 0};
  int64_t upload_span[2] = {0, 0};
  std::shared_ptr<std::vector<TracedSample>> trace;
  if (o.download && !(o.trace_download.empty() && o.trace_sockets.empty())) trace = TraceDownload(client, sockets);
  if (o.download) {
    const double before = CpuSeconds();
    download_span[0] = MonotonicNs();
    if (sockets) sockets->Sample(download_span[0]);
    s->DownloadTestContext(ctx);
    download_span[1] = MonotonicNs();
    download_cpu = CpuSeconds() - before;
  }
  for (const auto& [path, text] : {std::pair{o.trace_download, trace ? TraceText(*trace) : ""},
                                   std::pair{o.trace_sockets, sockets ? sockets->Text() : ""}}) {
    if (!path.empty() && !WriteFile(path, text)) {
      std::fprintf(stderr, "engine_probe: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  if (o.upload) {
    const double before = CpuSeconds();
    upload_span[0] = MonotonicNs();
    s->UploadTestContext(ctx);
    upload_span[1] = MonotonicNs();
    upload_cpu = CpuSeconds() - before;
  }
  // The engine's own view: its measured spans and worker counts.
  std::string spans;
  if (auto engine = std::dynamic_pointer_cast<speedtest::DataManager>(client->manager())) {
    for (const auto type : {speedtest::typeDownload, speedtest::typeUpload}) {
      const auto direction = engine->DirectionOf(type);
      const auto span = direction->MeasuredSpan();
      const std::string name = type == speedtest::typeDownload ? "download" : "upload";
      spans += ",\"" + name + "_span_start_ns\":" + std::to_string(span ? Ns(span->start) : 0) + ",\"" + name +
               "_span_end_ns\":" + std::to_string(span ? Ns(span->end) : 0) + ",\"" + name +
               "_span_bytes\":" + std::to_string(span ? span->bytes : 0) + ",\"" + name +
               "_workers\":" + std::to_string(direction->Workers()) + ",\"" + name +
               "_requests\":" + std::to_string(direction->Requests());
    }
  }
  spans += ",\"latency_ms\":" + std::to_string(std::chrono::duration<double, std::milli>(s->MinLatency).count());
  std::printf(
      "{\"download_mbps\":%.3f,\"upload_mbps\":%.3f,\"download_bytes\":%lld,\"upload_bytes\":%lld,"
      "\"download_seconds\":%.3f,\"upload_seconds\":%.3f,\"cpu_seconds\":%.3f,"
      "\"download_cpu_seconds\":%.3f,\"upload_cpu_seconds\":%.3f,\"threads\":%lld,"
      "\"download_start_ns\":%lld,\"download_end_ns\":%lld,\"upload_start_ns\":%lld,\"upload_end_ns\":%lld%s}\n",
      o.download ? s->DLSpeed.Mbps() : 0.0, o.upload ? s->ULSpeed.Mbps() : 0.0,
      static_cast<long long>(client->GetTotalDownload()), static_cast<long long>(client->GetTotalUpload()),
      Seconds(s->TestDuration.Download), Seconds(s->TestDuration.Upload), CpuSeconds(), download_cpu, upload_cpu,
      static_cast<long long>(o.threads), static_cast<long long>(download_span[0]),
      static_cast<long long>(download_span[1]), static_cast<long long>(upload_span[0]),
      static_cast<long long>(upload_span[1]), spans.c_str());
  return 0;
}

int RunPremeasure(const Options& o) {
  auto client = speedtest::New({speedtest::WithServiceURL(o.premeasure_url)});

  std::atomic<bool> done{false};
  std::atomic<int64_t> peak_threads{StatusField("Threads")};
  std::thread sampler([&] {
    // Bounded: the list fetch ends well within a minute.
    for (int i = 0; i < 6000 && !done.load(); ++i) {
      const int64_t n = StatusField("Threads");
      int64_t seen = peak_threads.load();
      while (n > seen && !peak_threads.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  const auto start = Clock::now();
  auto fetched = client->FetchServerListContext(platform::Context::Background());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();

  const auto measured = std::count_if(fetched.servers.begin(), fetched.servers.end(),
                                      [](const auto& s) { return s && s->Latency.count() > 0; });
  // The sampler itself is one of the threads it counted.
  std::printf("{\"servers\":%zu,\"measured\":%lld,\"seconds\":%.3f,\"peak_threads\":%lld,\"peak_rss_mb\":%.1f}\n",
              fetched.servers.size(), static_cast<long long>(measured), seconds,
              static_cast<long long>(peak_threads.load()), static_cast<double>(StatusField("VmHWM")) / 1024.0);
  if (fetched.err) {
    std::fprintf(stderr, "engine_probe: server list: %s\n", fetched.err.Message().c_str());
    return fetched.servers.empty() ? 1 : 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  return o.premeasure_url.empty() ? RunThroughput(o) : RunPremeasure(o);
}
