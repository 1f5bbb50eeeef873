// One disk analysis of a tree, as a command-line tool runs it: the process that
// compare.py times against the other tools.
//
//   quillmere_analysis_once TREE [REFRESHES]
//
// With REFRESHES, the tree is analysed again that many times in the same
// process, each a refresh as the page asks for one in a running program (the
// cache holds the previous analysis, which the refresh replaces); `scan_ms` is
// then the last refresh's time and `first_ms` the first analysis's.
//
// It runs run_analysis_scan once with the same context as BM_AnalyzeTreeOnce
// (an operation coordinator in a private run folder, an index cache, this
// host's protected locations), prints the totals and the scan's own time, and
// ends without tearing down the result and the cache that holds the walk's
// tables: the peers leave their trees to the system at exit too, and freeing a
// million paths one by one is no part of an analysis. Its run folder is
// removed before it ends. It links only what the analysis needs, so that its
// start is the loader's work for the analysis and not for the whole program.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "bench/support/bench_folder.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/service.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/clock.h"

namespace {

namespace analysis = quillmere::core::storage::analysis;

int run(const std::string& tree, int refreshes) {
  // Left to the system at exit (see above): neither is ever destroyed.
  auto* cache = new quillmere::core::storage::index::AnalysisIndexCache;
  auto* result = new std::optional<analysis::StorageAnalysisResult>;
  double first_ms = 0;
  double scan_ms = 0;
  {
    quillmere::bench_support::BenchFolder run_folder("analysis-once");
    quillmere::core::shared::operations::OperationCoordinator coordinator(
        run_folder.folder("runtime"), quillmere::platform::host::machine_monotonic_clock());
    analysis::AnalysisServiceContext context;
    context.cache = cache;
    context.protection = quillmere::core::shared::protected_paths::current_host_protection_context();
    for (int run = 0; run <= refreshes; ++run) {
      const auto started = std::chrono::steady_clock::now();
      auto scanned = analysis::run_analysis_scan(tree, true, {}, coordinator, quillmere::platform::host::machine_clock(), context);
      scan_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      if (!scanned) {
        std::fprintf(stderr, "analysis failed: %s\n", scanned.error().diagnostic.c_str());
        return 1;
      }
      if (run == 0) first_ms = scan_ms;
      result->emplace(std::move(*scanned));
    }
  }
  const auto& totals = **result;
  std::printf("total_bytes=%llu skipped=%llu entries=%zu first_ms=%.1f scan_ms=%.1f\n",
              static_cast<unsigned long long>(totals.total_bytes),
              static_cast<unsigned long long>(totals.skipped_count), totals.entries.size(), first_ms, scan_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int refreshes = argc == 3 ? std::atoi(argv[2]) : 0;
  if ((argc != 2 && argc != 3) || refreshes < 0) {
    std::fprintf(stderr, "usage: %s TREE [REFRESHES]\n", argv[0]);
    return 2;
  }
  int status = 1;
  try {
    status = run(argv[1], refreshes);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
