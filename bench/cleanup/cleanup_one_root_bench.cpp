// The cleanup scan of one rule root that holds a whole tree (the temporary
// folder set to the tree bench/analysis/compare.sh generates, named by
// QUILLMERE_BENCH_TREE), side by side in one run with our disk analysis of the
// same tree and with `find TREE -type f -mtime +7`. Counters: cleanup_to_analysis
// (goal at most 1.2) and cleanup_to_find (goal at most 0.3).
//
// The files of one top folder are made two weeks old once, so the scan and find
// select the same files: a scan that missed part of the tree would show in
// `cleanup_files` against `find_files`.
//
// A second case measures a rule that takes everything under its one root (as a
// package cache's rule does) set to the same tree: the whole-folder aggregate,
// against the same two peers. Its files and bytes must equal what
// `find TREE -type f -printf '%s\n'` lists.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_folder.h"
#include "core/cleanup/cleanup_scan.h"
#include "core/cleanup/rules/scan_plan.h"
#include "core/cleanup/scan_measurement.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/processes/running_process_index.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/service.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/clock.h"

namespace bench_cleanup_one_root {

namespace fs = std::filesystem;
using namespace quillmere::core::cleanup;
namespace analysis = quillmere::core::storage::analysis;

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Files below the first top folder get a modification time two weeks back.
void age_first_folder(const fs::path& tree) {
  const auto folder = tree / "top000";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 14);
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.is_symlink()) fs::last_write_time(entry.path(), old, ignored);
  }
}

std::uint64_t count_lines(const std::string& command) {
  std::uint64_t lines = 0;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) lines += c == '\n' ? 1 : 0;
    ::pclose(out);
  }
  return lines;
}

// The lines a command prints, and the sum of the numbers that begin them.
std::pair<std::uint64_t, std::uint64_t> count_and_sum_lines(const std::string& command) {
  std::uint64_t lines = 0;
  std::uint64_t sum = 0;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    unsigned long long value = 0;
    while (std::fscanf(out, "%llu", &value) == 1) {
      lines += 1;
      sum += value;
    }
    ::pclose(out);
  }
  return {lines, sum};
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The machine's one-minute load average, which tells how far other work skewed a run.
double one_minute_load() {
  double load = 0;
  if (FILE* in = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(in, "%lf", &load) != 1) load = 0;
    std::fclose(in);
  }
  return load;
}

// Our disk analysis of a tree, the peer that walks it the same way.
struct AnalysisPeer {
  explicit AnalysisPeer(quillmere::core::shared::operations::OperationCoordinator& coordinator)
      : coordinator_(coordinator) {
    context.cache = &cache;
    context.protection = quillmere::core::shared::protected_paths::current_host_protection_context();
  }
  void run(benchmark::State& state, const char* tree) {
    auto result = analysis::run_analysis_scan(std::string(tree), true, {}, coordinator_, quillmere::platform::host::machine_clock(), context);
    if (!result) state.SkipWithError(result.error().diagnostic.c_str());
    benchmark::DoNotOptimize(result);
  }
  quillmere::core::shared::operations::OperationCoordinator& coordinator_;
  quillmere::core::storage::index::AnalysisIndexCache cache;
  analysis::AnalysisServiceContext context;
};

// Medians of the alternating runs (on a shared machine one run that met
// another's build says little), their ratios and the load.
void report_times(benchmark::State& state, const std::vector<double>& cleanup, const std::vector<double>& ours,
                  const std::vector<double>& theirs, double load_before) {
  const double cleanup_s = median(cleanup);
  const double analysis_s = median(ours);
  const double find_s = median(theirs);
  state.counters["cleanup_s"] = cleanup_s;
  state.counters["analysis_s"] = analysis_s;
  state.counters["find_s"] = find_s;
  state.counters["cleanup_to_analysis"] = cleanup_s / analysis_s;
  state.counters["cleanup_to_find"] = cleanup_s / find_s;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = one_minute_load();
}

void BM_CleanupScanOneRootAgainstAnalysisAndFind(benchmark::State& state) {
  const char* tree = std::getenv("QUILLMERE_BENCH_TREE");
  if (tree == nullptr) {
    state.SkipWithError("QUILLMERE_BENCH_TREE is not set (bench/analysis/compare.sh generates the tree)");
    return;
  }
  age_first_folder(tree);
  quillmere::bench_support::BenchFolder run("cleanup-one-root");
  // An empty home: the temporary folder's rule is the only one that finds anything.
  const auto home = run.folder("home");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("TMPDIR", tree, 1);

  quillmere::core::shared::operations::OperationCoordinator coordinator(
      run.folder("runtime"), quillmere::platform::host::machine_monotonic_clock());
  SpecialCleanerRegistry registry;
  CleanupServices services = quillmere::core::cleanup::host_cleanup_services();
  services.cleaners = &registry;
  // What runs, as the program sees it on this host.
  services.capture_processes = [] {
    return quillmere::core::shared::processes::capture_running_process_index(
        quillmere::platform::system_resources::host_process_control_port(quillmere::platform::host::machine_clock()), {});
  };
  AnalysisPeer analysis_peer(coordinator);

  const std::string find = "find '" + std::string(tree) + "' -type f -mtime +7";
  std::uint64_t find_files = count_lines(find);  // also warms the caches
  const double load_before = one_minute_load();
  std::vector<double> cleanup;
  std::vector<double> ours;
  std::vector<double> theirs;
  std::uint64_t cleanup_files = 0;
  for (auto _ : state) {
    cleanup.push_back(seconds_of([&] {
      auto result = scan_cleanup_candidates(std::nullopt, {}, {}, coordinator, services, quillmere::platform::host::machine_clock());
      if (!result) {
        state.SkipWithError(result.error().diagnostic.c_str());
        return;
      }
      cleanup_files = 0;
      for (const auto& rule : result->rules) cleanup_files += rule.file_count;
    }));
    ours.push_back(seconds_of([&] { analysis_peer.run(state, tree); }));
    theirs.push_back(seconds_of([&] { find_files = count_lines(find); }));
  }
  report_times(state, cleanup, ours, theirs, load_before);
  state.counters["cleanup_files"] = static_cast<double>(cleanup_files);
  state.counters["find_files"] = static_cast<double>(find_files);
}
BENCHMARK(BM_CleanupScanOneRootAgainstAnalysisAndFind)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanupEverythingRuleOneRootAgainstAnalysisAndFind(benchmark::State& state) {
  const char* tree = std::getenv("QUILLMERE_BENCH_TREE");
  if (tree == nullptr) {
    state.SkipWithError("QUILLMERE_BENCH_TREE is not set (bench/analysis/compare.sh generates the tree)");
    return;
  }
  quillmere::bench_support::BenchFolder run("cleanup-everything-root");
  quillmere::core::shared::operations::OperationCoordinator coordinator(
      run.folder("runtime"), quillmere::platform::host::machine_monotonic_clock());
  AnalysisPeer analysis_peer(coordinator);

  // One rule, everything below one root: the plan the scan builds for a cache rule.
  rules::CompiledCleanupRule rule;
  rule.id = "app.bench-everything";
  rule.category = rules::CleanupCategory::application;
  rule.risk = rules::SourceRisk::safe;
  rule.roots = {std::string(tree)};
  const std::array<bool, 1> may_apply{true};
  auto plan = rules::build_cleanup_scan_plan({rule}, may_apply, {}, rules::SourcePlatform::linux);
  if (!plan) {
    state.SkipWithError(plan.error().diagnostic.c_str());
    return;
  }

  const std::string find = "find '" + std::string(tree) + "' -type f -mtime +7";
  // Also warms the caches.
  const auto [listed_files, listed_bytes] = count_and_sum_lines("find '" + std::string(tree) + "' -type f -printf '%s\\n'");
  const double load_before = one_minute_load();
  std::vector<double> cleanup;
  std::vector<double> ours;
  std::vector<double> theirs;
  CleanupMeasurement measured;
  std::size_t sources = 0;
  for (auto _ : state) {
    cleanup.push_back(seconds_of([&] {
      auto tracker = quillmere::core::shared::progress::new_scan_progress_tracker(1, {}, 1, quillmere::platform::host::machine_clock());
      std::stop_source stop;
      const CleanupExclusionPolicy none;
      auto result = run_cleanup_scan_scheduler(*plan, *tracker, stop.get_token(), 1, none, quillmere::platform::host::machine_monotonic_clock());
      if (!result) {
        state.SkipWithError(result.error().c_str());
        return;
      }
      measured = result->rule_measurements[0];
      sources = result->rule_sources[0].size();
    }));
    ours.push_back(seconds_of([&] { analysis_peer.run(state, tree); }));
    theirs.push_back(seconds_of([&] { benchmark::DoNotOptimize(count_lines(find)); }));
  }
  report_times(state, cleanup, ours, theirs, load_before);
  state.counters["cleanup_files"] = static_cast<double>(measured.file_count);
  state.counters["find_files"] = static_cast<double>(listed_files);
  state.counters["cleanup_bytes"] = static_cast<double>(measured.bytes);
  state.counters["find_bytes"] = static_cast<double>(listed_bytes);
  state.counters["skipped"] = static_cast<double>(measured.skipped_count);
  // The aggregate gives one source per top folder, the per-file walk one per folder.
  state.counters["sources"] = static_cast<double>(sources);
}
BENCHMARK(BM_CleanupEverythingRuleOneRootAgainstAnalysisAndFind)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace bench_cleanup_one_root
