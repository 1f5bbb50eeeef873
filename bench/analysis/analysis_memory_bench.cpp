// The process's resident memory around a disk analysis of the tree that
// bench/analysis/compare.sh generates (QUILLMERE_BENCH_TREE names it), run once
// in a fresh benchmark process (--benchmark_filter=BM_AnalysisMemory):
//   start_mb       before anything was scanned
//   peak_mb        the highest the process reached
//   walk_kept_mb   after a bare walk of the tree whose result is gone: what the allocator kept
//   given_back_mb  the same after its free pages were returned to the system
//   after_scan_mb  after the analysis as the program runs it (its result kept in the cache)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/support/bench_folder.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/service.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/clock.h"
#include "platform/host/heap_memory.h"

namespace bench_analysis_memory {

namespace analysis = quillmere::core::storage::analysis;
namespace host = quillmere::platform::host;

double megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void BM_AnalysisMemory(benchmark::State& state) {
  const char* tree = std::getenv("QUILLMERE_BENCH_TREE");
  if (tree == nullptr) {
    state.SkipWithError("QUILLMERE_BENCH_TREE is not set");
    return;
  }
  quillmere::bench_support::BenchFolder run("analysis-memory");
  quillmere::core::shared::operations::OperationCoordinator coordinator(
      run.folder("runtime"), quillmere::platform::host::machine_monotonic_clock());
  quillmere::core::storage::index::AnalysisIndexCache cache;
  analysis::AnalysisServiceContext context;
  context.cache = &cache;
  context.protection = quillmere::core::shared::protected_paths::current_host_protection_context();
  for (auto _ : state) {
    const auto start = host::resident_memory_bytes();
    {
      quillmere::core::filesystem::TraversalRequest request;
      request.root = tree;
      auto walked = quillmere::core::filesystem::analyze_by_traversal(std::move(request));
      if (!walked) state.SkipWithError(walked.error().diagnostic.c_str());
      benchmark::DoNotOptimize(walked);
    }
    const auto kept = host::resident_memory_bytes();
    host::release_free_heap_memory();
    const auto given_back = host::resident_memory_bytes();
    auto result = analysis::run_analysis_scan(std::string(tree), true, {}, coordinator, quillmere::platform::host::machine_clock(), context);
    if (!result) state.SkipWithError(result.error().diagnostic.c_str());
    const auto after_scan = host::resident_memory_bytes();
    state.counters["start_mb"] = megabytes(start);
    state.counters["peak_mb"] = megabytes(host::peak_resident_memory_bytes());
    state.counters["walk_kept_mb"] = megabytes(kept);
    state.counters["given_back_mb"] = megabytes(given_back);
    state.counters["after_scan_mb"] = megabytes(after_scan);
  }
}
BENCHMARK(BM_AnalysisMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_analysis_memory
