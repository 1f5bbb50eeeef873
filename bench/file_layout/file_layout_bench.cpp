// File-layout fast path on the tree bench/analysis/compare.sh generates
// (QUILLMERE_BENCH_TREE names it). BM_FileLayoutParse reads pages captured
// once from the stand-in device, so it times the reader alone;
// BM_FileLayoutAnalysis is a whole analysis through the fast path, the
// stand-in's own walk of the tree included, beside BM_AnalyzeTreeOnce.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/support/bench_folder.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/service.h"
#include "core/storage/file_layout/platform_layout.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/clock.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/file_layout/host_tree_layout.h"
#include "platform/windows/file_layout/layout_reader.h"

namespace {

namespace fs = std::filesystem;
namespace pfl = quillmere::platform::windows::file_layout;

const char* layout_bench_tree(benchmark::State& state) {
  const char* tree = std::getenv("QUILLMERE_BENCH_TREE");
  if (tree == nullptr) state.SkipWithError("QUILLMERE_BENCH_TREE is not set");
  return tree;
}

// Answers pages recorded earlier, as a volume would.
class RecordedDevice final : public pfl::FileLayoutDevice {
 public:
  explicit RecordedDevice(const std::vector<std::vector<std::uint8_t>>& pages) : pages_(pages) {}
  std::expected<std::uint32_t, std::uint32_t> query_file_layout(
      std::span<const std::uint8_t, pfl::kQueryFileLayoutInputBytes>, std::span<std::uint8_t> output) override {
    if (next_ == pages_.size()) return std::unexpected(pfl::kErrorHandleEof);
    const auto& page = pages_[next_++];
    std::memcpy(output.data(), page.data(), page.size());
    return static_cast<std::uint32_t>(page.size());
  }

 private:
  const std::vector<std::vector<std::uint8_t>>& pages_;
  std::size_t next_ = 0;
};

void BM_FileLayoutParse(benchmark::State& state) {
  const char* tree = layout_bench_tree(state);
  if (tree == nullptr) return;
  auto device = pfl::HostTreeLayoutDevice::open(tree);
  if (!device) return state.SkipWithError(device.error().c_str());
  std::vector<std::vector<std::uint8_t>> pages;
  std::vector<std::uint8_t> buffer(pfl::kLayoutOutputBufferBytes);
  std::array<std::uint8_t, pfl::kQueryFileLayoutInputBytes> input{};
  input[4] = pfl::kQueryLayoutFirstFlags;
  while (auto answered = (*device)->query_file_layout(input, buffer)) {
    pages.emplace_back(buffer.begin(), buffer.begin() + *answered);
    input[4] = pfl::kQueryLayoutNextFlags;
  }
  std::uint64_t entries = 0;
  for (auto _ : state) {
    RecordedDevice recorded(pages);
    auto read = pfl::read_file_layout_records(recorded, 52'428'800, pfl::FileLayoutReadMode::Analysis,
                                              pfl::CandidateSizeMetric::Allocated, {});
    if (!read) return state.SkipWithError("the recorded pages did not read");
    entries = read->entries;
    benchmark::DoNotOptimize(read);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["pages"] = static_cast<double>(pages.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(entries) * state.iterations());
}
BENCHMARK(BM_FileLayoutParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileLayoutAnalysis(benchmark::State& state) {
  const char* tree = layout_bench_tree(state);
  if (tree == nullptr) return;
  const quillmere::bench_support::BenchFolder run("file-layout");
  {
    quillmere::core::shared::operations::OperationCoordinator coordinator(
        run.folder("runtime"), quillmere::platform::host::machine_monotonic_clock());
    quillmere::core::storage::index::AnalysisIndexCache cache;
    const std::string root = fs::canonical(tree).string();
    pfl::HostTreeLayoutVolumes volumes({root});
    quillmere::core::storage::analysis::AnalysisServiceContext context;
    context.cache = &cache;
    context.protection = quillmere::core::shared::protected_paths::current_host_protection_context();
    context.platform_layout = quillmere::core::storage::file_layout::file_layout_analyzer(
        volumes, quillmere::platform::host::testing::ClockForTests{}.steady(), context.protection);
    for (auto _ : state) {
      auto result = quillmere::core::storage::analysis::run_analysis_scan(root, true, {}, coordinator, quillmere::platform::host::machine_clock(), context);
      if (!result) return state.SkipWithError(result.error().diagnostic.c_str());
      state.counters["total_bytes"] = static_cast<double>(result->total_bytes);
    }
  }
}
BENCHMARK(BM_FileLayoutAnalysis)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
