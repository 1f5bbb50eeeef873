// Large-file scan benchmark on a tree that bench/large_files/compare.sh
// generates (QUILLMERE_BENCH_TREE names it). BM_FindLargeFilesOnce is the
// whole-process complete scan that compare.sh times against `find -size` and
// against the disk analysis of the same tree.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/bench_folder.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/large_files/large_file_scan.h"
#include "core/storage/large_files/large_file_session.h"
#include "platform/host/clock.h"

namespace {

namespace large_files = quillmere::core::storage::large_files;
namespace fs = std::filesystem;

constexpr std::uint64_t kFiftyMiB = 50ull * 1024 * 1024;

struct LargeFileBenchContext {
  LargeFileBenchContext() {
    context.protection = quillmere::core::shared::protected_paths::current_host_protection_context();
  }
  quillmere::bench_support::BenchFolder run{"large-files"};
  quillmere::core::shared::operations::OperationCoordinator coordinator{
      run.folder("runtime"), quillmere::platform::host::machine_monotonic_clock()};
  large_files::LargeFileScanContext context;
};

// A "VmRSS:"/"VmHWM:" figure of this process in KiB.
double process_memory_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  return 0;
}

void BM_FindLargeFilesOnce(benchmark::State& state) {
  const char* tree = std::getenv("QUILLMERE_BENCH_TREE");
  if (tree == nullptr) {
    state.SkipWithError("QUILLMERE_BENCH_TREE is not set");
    return;
  }
  LargeFileBenchContext bench;
  large_files::LargeFileSessions sessions;
  const double resident_before = process_memory_kib("VmRSS:");
  for (auto _ : state) {
    auto output = large_files::run_large_file_scan({std::string(tree)}, kFiftyMiB,
                                                   large_files::LargeFileScanMode::complete, {},
                                                   bench.coordinator, quillmere::platform::host::machine_clock(),
                                                   bench.context);
    if (!output) {
      state.SkipWithError(output.error().diagnostic.c_str());
      return;
    }
    // What the command answers: the result kept as a session.
    auto result = large_files::create_large_file_result_session(
        sessions, large_files::build_large_file_result(std::move(output->display_roots), output->scanned_at_ms,
                                                       output->mode, output->requested_minimum_bytes,
                                                       output->skipped_count, std::move(output->candidates)));
    state.counters["found"] = static_cast<double>(result.total_count);
    benchmark::DoNotOptimize(result);
  }
  // How far the scan raised the process's peak above where it started.
  state.counters["peak_growth_mib"] = (process_memory_kib("VmHWM:") - resident_before) / 1024.0;
}
BENCHMARK(BM_FindLargeFilesOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
