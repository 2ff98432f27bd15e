/*
 * Measures the throughput of crc32_update over a 1 MiB buffer filled before timing starts.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "common/crc32.h"

namespace {

void BM_Crc32(benchmark::State& state) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)));
  // The cast keeps the low byte, so i = 2 gives 269 - 256 = 13.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  // The checksum is otherwise unused; DoNotOptimize keeps the compiler from dropping it.
  for (auto _ : state) benchmark::DoNotOptimize(quorvanta::crc32_update(0, bytes.data(), bytes.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(1 << 20);

}  // namespace
