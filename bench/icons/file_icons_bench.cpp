// A batch of 128 file icons answered from a warm cache, as the analysis list asks for them when a
// page of rows comes into view. Goal: under 20 ms per batch.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_folder.h"
#include "platform/file_icon/file_icon_batch.h"

namespace {

namespace fs = std::filesystem;
using quillmere::platform::file_icon::FileIconItemKind;
using quillmere::platform::file_icon::FileIconMode;
using quillmere::platform::file_icon::FileIconRequest;

void BM_FileIconBatchFromWarmCache(benchmark::State& state) {
  const quillmere::bench_support::BenchFolder run("icons");
  const fs::path& root = run.path();
  fs::create_directories(root / "items");
  static constexpr const char* kExtensions[] = {"txt", "pdf", "png",  "jpg", "mp3", "mp4", "zip", "tar", "gz",  "html",
                                                "css", "js",  "json", "xml", "csv", "odt", "doc", "xls", "ppt", "iso",
                                                "deb", "sh",  "py",   "c",   "cpp", "h",   "md",  "svg", "wav", "flac"};
  std::vector<FileIconRequest> requests;
  for (int i = 0; requests.size() < 120; ++i) {
    const std::string name = "file" + std::to_string(i) + "." + kExtensions[i % std::size(kExtensions)];
    requests.push_back({(root / "items" / name).native(), FileIconItemKind::file, FileIconMode::automatic});
  }
  for (int i = 0; i < 8; ++i) {
    fs::create_directories(root / "items" / ("folder" + std::to_string(i)));
    requests.push_back({(root / "items" / ("folder" + std::to_string(i))).native(), FileIconItemKind::directory,
                        FileIconMode::automatic});
  }
  const auto cache = root / "cache";
  namespace file_icon = quillmere::platform::file_icon;
  const auto clock = quillmere::platform::host::machine_clock();
  const auto sources = file_icon::host_file_icon_sources(file_icon::installed_icon_decoder(clock));
  const auto warm = file_icon::resolve_file_icons(requests, cache, sources, clock);
  for (auto _ : state) {
    auto batch = file_icon::resolve_file_icons(requests, cache, sources, clock);
    benchmark::DoNotOptimize(batch);
    if (batch.system_lookups != 0) state.SkipWithError("the cache was not warm");
  }
  state.counters["identities"] = static_cast<double>(warm.identities);
  state.counters["assets"] = static_cast<double>(warm.assets.size());
}
BENCHMARK(BM_FileIconBatchFromWarmCache)->Unit(benchmark::kMillisecond);

}  // namespace
