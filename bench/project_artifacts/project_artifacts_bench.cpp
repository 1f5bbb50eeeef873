// A full project-artifact scan (walk, artifact location, measurement) of 500
// generated projects of five kinds holding 300,000 files, against a `find`
// that walks the same tree, prunes the same artifact, version-control and
// system folder names and prints the same marker files. Each iteration times
// both sides on the same warm tree and reports their ratio (goal: at most 0.5x
// find).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/bench_folder.h"
#include "core/cleanup/project_artifacts/marker_scan.h"
#include "core/cleanup/project_artifacts/project_scan.h"
#include "core/cleanup/project_artifacts/rule_catalog.h"
#include "core/cleanup/project_roots/project_root_index.h"

namespace bench_project_artifacts {

namespace fs = std::filesystem;
using quillmere::bench_support::numbered_name;
namespace pa = quillmere::core::cleanup::project_artifacts;

constexpr int kProjects = 500;
constexpr int kFilesPerProject = 600;  // 500 x 600 = 300,000

struct ProjectKind {
  const char* marker;
  const char* artifact;
  const char* source_folder;
};

// node, rust, python, java, .NET. Each artifact folder is one its rule offers, so that the scan
// and `find` look at the same folders (a virtual environment such as `.venv` is no rule's artifact).
const ProjectKind kKinds[] = {{"package.json", "node_modules", "src"},
                              {"Cargo.toml", "target", "src"},
                              {"pyproject.toml", "__pypackages__", "pkg"},
                              {"pom.xml", "target", "src/main/java"},
                              {"App.csproj", "obj", "Source"}};

// Two thirds of each project's files lie in its artifact folder, the rest in its sources.
void generate(const fs::path& root) {
  const std::string block(256, 'p');
  for (int p = 0; p < kProjects; ++p) {
    const auto& kind = kKinds[p % 5];
    const auto project = root / ("group" + std::to_string(p / 50)) / ("project" + std::to_string(p));
    fs::create_directories(project);
    std::ofstream(project / kind.marker) << "marker";
    for (int f = 1; f < kFilesPerProject; ++f) {
      const bool artifact = f % 3 != 0;
      const auto folder = artifact ? project / kind.artifact / numbered_name("d", f % 20)
                                   : project / kind.source_folder / numbered_name("m", f % 10);
      if (f < 60) fs::create_directories(folder);
      std::ofstream(folder / numbered_name("f", f), std::ios::binary) << block;
    }
  }
}

std::string find_command(const fs::path& root, std::span<const pa::ProjectArtifactRuleSource> rules) {
  std::string prune;
  for (const auto& name : pa::collect_excluded_folder_names(rules)) {
    prune += (prune.empty() ? "" : " -o") + std::string(" -name '") + name + "'";
  }
  std::string markers;
  for (const auto& name : pa::collect_marker_file_names(rules)) {
    markers += (markers.empty() ? "" : " -o") + std::string(" -name '") + name + "'";
  }
  for (const auto& suffix : pa::collect_marker_file_suffixes(rules)) {
    markers += (markers.empty() ? "" : " -o") + std::string(" -name '*") + suffix + "'";
  }
  return "find '" + root.string() + "' -type d \\(" + prune + " -o -name '.*' \\) -prune -o -type f \\(" + markers +
         " \\) -print > /dev/null";
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ProjectArtifactScanAgainstFind(benchmark::State& state) {
  const quillmere::bench_support::BenchFolder run("project-artifacts");
  const auto root = run.path() / "projects";
  generate(root);
  auto catalog = pa::loaded_project_artifact_catalog(pa::SourcePlatform::linux);
  if (!catalog) {
    state.SkipWithError(catalog.error().c_str());
    return;
  }
  const auto find = find_command(root, *catalog);
  (void)std::system(find.c_str());  // warm the caches
  auto services =
      pa::default_project_scan_services(std::make_shared<quillmere::core::cleanup::project_roots::ProjectRootIndex>(),
                                        quillmere::platform::host::machine_clock());
  pa::ProjectArtifactScanOptions options;
  options.roots = {root.string()};
  options.rules = *catalog;
  options.services = &services;
  std::uint64_t candidates = 0;
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    ours += seconds_of([&] {
      auto scan = pa::scan_project_artifacts(options);
      if (!scan) {
        state.SkipWithError(scan.error().c_str());
        return;
      }
      candidates = 0;
      for (const auto& rule : scan->rules) candidates += rule.candidates.size();
    });
    theirs += seconds_of([&] { (void)std::system(find.c_str()); });
  }
  if (candidates != kProjects) {
    // Every generated project holds one artifact folder its rule offers; any other count means the
    // two sides measured different folders.
    state.SkipWithError(("expected one candidate per project, found " + std::to_string(candidates)).c_str());
    return;
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["scan_s"] = ours / static_cast<double>(state.iterations());
  state.counters["find_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["scan_to_find"] = ours / theirs;
}
BENCHMARK(BM_ProjectArtifactScanAgainstFind)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_project_artifacts
