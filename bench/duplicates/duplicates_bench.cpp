// Duplicate finder benchmarks on a tree that bench/duplicates/compare.sh
// generates (QUILLMERE_BENCH_TREE names it). BM_FindDuplicatesOnce is the
// whole scan with an empty digest cache, as compare.sh times it against other
// tools; BM_FindDuplicatesCached is the rescan of the unchanged tree.
// BM_FullStageHashOneWorker reads and hashes QUILLMERE_BENCH_HASH_FILE the way
// one hash worker does in the full stage, for a per-worker throughput figure.
// BM_DuplicateResultReplaced is the memory a large result leaves once a small
// one replaces it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/shared/operations/operation_coordinator.h"
#include "core/storage/duplicates/duplicate_scan.h"
#include "core/storage/duplicates/duplicate_session.h"
#include "platform/host/clock.h"
#include "platform/host/file_system.h"
#include "platform/host/heap_memory.h"

namespace {

namespace duplicates = quillmere::core::storage::duplicates;
namespace fs = std::filesystem;

struct DuplicateBenchContext {
  DuplicateBenchContext() {
    runtime = fs::temp_directory_path() / ("quillmere-dup-bench-runtime-" + std::to_string(::getpid()));
    fs::create_directories(runtime);
    coordinator = std::make_unique<quillmere::core::shared::operations::OperationCoordinator>(
        runtime, quillmere::platform::host::machine_monotonic_clock());
    context.cache = &cache;
    context.list_volumes = quillmere::platform::host::list_local_volumes;
    context.probe_device = [now = clock.steady()](const fs::path& root) {
      return quillmere::platform::host::probe_device_access(root, now);
    };
  }
  ~DuplicateBenchContext() { fs::remove_all(runtime); }
  fs::path runtime;
  std::unique_ptr<quillmere::core::shared::operations::OperationCoordinator> coordinator;
  duplicates::DuplicateHashCache cache;
  duplicates::DuplicateScanContext context;
  quillmere::platform::host::Clock clock = quillmere::platform::host::machine_clock();
};

const char* duplicate_bench_tree(benchmark::State& state) {
  const char* tree = std::getenv("QUILLMERE_BENCH_TREE");
  if (tree == nullptr) state.SkipWithError("QUILLMERE_BENCH_TREE is not set");
  return tree;
}

void run_duplicate_scan(benchmark::State& state, DuplicateBenchContext& bench, const char* tree) {
  auto outcome = duplicates::scan_duplicate_files({{{tree, duplicates::DuplicateScanLocationMode::cleanable}}, {}, 1},
                                                  *bench.coordinator, bench.clock, bench.context);
  if (!outcome) {
    state.SkipWithError(outcome.error().diagnostic.c_str());
    return;
  }
  state.counters["groups"] = static_cast<double>(outcome->result.total_group_count);
  // QUILLMERE_BENCH_GROUPS_OUT: every group's paths, sorted, one per line, a
  // blank line after each group, groups in sorted order; compare.py checks
  // them against jdupes's sets.
  if (const char* out = std::getenv("QUILLMERE_BENCH_GROUPS_OUT")) {
    std::vector<std::vector<std::string>> sets;
    for (const auto& group : outcome->result.groups) {
      auto& paths = sets.emplace_back();
      for (const auto& entry : group.entries) paths.push_back(outcome->result.entry_path(group, entry));
      std::sort(paths.begin(), paths.end());
    }
    std::sort(sets.begin(), sets.end());
    std::ofstream file(out);
    for (const auto& paths : sets) {
      for (const auto& path : paths) file << path << '\n';
      file << '\n';
    }
  }
  state.counters["files"] = static_cast<double>(outcome->result.duplicate_file_count);
  // The folder aggregation's own stage: its walk of the candidate folders dominates it.
  state.counters["folder_groups"] = static_cast<double>(outcome->statistics.directory_groups);
  state.counters["folder_candidates"] = static_cast<double>(outcome->statistics.directory_candidates);
  state.counters["aggregation_ms"] = static_cast<double>(outcome->statistics.directory_aggregation_ms);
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

// A scan of QUILLMERE_BENCH_TREE kept as the program keeps a result (the
// result session and the digest cache of one process), then a scan of five
// duplicate pairs elsewhere that replaces it, as a user's next scan does.
// Counters: resident MiB before the first scan, with the large result, and
// once it was replaced; `kept_mib` is the last less the first.
void BM_DuplicateResultReplaced(benchmark::State& state) {
  const char* tree = duplicate_bench_tree(state);
  if (tree == nullptr) return;
  const fs::path small = fs::temp_directory_path() / ("quillmere-dup-bench-small-" + std::to_string(::getpid()));
  for (int pair = 0; pair < 5; ++pair) {
    const fs::path folder = small / ("pair" + std::to_string(pair));
    fs::create_directories(folder);
    for (const char* name : {"a", "b"}) std::ofstream(folder / name) << "pair " << pair << " content";
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  for (auto _ : state) {
    const double start = static_cast<double>(quillmere::platform::host::resident_memory_bytes()) / kMiB;
    DuplicateBenchContext bench;
    duplicates::DuplicateSessions sessions;
    for (const std::string& root : {std::string(tree), small.string()}) {
      auto outcome = duplicates::scan_duplicate_files(
          {{{root, duplicates::DuplicateScanLocationMode::cleanable}}, {}, 1}, *bench.coordinator, bench.clock, bench.context);
      if (!outcome) {
        state.SkipWithError(outcome.error().diagnostic.c_str());
        break;
      }
      duplicates::keep_duplicate_result_session(sessions, std::move(outcome->result));
      const double now = static_cast<double>(quillmere::platform::host::resident_memory_bytes()) / kMiB;
      state.counters[root == tree ? "large_mib" : "replaced_mib"] = now;
    }
    state.counters["start_mib"] = start;
    state.counters["kept_mib"] = state.counters["replaced_mib"] - start;
  }
  fs::remove_all(small);
}
BENCHMARK(BM_DuplicateResultReplaced)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullStageHashOneWorker(benchmark::State& state) {
  const char* file = std::getenv("QUILLMERE_BENCH_HASH_FILE");
  if (file == nullptr) {
    state.SkipWithError("QUILLMERE_BENCH_HASH_FILE is not set");
    return;
  }
  auto status = quillmere::platform::host::status(file);
  if (!status) {
    state.SkipWithError("QUILLMERE_BENCH_HASH_FILE cannot be read");
    return;
  }
  duplicates::DuplicateCandidate candidate{
      file, status->size, status->size, status->modified_ns, 0, status->identity.device, status->identity.inode, 0};
  std::atomic<bool> cancelled{false};
  std::vector<std::uint8_t> buffer;
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::uint64_t read = 0;
    auto digest = duplicates::hash_candidate_full(candidate, cancelled, buffer, read);
    if (!digest) {
      state.SkipWithError(digest.error().diagnostic.c_str());
      return;
    }
    benchmark::DoNotOptimize(digest);
    total += read;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_FullStageHashOneWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
