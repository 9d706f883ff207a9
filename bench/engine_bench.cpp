// Throughput engine: how fast one download direction can count bytes, and
// what the counting costs in CPU. Two workers feed 16 KiB pieces from a static
// buffer into chunks (2 MiB per request, about the size of the real test file)
// as fast as they can, for the 3 s capture time; no network is involved.
//
// Run (an optimised build, nothing else busy on the machine):
//   cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -B /tmp/bench <repo>
//   ninja -C /tmp/bench engine_bench && /tmp/bench/bench/engine_bench
// Counters: bytes_per_second over the wall time of Start; cpu_s_per_GB the
// process CPU time (workers, sampler, timer) per 10^9 bytes counted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "speedtest/data_manager.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kPieceSize = 16 * 1024;
constexpr int kPiecesPerRequest = 128;

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

void BM_DownloadDirection(benchmark::State& state) {
  static const std::array<char, kPieceSize> kBuffer{};
  const std::string_view piece(kBuffer.data(), kBuffer.size());
  double bytes = 0, wall = 0, cpu = 0;
  for (auto _ : state) {
    auto m = speedtest::NewDataManager();
    m->SetNThread(2).SetCaptureTime(3s);
    speedtest::DataManager* manager = m.get();
    auto dir = m->RegisterDownloadHandler([manager, piece] {
      auto chunk = manager->NewChunk();
      chunk->DownloadHandler();
      for (int i = 0; i < kPiecesPerRequest && chunk->DownloadPiece(piece); ++i) {
      }
      chunk->DownloadDone({});
    });
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    dir->Start([] {}, 0);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCpuSeconds() - cpu0;
    bytes += static_cast<double>(m->GetTotalDownload());
  }
  state.counters["bytes_per_second"] = bytes / wall;
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
  state.counters["cpu_cores"] = cpu / wall;
}
BENCHMARK(BM_DownloadDirection)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
