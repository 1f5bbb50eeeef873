// A full cleanup scan of the linux catalog over a generated home holding
// 200,000 cache files, against `du -s` of the same rule roots, and the
// cleanup of those roots against `rm -rf` of the same folders. Each
// iteration times both sides on the same warm tree and reports their ratio
// (goals: scan at most 0.5x du, execution at most 1.3x rm -rf).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/support/bench_folder.h"
#include "platform/host/clock.h"
#include "core/cleanup/cleanup_execution.h"
#include "core/cleanup/cleanup_scan.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/history/history_store.h"
#include "core/operations/area_services.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"

namespace bench_cleanup_run {

namespace fs = std::filesystem;
using quillmere::bench_support::numbered_name;
using namespace quillmere::core::cleanup;

// Rule roots of the linux catalog that take every file below them.
const std::vector<std::string> kCacheRoots{".cache/pip",     ".cache/electron", ".cache/electron-builder",
                                           ".cache/yarn",    ".npm/_cacache",   ".cache/fontconfig",
                                           ".cache/blender", ".cache/spotify"};

constexpr int kFiles = 200'000;

// The fixture home inside a run's own folder; the coordinator's runtime folder lies beside it,
// outside every rule root.
fs::path home_in(const quillmere::bench_support::BenchFolder& run) { return run.path() / "home"; }

// 200,000 small files, 100 per folder, spread evenly over the cache roots.
void generate(const fs::path& home) {
  const std::string block(512, 'c');
  for (int i = 0; i < kFiles; ++i) {
    const auto& root = kCacheRoots[static_cast<std::size_t>(i) % kCacheRoots.size()];
    const auto folder = home / root / numbered_name("d", i / 800) / numbered_name("e", i / 100 % 8);
    if (i % 100 < static_cast<int>(kCacheRoots.size())) fs::create_directories(folder);
    std::ofstream(folder / numbered_name("f", i), std::ios::binary) << block;
  }
}

std::string quoted_roots(const fs::path& home) {
  std::string text;
  for (const auto& root : kCacheRoots) text += " '" + (home / root).string() + "'";
  return text;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The catalog resolves its roots below the fixture home. Its temporary folder
// too: the machine's own would put every rule root inside one task root and
// add whatever else lies there to the scan, but not to du.
struct HomeScope {
  explicit HomeScope(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    fs::create_directories(home / "tmp");
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
  }
};

CleanupExecutionServices bench_services(SpecialCleanerRegistry& registry) {
  CleanupExecutionServices services{.cleanup = quillmere::core::cleanup::host_cleanup_services()};
  services.cleanup.cleaners = &registry;
  return services;
}

// The fixture home, an operation coordinator with its own runtime folder, the program's folders and
// history beside the home, and no special cleaners.
struct ExecutionSetting {
  explicit ExecutionSetting(const fs::path& home)
      : scope(home),
        runtime(home.parent_path() / "runtime"),
        coordinator((fs::create_directories(runtime), runtime), quillmere::platform::host::machine_monotonic_clock()),
        storage(quillmere::core::shared::storage_paths::storage_paths_below(home.parent_path() / "program")),
        history(quillmere::core::history::application_history_options(storage, quillmere::platform::host::machine_clock())),
        area(coordinator, history, quillmere::platform::host::machine_clock(), storage,
             quillmere::platform::system_resources::host_process_control_port(quillmere::platform::host::machine_clock()),
             quillmere::core::filesystem::permanent_delete::host_deleter(
                 std::make_shared<quillmere::core::filesystem::permanent_delete::FileDeletionJournal>(
                     *storage.data_directory() / quillmere::core::filesystem::permanent_delete::kStrandedDeletionsFileName))),
        services(bench_services(registry)) {}
  HomeScope scope;
  fs::path runtime;
  quillmere::core::shared::operations::OperationCoordinator coordinator;
  quillmere::core::shared::storage_paths::StoragePaths storage;
  quillmere::core::history::HistoryStore history;
  quillmere::core::operations::AreaServices area;
  SpecialCleanerRegistry registry;
  CleanupExecutionServices services;
};

// One execution; its counts show a run that deleted nothing and so looked fast.
void execute_once(benchmark::State& state, const CleanupRequest& request, const ExecutionSetting& setting,
                  std::uint64_t& affected, std::uint64_t& failed) {
  auto result = execute_cleanup(request, std::nullopt, {}, "bench", {}, setting.services, setting.area);
  if (!result) {
    state.SkipWithError(result.error().diagnostic.c_str());
    return;
  }
  affected = result->affected_item_count;
  failed = result->failed_item_count;
}

void BM_CleanupScanAgainstDu(benchmark::State& state) {
  const quillmere::bench_support::BenchFolder run("cleanup");
  const auto home = home_in(run);
  generate(home);
  HomeScope scope(home);
  quillmere::core::shared::operations::OperationCoordinator coordinator(
      run.folder("runtime"), quillmere::platform::host::machine_monotonic_clock());
  SpecialCleanerRegistry registry;
  const auto services = bench_services(registry).cleanup;
  const auto du = "du -s" + quoted_roots(home) + " > /dev/null";
  (void)std::system(du.c_str());  // warm the caches
  double ours = 0;
  double theirs = 0;
  std::uint64_t files = 0;
  for (auto _ : state) {
    ours += seconds_of([&] {
      auto result = scan_cleanup_candidates(std::nullopt, {}, {}, coordinator, services, quillmere::platform::host::machine_clock());
      if (!result) {
        state.SkipWithError(result.error().diagnostic.c_str());
        return;
      }
      // A scan that misses the fixture would look fast: its file count shows it.
      files = 0;
      for (const auto& rule : result->rules) files += rule.file_count;
    });
    theirs += seconds_of([&] { (void)std::system(du.c_str()); });
  }
  state.counters["scan_s"] = ours / static_cast<double>(state.iterations());
  state.counters["du_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["scan_to_du"] = ours / theirs;
  state.counters["scan_files"] = static_cast<double>(files);
}
BENCHMARK(BM_CleanupScanAgainstDu)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanupExecutionAgainstRm(benchmark::State& state) {
  const quillmere::bench_support::BenchFolder run("cleanup");
  const auto home = home_in(run);
  const ExecutionSetting setting(home);
  const CleanupRequest request{{"app.pip-cache", "app.electron-cache", "app.yarn-cache", "app.npm-cache",
                                "system.font-cache", "app.blender-cache", "app.spotify-cache"},
                               false,
                               {},
                               {}};
  double ours = 0;
  double theirs = 0;
  std::uint64_t affected = 0;
  std::uint64_t failed = 0;
  std::uint64_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(home);
    generate(home);
    // Written back first: a fresh tree's pending writes would otherwise race
    // whichever side deletes it and swing the ratio either way.
    ::sync();
    state.ResumeTiming();
    ours += seconds_of([&] { execute_once(state, request, setting, affected, failed); });
    state.PauseTiming();
    // A cleanup that deletes nothing would look fast: the files it left show it.
    left = 0;
    for (const auto& root : kCacheRoots) {
      std::error_code error;
      for (fs::recursive_directory_iterator it(home / root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) ++left;
      }
    }
    fs::remove_all(home);
    generate(home);
    ::sync();
    const auto rm = "rm -rf" + quoted_roots(home);
    state.ResumeTiming();
    theirs += seconds_of([&] { (void)std::system(rm.c_str()); });
  }
  state.counters["execute_s"] = ours / static_cast<double>(state.iterations());
  state.counters["rm_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["execute_to_rm"] = ours / theirs;
  state.counters["affected_items"] = static_cast<double>(affected);
  state.counters["failed_items"] = static_cast<double>(failed);
  state.counters["files_left"] = static_cast<double>(left);
}
BENCHMARK(BM_CleanupExecutionAgainstRm)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One chain of folders `depth` levels deep with a small file at every level,
// inside the pip cache: removed in one step (arg 1 = 0), or entry by entry
// when the run is narrowed to the chain as a source (arg 1 = 1). Reports the
// time per level, which stays flat while the cost grows linearly with depth.
void generate_chain(const fs::path& top, int depth) {
  fs::path folder = top;
  for (int level = 0; level < depth; ++level) {
    fs::create_directory(folder);
    std::ofstream(folder / "f", std::ios::binary) << "chain";
    folder /= "d";
  }
}

void BM_CleanupExecutionDeepChain(benchmark::State& state) {
  const auto depth = static_cast<int>(state.range(0));
  const bool entry_by_entry = state.range(1) != 0;
  const quillmere::bench_support::BenchFolder run("cleanup");
  const auto home = home_in(run);
  const ExecutionSetting setting(home);
  const auto top = home / ".cache/pip/chain";
  CleanupRequest request{{"app.pip-cache"}, false, {}, {}};
  if (entry_by_entry)
    request.source_selections = {{"app.pip-cache", CleanupSourceSelectionMode::include, {top.string()}}};
  double ours = 0;
  std::uint64_t affected = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(home);
    fs::create_directories(top.parent_path());
    generate_chain(top, depth);
    ::sync();
    state.ResumeTiming();
    ours += seconds_of([&] { execute_once(state, request, setting, affected, failed); });
  }
  const auto per_run = ours / static_cast<double>(state.iterations());
  state.counters["execute_s"] = per_run;
  state.counters["ms_per_level"] = per_run * 1000.0 / depth;
  state.counters["affected_items"] = static_cast<double>(affected);
  state.counters["failed_items"] = static_cast<double>(failed);
}
BENCHMARK(BM_CleanupExecutionDeepChain)
    ->Args({400, 0})
    ->Args({400, 1})
    ->Args({1500, 0})
    ->Args({1500, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace bench_cleanup_run
