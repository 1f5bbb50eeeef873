// The rule catalog's one-time cost (read, validate and compile 234 rule
// files; the goal is under 20 ms per process) and the per-entry cost of the
// matcher and of finding an entry's owner in a scan plan.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/cleanup/rules/declarative_catalog.h"
#include "core/cleanup/rules/matcher.h"
#include "core/cleanup/rules/rule_set.h"
#include "core/cleanup/rules/scan_plan.h"
#include "platform/host/clock.h"

namespace bench_cleanup_rules {

using namespace quillmere::core::cleanup::rules;

// A catalog shaped like the shipped one: 234 files, 87 of them for the
// platform under test, each with a typical applicability, matcher and
// verification, some with child-directory roots.
std::vector<std::pair<std::string, std::string>> synthetic_catalog() {
  const char* platforms[] = {"linux", "macos", "windows"};
  const int counts[] = {27, 120, 87};
  std::vector<std::pair<std::string, std::string>> files;
  for (int p = 0; p < 3; ++p) {
    for (int i = 0; i < counts[p]; ++i) {
      const std::string platform = platforms[p];
      const std::string id = "app.rule-" + std::to_string(i) + "-cache";
      std::string text = "# generated\nid = \"" + id + "\"\nschema_version = 3\nrule_version = 2\n";
      text += "platform = \"" + platform + "\"\ncategory = \"application\"\nrisk = \"safe\"\n";
      text += "default_selected = false\nrecommended_selected = true\n";
      text += "required_stopped_processes = [\"Rule" + std::to_string(i) + ".exe\"]\n\n";
      text += "[[applicability]]\nkind = \"anyOf\"\nitems = [{ kind = \"applicationInstalled\", identifiers = [\"rule" +
              std::to_string(i) + "\"] }, { kind = \"executableAvailable\", names = [\"rule" + std::to_string(i) +
              "\"] }, { kind = \"anyRootExists\" }]\n\n";
      const std::string base = platform == "windows" ? "${local_app_data}" : "${home}/.cache";
      text +=
          "[[roots]]\ntemplate = \"" + base + "/Rule" + std::to_string(i) + "/Cache\"\nverified_rebuildable = true\n";
      if (i % 5 == 0) {
        text +=
            "\n[[roots]]\ntemplate = \"" + base + "/Rule" + std::to_string(i) +
            "/Profiles\"\nkind = \"childDirectories\"\nchild_names = [\"Default\"]\nchild_prefixes = [\"Profile \"]\n"
            "suffixes = [\"Cache\", \"Code Cache\", \"GPUCache\"]\nverified_rebuildable = true\n";
      }
      text +=
          "\n[matcher]\nkind = \"all\"\n\n[execution]\nkind = \"deleteMatchingContents\"\nrequires_app_close = true\n";
      text +=
          "\n[verification]\nlifecycle = \"verified\"\nevidence = \"The application rebuilds this cache folder on its "
          "next start, so removing it only costs a slower first launch.\"\nverified_at = \"2026-09-17\"\n";
      text += "verified_platform = \"" + platform + "\"\nreferences = [\"https://example.org/rule/" +
              std::to_string(i) + "\"]\n";
      files.push_back({platform + "/application/" + id + ".toml", std::move(text)});
    }
  }
  return files;
}

class FixtureEnvironment final : public RuleEnvironment {
 public:
  PathDialect dialect() const override { return PathDialect::host; }
  std::optional<std::string> variable(std::string_view name) const override {
    if (name == "HOME") return std::string("/nonexistent-bench-home");
    return std::nullopt;
  }
  std::optional<std::string> temp_directory() const override { return std::string("/tmp"); }
  DirectoryListing list_directory(std::string_view) const override {
    return {DirectoryListing::Outcome::not_found, {}, {}, {}};
  }
  PathState probe_path(std::string_view) const override { return PathState::not_found; }
};

void BM_ReadValidateAndCompileCatalog(benchmark::State& state) {
  const auto files = synthetic_catalog();
  std::vector<CatalogEntry> entries;
  for (const auto& [path, text] : files) entries.push_back({path, text});
  FixtureEnvironment environment;
  const auto clock = quillmere::platform::host::machine_clock();
  for (auto _ : state) {
    auto catalog = build_validated_catalog(entries, SourcePlatform::linux);
    auto rules = load_declarative_rules(catalog, SourcePlatform::linux, environment, entries.size(), clock);
    auto compiled = finish_cleanup_rule_catalog(std::move(*rules), SourcePlatform::linux);
    benchmark::DoNotOptimize(compiled);
  }
  state.SetLabel(std::to_string(entries.size()) + " files");
}
BENCHMARK(BM_ReadValidateAndCompileCatalog)->Unit(benchmark::kMillisecond);

void BM_EmbeddedCatalogCompile(benchmark::State& state) {
  auto environment = host_rule_environment();
  const auto clock = quillmere::platform::host::machine_clock();
  for (auto _ : state) {
    auto catalog = build_validated_catalog(embedded_rule_catalog(), SourcePlatform::linux);
    auto rules =
        load_declarative_rules(catalog, SourcePlatform::linux, *environment, embedded_rule_catalog().size(), clock);
    benchmark::DoNotOptimize(rules);
  }
  state.SetLabel(std::to_string(embedded_rule_catalog().size()) + " embedded files");
}
BENCHMARK(BM_EmbeddedCatalogCompile)->Unit(benchmark::kMillisecond);

void BM_MatcherPerEntry(benchmark::State& state) {
  using K = CompiledMatcherKind;
  const CompiledMatcher matcher{K::all_of,
                                {},
                                0,
                                {{K::older_than_days, {}, 7, {}},
                                 {K::extension_in, {"crdownload", "download", "partial", "part"}, 0, {}},
                                 {K::not_, {}, 0, {{K::path_segment_in, {"keep"}, 0, {}}}},
                                 {K::max_depth, {}, 3, {}}}};
  const auto now = std::chrono::system_clock::now();
  const EntryMetadata metadata{0, 0, 4096, now - std::chrono::hours(24 * 30)};
  const std::string root = "/home/user/Downloads";
  const std::string entry = root + "/folder/file.partial";
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluate_cleanup_matcher(PathDialect::host, root, entry, metadata, matcher, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatcherPerEntry);

void BM_PlanOwnerLookup(benchmark::State& state) {
  std::vector<CompiledCleanupRule> rules;
  for (int i = 0; i < 20; ++i) {
    CompiledCleanupRule rule;
    rule.id = "app.r" + std::to_string(i);
    rule.category = CleanupCategory::application;
    rule.roots = {"/home/user/.cache/app" + std::to_string(i)};
    rules.push_back(rule);
  }
  CompiledCleanupRule outer;
  outer.id = "system.outer";
  outer.category = CleanupCategory::system;
  outer.roots = {"/home/user/.cache"};
  rules.push_back(outer);
  std::vector<char> flags(rules.size(), 1);
  std::unique_ptr<bool[]> all(new bool[rules.size()]);
  std::fill_n(all.get(), rules.size(), true);
  auto plan = build_cleanup_scan_plan(rules, std::span<const bool>(all.get(), rules.size()), {}, SourcePlatform::linux);
  const auto& task = plan->task_roots.front();
  const EntryMetadata metadata{};
  const std::string entry = "/home/user/.cache/app7/sub/dir/file.bin";
  for (auto _ : state) benchmark::DoNotOptimize(find_scan_plan_entry_owner(*plan, task, entry, metadata));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlanOwnerLookup);

}  // namespace bench_cleanup_rules
