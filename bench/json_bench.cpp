// Decoding a server list as long as the engine accepts (16 MiB of server
// objects): the time must grow with the length, not its square (a depth
// check in a parser callback once made it quadratic: 11 s for 16 MiB).
#include <benchmark/benchmark.h>

#include <string>

#include "speedtest/server_list.h"

namespace {

std::string List(size_t bytes) {
  const std::string entry =
      R"({"url":"http://127.0.0.1:1/upload.php","lat":"1","lon":"2","name":"n","country":"c",)"
      R"("sponsor":"s","id":"1","host":"127.0.0.1:1","distance":1})";
  std::string list = "[";
  while (list.size() + entry.size() + 2 < bytes) list += entry + ",";
  list.back() = ']';
  return list;
}

void BM_DecodeJSONList(benchmark::State& state) {
  const std::string list = List(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto fetched = speedtest::DecodeJSONList(list);
    benchmark::DoNotOptimize(fetched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_DecodeJSONList)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
