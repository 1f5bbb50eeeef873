// Counting benchmark of the privacy scan on a generated browser History
// database (QUILLMERE_BENCH_HISTORY names it; bench/privacy/compare.sh makes
// one of about 200 MB). BM_CountHistoryOnSnapshot is what the scan does for
// one browsing-history item: copy the database and its journal files into a
// private snapshot, open the copy read-only, check its layout and count.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/privacy/browser_database.h"

namespace {

namespace privacy = quillmere::core::privacy;

void BM_CountHistoryOnSnapshot(benchmark::State& state) {
  const char* history = std::getenv("QUILLMERE_BENCH_HISTORY");
  if (history == nullptr) {
    state.SkipWithError("QUILLMERE_BENCH_HISTORY is not set");
    return;
  }
  std::uint64_t count = 0;
  for (auto _ : state) {
    auto counted = privacy::scan_browser_privacy_database(history, privacy::BrowserDatabaseFamily::Chromium,
                                                          privacy::PrivacyDataKind::browsingHistory,
                                                          privacy::PrivacyTimeRange::allTime, 0);
    if (!counted) {
      state.SkipWithError(counted.error().diagnostic.c_str());
      return;
    }
    count = *counted;
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_CountHistoryOnSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
