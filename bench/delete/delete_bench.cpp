// Permanent deletion of generated trees, side by side with `rm -rf` of the
// same tree: a flat folder of 10,000 files (spread over the parallel workers)
// and a nested tree of 10,000 files in 100 folders. Each iteration builds a
// fresh tree outside the timing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/bench_folder.h"
#include "core/filesystem/permanent_delete/deleter.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pd = quillmere::core::filesystem::permanent_delete;
using quillmere::bench_support::BenchFolder;
using quillmere::bench_support::numbered_name;

void write_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const char content[] = "quillmere";
    (void)!::write(fd, content, sizeof content - 1);
    ::close(fd);
  }
}

// `folders` == 0: all files directly in the tree's root.
fs::path build_tree(const BenchFolder& run, std::int64_t files, std::int64_t folders) {
  const fs::path tree = run.path() / "tree";
  fs::remove_all(tree);
  fs::create_directories(tree);
  const std::int64_t per_folder = folders == 0 ? files : files / folders;
  for (std::int64_t folder = 0; folder < std::max<std::int64_t>(folders, 1); ++folder) {
    const fs::path parent = folders == 0 ? tree : tree / numbered_name("d", folder);
    fs::create_directories(parent);
    for (std::int64_t i = 0; i < per_folder; ++i) write_small_file(parent / (numbered_name("f", i) + ".bin"));
  }
  ::sync();
  return tree;
}

void run_rm_rf(const fs::path& tree) {
  std::string program = "/bin/rm";
  std::string flags = "-rf";
  std::string target = tree.string();
  char* argv[] = {program.data(), flags.data(), target.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
}

// A journal that keeps nothing: the engine's cost without the journal's writes.
class UnkeptJournal final : public pd::DeletionJournal {
 public:
  std::expected<void, std::string> begin(const pd::PendingDeletion&) override { return {}; }
  void end(const pd::PendingDeletion&, bool) override {}
};

// Every run is noted durably in the deletion journal before its item moves, as
// in the application; when `on` is false, in a journal that keeps nothing.
pd::Deleter deleter_for(const BenchFolder& run, bool on) {
  if (!on) return pd::host_deleter(std::make_shared<UnkeptJournal>());
  return pd::host_deleter(
      std::make_shared<pd::FileDeletionJournal>(run.folder("journal") / "stranded-deletions.json"));
}

void BM_PermanentDeleteItem(benchmark::State& state) {
  const BenchFolder run("delete");
  const auto deleter = deleter_for(run, state.range(2) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path tree = build_tree(run, state.range(0), state.range(1));
    state.ResumeTiming();
    auto target = pd::inspect_permanent_delete_target(tree, deleter);
    if (!target) state.SkipWithError(target.error().message.c_str());
    auto outcome = pd::permanently_delete_item(std::move(*target), 0, static_cast<std::uint64_t>(state.range(0)), deleter);
    if (!outcome) state.SkipWithError(outcome.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PermanentDeleteContents(benchmark::State& state) {
  const BenchFolder run("delete");
  const auto deleter = deleter_for(run, state.range(2) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path tree = build_tree(run, state.range(0), state.range(1));
    state.ResumeTiming();
    auto target = pd::inspect_permanent_delete_target(tree, deleter);
    if (!target) state.SkipWithError(target.error().message.c_str());
    auto outcome = pd::permanently_delete_directory_contents(std::move(*target), [] { return false; }, deleter);
    if (!outcome) state.SkipWithError(outcome.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RmRf(benchmark::State& state) {
  const BenchFolder run("delete");
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path tree = build_tree(run, state.range(0), state.range(1));
    state.ResumeTiming();
    run_rm_rf(tree);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The fixed cost of one run: a single small file, with and without the journal.
void BM_PermanentDeleteFile(benchmark::State& state) {
  const BenchFolder run("delete");
  const auto deleter = deleter_for(run, state.range(0) != 0);
  const fs::path file = run.path() / "single.bin";
  for (auto _ : state) {
    state.PauseTiming();
    write_small_file(file);
    state.ResumeTiming();
    auto target = pd::inspect_permanent_delete_target(file, deleter);
    if (!target) state.SkipWithError(target.error().message.c_str());
    auto outcome = pd::permanently_delete_item(std::move(*target), 9, 1, deleter);
    if (!outcome) state.SkipWithError(outcome.error().message.c_str());
  }
}

// {files, folders, journal}
#define DELETE_TREES                  \
  Args({10'000, 0, 0})                \
      ->Args({10'000, 100, 0})        \
      ->Args({10'000, 0, 1})          \
      ->Args({10'000, 100, 1})        \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()
BENCHMARK(BM_PermanentDeleteItem)->DELETE_TREES;
BENCHMARK(BM_PermanentDeleteContents)->DELETE_TREES;
BENCHMARK(BM_RmRf)->Args({10'000, 0})->Args({10'000, 100})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PermanentDeleteFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
