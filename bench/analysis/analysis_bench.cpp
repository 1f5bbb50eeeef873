// Disk analysis benchmarks on a tree that bench/analysis/compare.sh generates
// (QUILLMERE_BENCH_TREE names it). BM_AnalyzeTreeOnce is the whole-process
// run that compare.sh times against other tools; the next two compare a
// fresh scan with an answer from the index cache. BM_RefreshPublish is the
// index cache taking a refreshed analysis in place of the previous one.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bench/support/bench_folder.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/service.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/clock.h"

namespace {

namespace analysis = quillmere::core::storage::analysis;
namespace fs = std::filesystem;

struct BenchContext {
  BenchContext() {
    context.cache = &cache;
    context.protection = quillmere::core::shared::protected_paths::current_host_protection_context();
  }
  quillmere::bench_support::BenchFolder run{"analysis"};
  quillmere::core::shared::operations::OperationCoordinator coordinator{
      run.folder("runtime"), quillmere::platform::host::machine_monotonic_clock()};
  quillmere::core::storage::index::AnalysisIndexCache cache;
  analysis::AnalysisServiceContext context;
};

const char* bench_tree(benchmark::State& state) {
  const char* tree = std::getenv("QUILLMERE_BENCH_TREE");
  if (tree == nullptr) state.SkipWithError("QUILLMERE_BENCH_TREE is not set");
  return tree;
}

template <typename Result>
void check(benchmark::State& state, Result& result) {
  if (!result) state.SkipWithError(result.error().diagnostic.c_str());
  benchmark::DoNotOptimize(result);
}

// The first folder inside the tree: a refresh of it is served by the cache.
std::string first_subfolder(const std::string& root) {
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) return e.path().string();
  }
  return root;
}

void BM_AnalyzeTreeOnce(benchmark::State& state) {
  const char* tree = bench_tree(state);
  if (tree == nullptr) return;
  BenchContext bench;
  for (auto _ : state) {
    auto result = analysis::run_analysis_scan(std::string(tree), true, {}, bench.coordinator, quillmere::platform::host::machine_clock(), bench.context);
    check(state, result);
    state.counters["total_bytes"] = static_cast<double>(result ? result->total_bytes : 0);
  }
}
BENCHMARK(BM_AnalyzeTreeOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshAnalysis(benchmark::State& state) {
  const char* tree = bench_tree(state);
  if (tree == nullptr) return;
  BenchContext bench;
  for (auto _ : state) {
    auto result = analysis::run_analysis_scan(first_subfolder(tree), true, {}, bench.coordinator, quillmere::platform::host::machine_clock(), bench.context);
    check(state, result);
  }
}
BENCHMARK(BM_FreshAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime();

// Scans the whole tree once, then analyses an unchanged folder inside it again
// without asking for a refresh: answered from the index cache.
void BM_CachedFolderAnalysis(benchmark::State& state) {
  const char* tree = bench_tree(state);
  if (tree == nullptr) return;
  BenchContext bench;
  if (!analysis::run_analysis_scan(std::string(tree), true, {}, bench.coordinator, quillmere::platform::host::machine_clock(), bench.context)) {
    state.SkipWithError("the first scan failed");
    return;
  }
  const std::string folder = first_subfolder(tree);
  for (auto _ : state) {
    auto result = analysis::run_analysis_scan(folder, false, {}, bench.coordinator, quillmere::platform::host::machine_clock(), bench.context);
    check(state, result);
  }
}
BENCHMARK(BM_CachedFolderAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime();


// The publication that ends a refresh, without the walk: the cache holds the
// previous analysis of a tree of `range(0)` folders (three levels, as the
// generated trees nest them) and takes the new one in its place.
void BM_RefreshPublish(benchmark::State& state) {
  namespace index = quillmere::core::storage::index;
  namespace fsys = quillmere::core::filesystem;
  const auto folders = static_cast<std::size_t>(state.range(0));
  const std::string root = "/bench/tree";
  const fsys::DirectoryRecord record{1, 1, 1, 0, 1, fsys::Digest{1}};
  const auto tables = [&] {
    fsys::PathTable<fsys::DirectoryRecord> directories;
    directories.insert(root, record);
    for (std::size_t i = 0; i < folders; ++i) {
      directories.insert(root + "/top" + std::to_string(i % 100) + "/mid" + std::to_string(i % 1000) + "/leaf" +
                             std::to_string(i),
                         record);
    }
    return directories;
  };
  index::AnalysisIndexCache cache;
  index::AnalysisCacheSnapshot snapshot;
  snapshot.generation = 1;
  (void)cache.publish(root, record, tables(), {}, snapshot);
  for (auto _ : state) {
    state.PauseTiming();
    auto directories = tables();
    snapshot.generation += 1;
    snapshot.expected_revision = *cache.read_revision();
    snapshot.refresh = true;
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache.publish(root, record, std::move(directories), {}, snapshot));
  }
}
BENCHMARK(BM_RefreshPublish)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
