// Duplicate finder benchmarks on a tree that bench/duplicates/compare.sh
// generates (QUILLMERE_BENCH_TREE names it). BM_FindDuplicatesOnce is the
// whole scan with an empty digest cache, as compare.sh times it against other
// tools; BM_FindDuplicatesCached is the rescan of the unchanged tree.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/shared/operations/operation_coordinator.h"
#include "core/storage/duplicates/duplicate_scan.h"

namespace {

namespace duplicates = quillmere::core::storage::duplicates;
namespace fs = std::filesystem;

struct DuplicateBenchContext {
  DuplicateBenchContext() {
    runtime = fs::temp_directory_path() / ("quillmere-dup-bench-runtime-" + std::to_string(::getpid()));
    fs::create_directories(runtime);
    coordinator = std::make_unique<quillmere::core::shared::operations::OperationCoordinator>(runtime);
    context.coordinator = coordinator.get();
    context.cache = &cache;
  }
  ~DuplicateBenchContext() { fs::remove_all(runtime); }
  fs::path runtime;
  std::unique_ptr<quillmere::core::shared::operations::OperationCoordinator> coordinator;
  duplicates::DuplicateHashCache cache;
  duplicates::DuplicateScanContext context;
};

const char* duplicate_bench_tree(benchmark::State& state) {
  const char* tree = std::getenv("QUILLMERE_BENCH_TREE");
  if (tree == nullptr) state.SkipWithError("QUILLMERE_BENCH_TREE is not set");
  return tree;
}

void run_duplicate_scan(benchmark::State& state, DuplicateBenchContext& bench, const char* tree) {
  auto outcome = duplicates::scan_duplicate_files(
      {{{tree, duplicates::DuplicateScanLocationMode::cleanable}}, {}, 1}, bench.context);
  if (!outcome) {
    state.SkipWithError(outcome.error().diagnostic.c_str());
    return;
  }
  state.counters["groups"] = static_cast<double>(outcome->result.total_group_count);
  state.counters["files"] = static_cast<double>(outcome->result.duplicate_file_count);
  benchmark::DoNotOptimize(outcome);
}

void BM_FindDuplicatesOnce(benchmark::State& state) {
  const char* tree = duplicate_bench_tree(state);
  if (tree == nullptr) return;
  for (auto _ : state) {
    DuplicateBenchContext bench;  // an empty cache every run
    run_duplicate_scan(state, bench, tree);
  }
}
BENCHMARK(BM_FindDuplicatesOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindDuplicatesCached(benchmark::State& state) {
  const char* tree = duplicate_bench_tree(state);
  if (tree == nullptr) return;
  DuplicateBenchContext bench;
  run_duplicate_scan(state, bench, tree);  // fills the cache
  for (auto _ : state) run_duplicate_scan(state, bench, tree);
}
BENCHMARK(BM_FindDuplicatesCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
