#include <benchmark/benchmark.h>

#include <vector>

#include "core/shared/hash/blake3_hasher.h"

namespace {

void BM_Blake3OneMiB(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(1 << 20, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::core::shared::hash::blake3(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Blake3OneMiB);

}  // namespace
