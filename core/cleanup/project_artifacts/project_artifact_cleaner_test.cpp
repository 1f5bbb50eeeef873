#include "core/cleanup/project_artifacts/project_artifact_cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/cleanup/execution_request.h"
#include "core/cleanup/project_artifacts/project_artifact_test_support.h"
#include "core/cleanup/project_artifacts/rule_catalog.h"
#include "core/cleanup/project_roots/codex_worktrees.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/piped_child.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::core::cleanup::project_artifacts {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

std::vector<ProjectArtifactRuleSource> cleaner_test_rules() { return fixtures::linux_catalog_rules(); }

ProjectArtifactCleanerServices cleaner_test_services() {
  return ProjectArtifactCleanerServices{.scan = fixtures::scan_services_without_user_folders()};
}

const ProjectArtifactRuleScan& rule_scan_of(const ProjectArtifactScan& scan, std::string_view id) {
  for (const auto& r : scan.rules) {
    if (r.rule.id == id) return r;
  }
  throw std::runtime_error("no such rule");
}

// A program named like the coding agent's desktop application, running until the test ends.
// A program named like the agent's application, started as this test's own child so that the
// test's process view sees it (and a machine's real one is not seen); ended and reaped with it.
class FakeAgentProcess {
 public:
  explicit FakeAgentProcess(const fs::path& folder) {
    fs::copy_file("/bin/sleep", folder / "Codex");
    auto started =
        platform::host::PipedChild::start(folder / "Codex", {"600"}, platform::host::testing::ClockForTests{}.clock());
    if (started) child_.emplace(std::move(*started));
  }
  [[nodiscard]] bool started() const { return child_.has_value(); }

 private:
  std::optional<platform::host::PipedChild> child_;
};

// Through the cleaners the program registers: a preflight that fails (more roots than a scan
// takes) or stops short (a stop while it walks) runs no rule and deletes nothing.
TEST(ProjectArtifactExecution, AFailedOrCutShortPreflightRunsNoRule) {
  TempFolder temp;
  temp.write("web/package.json", "{}");
  temp.write("web/node_modules/a/index.js", "0123456789");
  SpecialCleanerRegistry registry;
  register_project_artifact_cleaners_for(
      registry, cleaner_test_rules(), std::make_shared<const ProjectArtifactCleanerServices>(cleaner_test_services()));
  std::vector<std::string> many_roots(32, (temp.path() / "web").string());
  many_roots.push_back(temp.path().string());
  struct Case {
    std::string name;
    std::vector<std::string> roots;
    std::function<bool()> cancelled;
  };
  int asked = 0;
  const std::vector<Case> cases{
      {"33 roots", many_roots, {}},
      {"stopped while walking", {temp.path().string()}, [&asked] { return ++asked > 1; }},
  };
  std::uint64_t run = 1;
  for (const auto& c : cases) {
    CleanerExecutionContext context{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                                    .clock = platform::host::testing::ClockForTests{}.clock()};
    context.run_id = run++;
    context.project_roots = c.roots;
    context.cancelled = c.cancelled;
    for (const auto* id : {"project.node-build-artifacts", "project.rust-build-artifacts"}) {
      const auto cleaner = registry.find(id);
      ASSERT_NE(cleaner, nullptr) << id;
      EXPECT_EQ(cleaner->execute(context), new_failed_cleanup_action_result(id, CleanupReasonCode::preflightFailed))
          << c.name << " " << id;
    }
    EXPECT_TRUE(fs::exists(temp.path() / "web" / "node_modules" / "a" / "index.js")) << c.name;
  }
}

TEST(ProjectArtifactExecution, DeletesTheSelectedArtifactsAndLeavesTheProjectSourcesAlone) {
  test_support::LogCapture logs;
  TempFolder temp;
  temp.write("web/package.json", "{}");
  temp.write("web/src/index.js", "source");
  temp.write("web/node_modules/a/index.js", "0123456789");
  temp.write("crate/Cargo.toml", "[package]");
  temp.write("crate/target/debug/app", "binary");
  const auto rules = cleaner_test_rules();
  const auto services = cleaner_test_services();
  const auto scan = preflight_project_artifact_candidates(rules, {temp.path().string()}, false, {}, {}, services);
  ASSERT_TRUE(scan.has_value()) << scan.error();

  ProjectArtifactExecution dry{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests()};
  dry.dry_run = true;
  const auto previewed =
      execute_project_artifact_cleanup(rule_scan_of(*scan, "project.node-build-artifacts"), dry, services);
  EXPECT_EQ(previewed.status, CleanupActionStatus::previewed);
  EXPECT_EQ(previewed.bytes_expected, 10u);
  EXPECT_TRUE(fs::exists(temp.path() / "web" / "node_modules"));

  const ValidatedSourceSelection gone{{cleanup_source_key((temp.path() / "web" / "vendor").string())},
                                      CleanupSourceSelectionMode::include};
  ProjectArtifactExecution stale{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests()};
  stale.selection = &gone;
  const auto refused =
      execute_project_artifact_cleanup(rule_scan_of(*scan, "project.node-build-artifacts"), stale, services);
  EXPECT_EQ(refused,
            new_failed_cleanup_action_result("project.node-build-artifacts", CleanupReasonCode::preflightFailed));

  ProjectArtifactExecution run{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests()};
  for (const auto* id : {"project.node-build-artifacts", "project.rust-build-artifacts"}) {
    const auto done = execute_project_artifact_cleanup(rule_scan_of(*scan, id), run, services);
    EXPECT_EQ(done.status, CleanupActionStatus::completed) << id;
    EXPECT_EQ(done.reason_code, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(temp.path() / "web" / "node_modules"));
  EXPECT_FALSE(fs::exists(temp.path() / "crate" / "target"));
  for (const auto* kept : {"web/package.json", "web/src/index.js", "crate/Cargo.toml"}) {
    EXPECT_TRUE(fs::exists(temp.path() / kept)) << kept;
  }
  const auto finished = logs.events("project_artifact_execution_finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_NE(finished[0].find("status=Completed"), std::string::npos) << finished[0];
}

TEST(ProjectArtifactExecution, AnArtifactChangedSinceThePreflightIsSkippedWithItsReason) {
  test_support::LogCapture logs;
  TempFolder temp;
  temp.write("a/package.json", "{}");
  temp.write("a/node_modules/x.js", "12345");
  temp.write("b/package.json", "{}");
  temp.write("b/node_modules/y.js", "1234567");
  temp.write("c/package.json", "{}");
  temp.write("c/node_modules/z.js", "123");
  const auto rules = cleaner_test_rules();
  const auto services = cleaner_test_services();
  const auto scan = preflight_project_artifact_candidates(rules, {temp.path().string()}, false, {}, {}, services);
  ASSERT_TRUE(scan.has_value());
  fs::remove(temp.path() / "a" / "package.json");          // no longer a project
  temp.write("b/node_modules/deploy-keypair.json", "[]");  // now holds a key pair
  const auto result = execute_project_artifact_cleanup(
      rule_scan_of(*scan, "project.node-build-artifacts"),
      {.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests()}, services);
  EXPECT_EQ(result.status, CleanupActionStatus::partial);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::itemsSkipped);
  EXPECT_EQ(result.failed_item_count, 2u);
  EXPECT_EQ(result.released_bytes, 3u);
  EXPECT_TRUE(fs::exists(temp.path() / "a" / "node_modules"));
  EXPECT_TRUE(fs::exists(temp.path() / "b" / "node_modules" / "deploy-keypair.json"));
  EXPECT_EQ(logs.events("project_artifact_delete_skipped").size(), 2u);
  const auto skipped = logs.text();
  EXPECT_NE(skipped.find("reason=revalidationFailed"), std::string::npos);
  EXPECT_NE(skipped.find("reason=authoredContentOrUnknown error=artifact contains protected authored entry: "
                         "deploy-keypair.json"),
            std::string::npos);
}

TEST(ProjectArtifactExecution, AnArtifactInAProtectedLocationIsRefusedEachTime) {
  TempFolder temp;
  temp.write("web/package.json", "{}");
  temp.write("web/node_modules/a.js", "12345");
  const auto rules = cleaner_test_rules();
  const auto services = cleaner_test_services();
  const auto scan = preflight_project_artifact_candidates(rules, {temp.path().string()}, false, {}, {}, services);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  // The same project where programs are installed, as a candidate that reached the execution.
  const fs::path installed = fs::path("/opt") / temp.path().filename();
  std::error_code made;
  fs::create_directories(installed / "web" / "node_modules", made);
  if (made) GTEST_SKIP() << "the installation folder is not writable here";
  struct Remove {
    fs::path at;
    ~Remove() { fs::remove_all(at); }
  } remove{installed};
  test_support::write_file(installed / "web" / "package.json", "{}");
  test_support::write_file(installed / "web" / "node_modules" / "a.js", "12345");
  auto rule = rule_scan_of(*scan, "project.node-build-artifacts");
  ASSERT_EQ(rule.candidates.size(), 1u);
  rule.candidates[0].project_root = installed / "web";
  rule.candidates[0].artifact_path = installed / "web" / "node_modules";
  const auto result = execute_project_artifact_cleanup(
      rule, {.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests()}, services);
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.failed_item_count, 1u);
  EXPECT_TRUE(fs::exists(installed / "web" / "node_modules" / "a.js"));
}

TEST(ProjectArtifactWorktreeGuard, ARunningAgentHoldsBackTheArtifactsOfItsCheckouts) {
  test_support::LogCapture logs;
  TempFolder temp;
  temp.write("checkout/app/package.json", "{}");
  temp.write("checkout/app/node_modules/m.js", "123456");
  temp.write("own/package.json", "{}");
  temp.write("own/node_modules/n.js", "1234");
  FakeAgentProcess agent(temp.path());
  ASSERT_TRUE(agent.started());
  const auto checkout = temp.path() / "checkout";
  auto services = cleaner_test_services();
  services.scan.inspect_codex_worktree = [&](const fs::path& folder, const std::optional<fs::path>&) {
    return shared::paths::platform_path_is_within(folder, checkout) ? std::optional<fs::path>(checkout) : std::nullopt;
  };
  // Only what this test started: a Codex or ChatGPT the machine runs beside it is not counted.
  services.running_codex_processes = [] {
    return project_roots::running_codex_application_processes(core::operations::testing::own_processes_port(platform::host::testing::ClockForTests{}.clock()));
  };
  services.read_checkout_gitdir = [&](const fs::path&) { return std::optional<fs::path>(checkout / ".git"); };
  const auto rules = cleaner_test_rules();

  const auto entries = preview_project_artifacts(rules, {{temp.path().string()}, false, {}, {}, {}, {}}, services);
  const auto node =
      std::ranges::find(entries, std::string("project.node-build-artifacts"), &CleanupRuleScanResult::rule_id);
  ASSERT_NE(node, entries.end());
  EXPECT_EQ(node->running_processes, std::vector<std::string>{"Codex"});
  EXPECT_TRUE(node->requires_app_close);
  EXPECT_TRUE(node->selectable);
  EXPECT_EQ(node->status, ScanItemStatus::found);
  ASSERT_EQ(node->sources.size(), 2u);
  EXPECT_EQ(node->sources[0].path, (checkout / "app" / "node_modules").string());
  EXPECT_EQ(node->sources[0].block_reason, CleanupSourceBlockReason::requires_close);
  EXPECT_EQ(node->sources[1].block_reason, std::nullopt);

  const auto scan = preflight_project_artifact_candidates(rules, {temp.path().string()}, false, {}, {}, services);
  ASSERT_TRUE(scan.has_value());
  const ValidatedSourceSelection only_checkout{{cleanup_source_key((checkout / "app" / "node_modules").string())},
                                               CleanupSourceSelectionMode::include};
  ProjectArtifactExecution run{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests()};
  run.selection = &only_checkout;
  const auto result =
      execute_project_artifact_cleanup(rule_scan_of(*scan, "project.node-build-artifacts"), run, services);
  EXPECT_EQ(result.status, CleanupActionStatus::blocked);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::runningProcesses);
  EXPECT_EQ(result.running_processes, std::vector<std::string>{"Codex"});
  EXPECT_TRUE(fs::exists(checkout / "app" / "node_modules" / "m.js"));
}

}  // namespace
}  // namespace quillmere::core::cleanup::project_artifacts
