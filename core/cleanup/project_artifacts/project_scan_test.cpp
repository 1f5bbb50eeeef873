#include "core/cleanup/project_artifacts/project_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/cleanup/project_artifacts/artifact_checks.h"
#include "core/cleanup/project_artifacts/project_artifact_cleaner.h"
#include "core/cleanup/project_artifacts/project_artifact_test_support.h"
#include "core/cleanup/project_artifacts/rule_catalog.h"
#include "core/cleanup/project_artifacts/tracked_content.h"
#include "core/cleanup/project_roots/project_root_index.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "platform/host/file_system.h"
#include "test_support/host_fixtures.h"
#include "test_support/log_capture.h"
#include "test_support/other_account.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::project_artifacts {
namespace {

// Git's runs stand on this clock: no time-out comes of itself.
platform::host::Clock services_clock() { return platform::host::testing::ClockForTests{}.clock(); }

namespace fs = std::filesystem;
using test_support::TempFolder;

std::vector<ProjectArtifactRuleSource> linux_rules() { return fixtures::linux_catalog_rules(); }

ProjectArtifactRuleSource artifact_rule(std::string id, std::vector<std::string> markers,
                                        std::vector<shared::toml::ProjectArtifactSource> artifacts) {
  ProjectArtifactRuleSource rule;
  rule.id = std::move(id);
  rule.match.file_names_any = std::move(markers);
  rule.artifacts = std::move(artifacts);
  return rule;
}

ProjectScanServices explicit_scan_services(std::size_t parallelism = 2) {
  auto services = fixtures::scan_services_without_user_folders(parallelism);
  services.locate_git = find_system_git;
  return services;
}

std::map<std::string, std::vector<ProjectArtifactCandidate>> candidates_by_rule(const ProjectArtifactScan& scan) {
  std::map<std::string, std::vector<ProjectArtifactCandidate>> by_rule;
  for (const auto& r : scan.rules) {
    if (!r.candidates.empty()) by_rule[r.rule.id] = r.candidates;
  }
  return by_rule;
}

ProjectArtifactScan scan_explicit(std::span<const ProjectArtifactRuleSource> rules, const fs::path& root,
                                  const ProjectScanServices& services, ProbeCancelled cancelled = {}) {
  ProjectArtifactScanOptions options;
  options.roots = {root.string()};
  options.rules = rules;
  options.services = &services;
  options.is_cancelled = std::move(cancelled);
  auto scan = scan_project_artifacts(options);
  EXPECT_TRUE(scan.has_value()) << (scan ? "" : scan.error());
  return scan ? *scan : ProjectArtifactScan{};
}

int run_git(const fs::path& repository, const std::string& arguments) {
  const std::string command = "git -C '" + repository.string() +
                              "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + arguments +
                              " >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST(ProjectWalkTest, RulesMatchByMarkerNameOrSuffixAndTheWalkNeverEntersArtifactsOrRepositoryFolders) {
  test_support::LogCapture quiet_logs;
  TempFolder temp;
  temp.write("app/package.json", "{}");
  temp.write("app/node_modules/inner/package.json", "{}");  // inside an artifact: never listed
  temp.write("java/pom.xml", "<project/>");
  temp.write("java/target/sub/pom.xml", "<project/>");
  temp.write("dotnet/App.CSPROJ", "<Project/>");
  fs::create_directories(temp.path() / "folder-only" / "x.csproj");
  temp.write("repo/.git/hooks/package.json", "{}");
  const auto rules = linux_rules();
  std::vector<fs::path> visited;
  ProjectWalkOptions options;
  const std::vector<fs::path> roots{temp.path()};
  const auto walk = walk_project_roots(roots, rules, options, {}, [&](const fs::path& p) { visited.push_back(p); });
  EXPECT_FALSE(walk.stopped_early);
  std::map<std::string, std::vector<std::string>> rules_by_folder;
  for (const auto& m : walk.matches) {
    rules_by_folder[fs::relative(m.folder, temp.path()).string()].push_back(rules[m.rule_index].id);
  }
  EXPECT_EQ(rules_by_folder["app"], std::vector<std::string>{"project.node-build-artifacts"});
  EXPECT_EQ(rules_by_folder["java"], std::vector<std::string>{"project.maven-build-artifacts"});
  ASSERT_TRUE(rules_by_folder.contains("dotnet"));
  EXPECT_EQ(rules_by_folder.size(), 3u) << "only files mark a project; artifacts and .git are not entered";
  for (const auto& p : visited) {
    EXPECT_EQ(p.string().find("node_modules"), std::string::npos);
    EXPECT_EQ(p.string().find("target"), std::string::npos);
    EXPECT_EQ(p.string().find(".git"), std::string::npos);
  }

  options.depth_limit = 0;
  const std::vector<fs::path> exact{temp.path() / "app"};
  const auto only_root = walk_project_roots(exact, rules, options, {}, {});
  ASSERT_EQ(only_root.matches.size(), 1u);
  EXPECT_EQ(only_root.matches[0].folder, temp.path() / "app");
}

// Folders are walked by several workers at once: every project of a wide tree is
// found once, in the same order on every walk, every folder is reported visited
// once, and a cancellation seen by any worker stops the whole walk.
TEST(ProjectWalkTest, AWideTreeWalkedInParallelFindsEveryProjectOnceInOneOrder) {
  test_support::LogCapture quiet_logs;
  TempFolder temp;
  std::vector<std::string> expected;
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 5; ++b) {
      const std::string project = "group" + std::to_string(a) + "/app" + std::to_string(b);
      temp.write(project + "/package.json", "{}");
      temp.write(project + "/src/main.js", "");
      expected.push_back((temp.path() / project).string());
    }
  }
  std::ranges::sort(expected);
  const auto rules = linux_rules();
  const std::vector<fs::path> roots{temp.path()};
  ProjectWalkOptions options;
  std::vector<std::string> first_order;
  for (int run = 0; run < 3; ++run) {
    std::vector<fs::path> visited;
    const auto walk = walk_project_roots(roots, rules, options, {}, [&](const fs::path& p) { visited.push_back(p); });
    EXPECT_FALSE(walk.stopped_early);
    std::vector<std::string> found;
    for (const auto& m : walk.matches) found.push_back(m.folder.string());
    std::vector<std::string> sorted_found = found;
    std::ranges::sort(sorted_found);
    EXPECT_EQ(sorted_found, expected);
    if (run == 0) first_order = found;
    EXPECT_EQ(found, first_order);
    // The root, 12 groups, 60 projects and their source folders.
    EXPECT_EQ(visited.size(), 1U + 12U + 60U + 60U);
    std::ranges::sort(visited);
    EXPECT_EQ(std::ranges::adjacent_find(visited), visited.end());
  }

  std::atomic<int> asked{0};
  const auto cancelled = walk_project_roots(roots, rules, options, [&] { return ++asked > 5; }, {});
  EXPECT_TRUE(cancelled.stopped_early);
  EXPECT_LT(cancelled.matches.size(), expected.size());
}

// The walk takes each folder's files and subfolders by the kinds the listing gives: a project
// below a folder whose name holds a control character is found, a link to a project and a
// marker that is a link are never taken, and a folder it cannot list is told in the log and
// hides none of its siblings. The superuser opens anything, so the walk runs as an ordinary user.
TEST(ProjectWalkTest, TheWalkTakesTheListingsKindsFollowsNoLinkAndAFolderItCannotListHidesNoSibling) {
  test_support::LogCapture logs;
  TempFolder temp;
  fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  temp.write("plain/package.json", "{}");
  temp.write(std::string("bell\a/app/package.json"), "{}");
  temp.write("locked/app/package.json", "{}");
  temp.write("marker-link/README", "");
  fs::create_directory_symlink(temp.path() / "plain", temp.path() / "folder-link");
  fs::create_symlink(temp.path() / "plain/package.json", temp.path() / "marker-link/package.json");
  fs::permissions(temp.path() / "locked", fs::perms::none);
  const auto rules = linux_rules();
  const std::vector<fs::path> roots{temp.path()};

  std::optional<test_support::UnprivilegedUser> ordinary;
  if (test_support::running_as_superuser()) {
    ASSERT_TRUE(ordinary.emplace().active());
  }
  const auto walk = walk_project_roots(roots, rules, ProjectWalkOptions{}, {}, {});
  ordinary.reset();
  fs::permissions(temp.path() / "locked", fs::perms::owner_all);

  EXPECT_FALSE(walk.stopped_early);
  std::vector<fs::path> found;
  for (const auto& m : walk.matches) found.push_back(m.folder);
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<fs::path>{temp.path() / std::string("bell\a/app"), temp.path() / "plain"}));
  const auto skipped = logs.events("project_artifact_directory_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("locked"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[0].find("error_kind=PermissionDenied"), std::string::npos) << skipped[0];
}

TEST(ProjectWalkTest, AWalkedMatchWinsOverTheSameFolderFromTheIndexAndDotFoldersAreSkippedOnlyWhenAsked) {
  test_support::LogCapture quiet_logs;
  std::vector<ProjectMatch> matches{{"/w/app", 3, false}, {"/w/app/", 3, true}, {"/w/app", 1, true}};
  deduplicate_project_matches(matches);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].rule_index, 1u);
  EXPECT_TRUE(matches[1].found_by_walk);

  TempFolder temp;
  temp.write(".venv/lib/package.json", "{}");
  const auto rules = linux_rules();
  const std::vector<fs::path> roots{temp.path()};
  ProjectWalkOptions options;
  EXPECT_EQ(walk_project_roots(roots, rules, options, {}, {}).matches.size(), 1u);
  options.skip_dot_folders = true;
  EXPECT_TRUE(walk_project_roots(roots, rules, options, {}, {}).matches.empty());
}

TEST(ProjectScanTest, ADirectoryClaimedTwiceOrNestedInAnotherIsOfferedOnceUnderTheFirstRule) {
  test_support::LogCapture quiet_logs;
  TempFolder temp;
  temp.write("web/package.json", "{}");
  temp.write("web/node_modules/a/index.js", "0123456789");
  temp.write("web/node_modules/a/node_modules/b/index.js", "01234");
  const std::vector<ProjectArtifactRuleSource> rules{
      artifact_rule("project.a", {"package.json"}, {shared::toml::ProjectArtifactRelativeDirectory{"node_modules"}}),
      artifact_rule("project.b", {"package.json"},
                    {shared::toml::ProjectArtifactDescendantDirectory{"node_modules", 4}})};
  test_support::LogCapture logs;
  const auto services = explicit_scan_services();
  const auto scan = scan_explicit(rules, temp.path(), services);
  const auto by_rule = candidates_by_rule(scan);
  ASSERT_EQ(by_rule.size(), 1u);
  ASSERT_EQ(by_rule.at("project.a").size(), 1u);
  EXPECT_EQ(by_rule.at("project.a")[0].artifact_path, temp.path() / "web" / "node_modules");
  EXPECT_EQ(by_rule.at("project.a")[0].bytes, 15u);
  EXPECT_EQ(by_rule.at("project.a")[0].file_count, 2u);
  const auto plan = logs.events("project_artifact_plan_built");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].find("suppressed_candidate_count=1"), std::string::npos) << plan[0];
}

// A root that is gone is dropped with its reason; one that is there but cannot be listed is
// left to the walk; the others are scanned as usual.
TEST(ProjectScanTest, TheFastScanDropsARootThatIsGoneAndLeavesOneItCannotListToTheWalk) {
  TempFolder temp;
  temp.write("listed/web/package.json", "{}");
  // Stands for any root that is there but will not be listed (denied, unreadable).
  fs::create_directory_symlink(temp.path() / "looping", temp.path() / "looping");
  const std::vector<ProjectArtifactRuleSource> rules{
      artifact_rule("project.a", {"package.json"}, {shared::toml::ProjectArtifactRelativeDirectory{"node_modules"}})};
  const std::vector<fs::path> roots{temp.path() / "listed", temp.path() / "missing", temp.path() / "looping"};
  test_support::LogCapture logs;
  const auto outcome = fast_scan_project_markers(temp.path(), roots, rules, {}, {}, services_clock());
  EXPECT_EQ(outcome.kind, MarkerFastScanOutcome::Kind::completed);
  EXPECT_EQ(outcome.accepted, std::vector<fs::path>{temp.path() / "listed" / "web"});
  EXPECT_EQ(outcome.fallback, std::vector<fs::path>{temp.path() / "looping"});
  const auto skipped = logs.events("project_marker_fast_scan_root_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  const std::string head =
      "project_marker_fast_scan_root_skipped scope=" + (temp.path() / "missing").string() + " elapsed_ms=";
  EXPECT_TRUE(skipped[0].starts_with(head)) << skipped[0];
  EXPECT_TRUE(skipped[0].contains(" reason=unavailable error=unable to enumerate project scan root: ")) << skipped[0];
  const auto failed = logs.events("project_marker_fast_scan_root_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("project_marker_fast_scan_root_failed scope=" + (temp.path() / "looping").string() +
                                    " elapsed_ms="))
      << failed[0];
  EXPECT_TRUE(failed[0].contains(" error=unable to enumerate project scan root: ")) << failed[0];
  EXPECT_EQ(
      logs.events("project_marker_fast_scan_completed"),
      std::vector<std::string>{"project_marker_fast_scan_completed strategy_count=1 scope=" + temp.path().string() +
                               " candidate_count=1 accepted_or_fallback_root_count=1 fallback_root_count=1"});
}

// The scan saves what it found in the program's project-root index; a save that cannot go
// through its temporary file is told with the index's own reason, and a later save clears a
// leftover file of that name.
TEST(ProjectScanTest, TheScanSavesItsProjectsInTheIndexAndSaysWhyASaveFailed) {
  TempFolder temp;
  temp.write("work/web/package.json", "{}");
  const std::vector<ProjectArtifactRuleSource> rules{
      artifact_rule("project.a", {"package.json"}, {shared::toml::ProjectArtifactRelativeDirectory{"node_modules"}})};
  auto index = std::make_shared<project_roots::ProjectRootIndex>();
  index->storage = shared::storage_paths::storage_paths_below(temp.path() / "state");
  const auto program = default_project_scan_services(index, services_clock());
  auto services = explicit_scan_services();
  services.load_project_root_index = program.load_project_root_index;
  services.save_project_root_index = program.save_project_root_index;
  const auto data = index->storage.data_directory().value();
  fs::create_directories(data / "project-roots.json.tmp" / "inside");

  {
    test_support::LogCapture logs;
    (void)scan_explicit(rules, temp.path() / "work", services);
    const auto failed = logs.events("project_root_index_save_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0],
              "project_root_index_save_failed error=project root index temporary path is not a regular file");
    EXPECT_TRUE(logs.events("project_root_index_updated").empty());
  }

  // An index that does not read is told by the merge and replaced; a leftover temporary file is
  // cleared on the way. (A scan of chosen folders does not check the indexed projects.)
  fs::remove_all(data / "project-roots.json.tmp");
  temp.write("state-leftover", "half a document");
  fs::rename(temp.path() / "state-leftover", data / "project-roots.json.tmp");
  temp.write("state-unreadable", "not json");
  fs::rename(temp.path() / "state-unreadable", data / "project-roots.json");
  test_support::LogCapture logs;
  (void)scan_explicit(rules, temp.path() / "work", services);
  const auto unreadable = logs.events("project_root_index_merge_load_failed");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_TRUE(unreadable[0].starts_with(
      "project_root_index_merge_load_failed error=project root index has an invalid format: "))
      << unreadable[0];
  const auto updated = logs.events("project_root_index_updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0], "project_root_index_updated root_count=1");
  EXPECT_FALSE(fs::exists(data / "project-roots.json.tmp"));
  const auto loaded = project_roots::load_project_root_index(*index);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().path, temp.path() / "work" / "web");
}

// A home's folder removed between the listing and the reading of its entry (a build tool
// deleting a temporary folder mid-scan) must not hide its siblings from the project search,
// while the walk's own listing still fails on it. The name check, asked for each name before
// anything is read about it, removes the folder for real, so the read meets the disk's own
// "not found".
TEST(ProjectScanTest, AChildFolderGoneBeforeItIsReadIsLeftOutAndItsSiblingsAreListed) {
  TempFolder home;
  home.write("notes.txt", "");
  const auto fill_home = [&] {
    for (const char* name : {"alpha", "beta", "gamma"}) fs::create_directories(home.path() / name);
  };
  const filesystem::FolderNameCheck remove_beta_first = [&](std::string_view name) {
    if (name == "beta") fs::remove(home.path() / "beta");
    return true;
  };
  const std::vector<fs::path> siblings{home.path() / "alpha", home.path() / "gamma"};

  fill_home();
  EXPECT_EQ(list_child_directories(home.path(), remove_beta_first), siblings);

  fill_home();
  const auto kept = list_directory_entries(home.path(), UnreadableListedEntry::left_out, remove_beta_first);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->folders, siblings);
  EXPECT_EQ(kept->file_names, std::vector<std::string>{"notes.txt"});

  fill_home();
  const auto walked = list_directory_entries(home.path(), UnreadableListedEntry::fails_listing, remove_beta_first);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().kind, platform::error::IoErrorKind::NotFound);

  EXPECT_TRUE(list_child_directories(home.path() / "missing").empty());
}

TEST(ProjectScanTest, ADescendantSearchStopsAtItsDepthAndNeverDescendsIntoArtifactNamedFolders) {
  test_support::LogCapture quiet_logs;
  TempFolder temp;
  temp.write("proj/marker.txt", "m");
  temp.write("proj/cache/x", "1");                // depth 1
  temp.write("proj/sub/cache/y", "22");           // depth 2
  temp.write("proj/out/cache/z", "333");          // below a folder named like an artifact
  temp.write("proj/sub/deeper/CACHE/w", "4444");  // depth 3, other letter case
  const std::vector<ProjectArtifactRuleSource> rules{
      artifact_rule("project.d", {"marker.txt"}, {shared::toml::ProjectArtifactDescendantDirectory{"cache", 2}}),
      artifact_rule("project.o", {"never-present"}, {shared::toml::ProjectArtifactRelativeDirectory{"out"}})};
  const auto services = explicit_scan_services();
  auto found = [&](std::uint64_t depth) {
    auto r = rules;
    std::get<shared::toml::ProjectArtifactDescendantDirectory>(r[0].artifacts[0]).max_depth = depth;
    std::vector<std::string> names;
    auto by_rule = candidates_by_rule(scan_explicit(r, temp.path(), services));
    for (const auto& c : by_rule["project.d"]) {
      names.push_back(fs::relative(c.artifact_path, temp.path()).string());
    }
    std::ranges::sort(names);
    return names;
  };
  EXPECT_EQ(found(1), (std::vector<std::string>{"proj/cache"}));
  EXPECT_EQ(found(2), (std::vector<std::string>{"proj/cache", "proj/sub/cache"}));
  EXPECT_EQ(found(3), (std::vector<std::string>{"proj/cache", "proj/sub/cache", "proj/sub/deeper/CACHE"}));
}

class TrackedContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_system_git()) GTEST_SKIP() << "git is not installed";
  }
};

TEST_F(TrackedContentTest, ATrackedBuildIsRefusedAnIgnoredOneOfferedAndRepositoryOrKeyPairContentLimited) {
  test_support::LogCapture quiet_logs;
  TempFolder temp;
  const auto repo = temp.path() / "repo";
  temp.write("repo/CMakeLists.txt", "project(x)");
  temp.write("repo/build/committed.txt", "authored");
  temp.write("repo/.gitignore", "/app/build/\n/keys/build/\n/nested/build/\n");
  ASSERT_EQ(run_git(repo, "init -q"), 0);
  ASSERT_EQ(run_git(repo, "add CMakeLists.txt .gitignore build/committed.txt"), 0);
  ASSERT_EQ(run_git(repo, "commit -q -m fixture"), 0);
  temp.write("repo/build/generated.o", "object");
  temp.write("repo/app/CMakeLists.txt", "project(app)");
  temp.write("repo/app/build/generated.o", "object code");
  temp.write("repo/keys/CMakeLists.txt", "project(keys)");
  temp.write("repo/keys/build/deploy-KEYPAIR.json", "[1,2,3]");
  temp.write("repo/nested/CMakeLists.txt", "project(nested)");
  temp.write("repo/nested/build/.git/HEAD", "ref: refs/heads/main");

  using enum CleanupSourceBlockReason;
  EXPECT_EQ(inspect_artifact_tracked_files(repo / "build", {}, services_clock()),
            (ArtifactRefusal{git_tracked, "artifact contains Git-tracked files"}));
  EXPECT_EQ(inspect_artifact_tracked_files(repo / "app" / "build", {}, services_clock()), std::nullopt);
  EXPECT_EQ(inspect_artifact_tracked_files(repo / "app" / "build", {}, services_clock(), [] { return std::nullopt; }),
            (ArtifactRefusal{tracking_unknown, "Git unavailable for artifact inspection"}));
  EXPECT_EQ(inspect_artifact_tracked_files(temp.path() / "outside", {}, services_clock(), [] { return std::nullopt; }), std::nullopt)
      << "no repository above: Git is not needed";

  const auto rules = linux_rules();
  const auto services = explicit_scan_services();
  const auto scan = scan_explicit(rules, repo, services);
  // Each held back with what was found in it, which the page names: none was left unmeasured.
  std::map<std::string, std::optional<CleanupSourceBlockReason>> held_back_by_path;
  auto by_rule = candidates_by_rule(scan);
  for (const auto& c : by_rule["project.cmake-build-artifacts"]) {
    held_back_by_path[fs::relative(c.artifact_path, repo).string()] = c.held_back;
  }
  EXPECT_EQ(held_back_by_path,
            (std::map<std::string, std::optional<CleanupSourceBlockReason>>{{"app/build", std::nullopt},
                                                                            {"build", git_tracked},
                                                                            {"keys/build", authored_content},
                                                                            {"nested/build", authored_content}}));

  const ProjectArtifactCleanerServices cleaner{.scan = services};
  const auto entries = preview_project_artifacts(rules, {{repo.string()}, false, {}, {}, {}, {}}, cleaner);
  const auto entry =
      std::ranges::find(entries, std::string("project.cmake-build-artifacts"), &CleanupRuleScanResult::rule_id);
  ASSERT_NE(entry, entries.end());
  EXPECT_EQ(entry->status, ScanItemStatus::found);
  EXPECT_EQ(entry->bytes, 11u) << "only the ignored build counts";
  for (const auto& source : entry->sources) {
    EXPECT_EQ(source.block_reason, held_back_by_path[fs::relative(source.path, repo).string()]) << source.path;
  }
}

TEST(ArtifactMeasurementTest, TheWalkReportsProgressIn128FileBatchesAndRecordsTheFirstProtectedEntry) {
  test_support::LogCapture quiet_logs;
  TempFolder temp;
  for (int i = 0; i < 300; ++i) temp.write("art/f" + std::to_string(i), "x");
  temp.write("art/sub/.GIT", "gitdir: elsewhere");
  std::vector<std::uint64_t> batches;
  const auto measured =
      walk_artifact_directory(temp.path() / "art", {}, {},
                              [&](const fs::path&, std::uint64_t files, std::uint64_t) { batches.push_back(files); });
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{128, 128, 45}));
  EXPECT_EQ(measured.file_count, 301u);
  EXPECT_EQ(measured.protected_entry, ".GIT");
  EXPECT_EQ(measured.skipped_count, 0u);

  int calls = 0;
  const auto cancelled = walk_artifact_directory(temp.path() / "art", [&] { return ++calls > 50; }, {}, {});
  EXPECT_EQ(cancelled.skipped_count, 1u);
  EXPECT_LT(cancelled.file_count, 301u);
}

TEST(ArtifactChecksTest, ArtifactsMustBeRealFoldersStrictlyInsideTheirProject) {
  test_support::LogCapture quiet_logs;
  TempFolder temp;
  temp.write("p/package.json", "{}");
  temp.write("elsewhere/x", "1");
  fs::create_symlink(temp.path() / "elsewhere", temp.path() / "p" / "node_modules");
  fs::create_directories(temp.path() / "p" / "real");
  EXPECT_EQ(validate_artifact_directory(temp.path() / "p", temp.path() / "p").error(),
            "an artifact directory cannot equal its project root");
  EXPECT_EQ(validate_artifact_directory(temp.path() / "p", temp.path() / "p" / "node_modules").error(),
            "an artifact candidate must be a real directory");
  EXPECT_EQ(validate_artifact_directory(temp.path() / "p", temp.path() / "p" / "real").value(),
            temp.path() / "p" / "real");
  EXPECT_EQ(validate_artifact_directory(temp.path() / "p", temp.path() / "elsewhere").error(),
            "an artifact candidate escaped its project root");
  EXPECT_TRUE(is_repository_or_keypair_file_name("-keypair.json"));
  EXPECT_FALSE(is_repository_or_keypair_file_name(".gitignore"));
  EXPECT_FALSE(is_repository_or_keypair_file_name("keypair.json"));
}

TEST(ProjectScanTest, CancellingDuringMeasurementKeepsWhatWasMeasuredAndMarksTheResultIncomplete) {
  test_support::LogCapture quiet_logs;
  TempFolder temp;
  for (int i = 0; i < 6; ++i)
    temp.write("p" + std::to_string(i) + "/package.json", "{}"),
        temp.write("p" + std::to_string(i) + "/node_modules/m.js", "12345");
  const auto rules = linux_rules();
  const auto services = explicit_scan_services(1);
  std::atomic<bool> measured_one{false};
  ProjectArtifactScanOptions options;
  options.roots = {temp.path().string()};
  options.rules = rules;
  options.services = &services;
  options.is_cancelled = [&] { return measured_one.load(); };
  options.report_file_progress = [&](const fs::path&, std::uint64_t, std::uint64_t) { measured_one = true; };
  const auto scan = scan_project_artifacts(options);
  ASSERT_TRUE(scan.has_value());
  EXPECT_TRUE(scan->incomplete);
  const auto found = candidates_by_rule(*scan)["project.node-build-artifacts"];
  EXPECT_GE(found.size(), 1u);
  EXPECT_LT(found.size(), 6u);

  const auto entries = [&] {
    std::vector<CleanupRuleScanResult> list;
    for (const auto& r : scan->rules) list.push_back(project_artifact_rule_entry(r, scan->incomplete, 0));
    return list;
  }();
  for (const auto& e : entries) {
    EXPECT_EQ(e.status, ScanItemStatus::limited) << e.rule_id;
    EXPECT_FALSE(e.selectable);
  }
}

// A scan without roots looks below the home: each child folder is searched for markers (one
// that is excluded is passed over, one that holds an excluded folder is walked instead), the
// index adds the folders it knows, and the index learns what the scan found. Each phase says
// what it did, with its keys in the order the log readers expect.
TEST(ProjectScanTest, AStandardScanSearchesTheHomesFoldersChecksTheIndexAndLogsEachPhase) {
  TempFolder temp;
  const fs::path home = temp.path() / "home";
  // Only code/web and shared/app are found: the others lie in an excluded folder, in the folder
  // that holds the temporary one, or in a hidden one.
  for (const char* file :
       {"code/web/package.json", "code/web/node_modules/x.js", "shared/app/Cargo.toml", "shared/app/target/y",
        "shared/private/keep.txt", "vault/pkg/package.json", "vault/pkg/node_modules/z.js",
        "cache-area/tmp/tool/package.json", ".hidden/dot/package.json"}) {
    temp.write("home/" + std::string(file), "12345");
  }

  auto index = std::make_shared<project_roots::ProjectRootIndex>();
  index->storage = shared::storage_paths::storage_paths_below(temp.path() / "data");
  const std::vector<project_roots::ProjectRootEntry> known{{home / "code" / "web", 1}, {home / "gone", 1}};
  ASSERT_TRUE(project_roots::merge_and_save_project_root_index(*index, known).has_value());
  auto services = default_project_scan_services(index, services_clock());
  services.known_user_directories = [&] {
    shared::known_folders::KnownUserDirectories known_folders;
    known_folders.user_profile = home;
    known_folders.temporary_directory = home / "cache-area" / "tmp";
    known_folders.application_data_roots = {home / ".local" / "share"};
    return std::expected<shared::known_folders::KnownUserDirectories, platform::error::PlatformError>(known_folders);
  };
  services.available_parallelism = 2;
  const auto rules = linux_rules();
  ProjectArtifactScanOptions options;
  options.rules = rules;
  options.services = &services;
  options.exclusions.protected_roots = {home / "vault", home / "shared" / "private"};

  test_support::LogCapture logs;
  const auto scan = scan_project_artifacts(options);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_FALSE(scan->incomplete);
  auto found = candidates_by_rule(*scan);
  ASSERT_EQ(found.size(), 2u);
  ASSERT_EQ(found["project.node-build-artifacts"].size(), 1u);
  EXPECT_EQ(found["project.node-build-artifacts"][0].artifact_path, home / "code" / "web" / "node_modules");
  ASSERT_EQ(found["project.rust-build-artifacts"].size(), 1u);
  EXPECT_EQ(found["project.rust-build-artifacts"][0].artifact_path, home / "shared" / "app" / "target");

  const auto one = [&](std::string_view event) {
    const auto lines = logs.events(event);
    EXPECT_EQ(lines.size(), 1u) << event;
    return lines.empty() ? std::string() : lines.front();
  };
  const std::string code = (home / "code").string();
  EXPECT_TRUE(one("project_marker_fast_scan_root_completed")
                  .starts_with("project_marker_fast_scan_root_completed scope=" + code +
                               " strategy=host-directory-walk-project-markers-v1 candidate_count=1 file_count=1"
                               " directory_count=2 elapsed_ms="));
  EXPECT_EQ(one("project_marker_scan_root_fallback"),
            "project_marker_scan_root_fallback scope=" + (home / "shared").string() + " reason=excludedDescendant");
  EXPECT_EQ(one("project_marker_scan_root_skipped"),
            "project_marker_scan_root_skipped scope=" + (home / "vault").string() + " reason=excludedFolder");
  EXPECT_EQ(one("project_marker_fast_scan_completed"),
            "project_marker_fast_scan_completed strategy_count=1 scope=" + home.string() +
                " candidate_count=1 accepted_or_fallback_root_count=1 fallback_root_count=1");
  EXPECT_EQ(one("project_artifact_roots_discovered"),
            "project_artifact_roots_discovered mode=standard exact_root_count=1 recursive_root_count=1 volume_count=0");
  // The index's folder is found by the search as well; the one that is gone is not checked.
  EXPECT_EQ(one("project_artifact_cached_projects_checked"),
            "project_artifact_cached_projects_checked indexed_count=2 checked_count=1 match_count=1");
  // What was loaded and what was found, before the save drops repeats.
  EXPECT_EQ(one("project_root_index_updated"), "project_root_index_updated root_count=4");
  const std::string plan = one("project_artifact_plan_built");
  EXPECT_TRUE(
      plan.starts_with("project_artifact_plan_built root_mode=standard root_count=2 project_count=2"
                       " candidate_count=2 suppressed_candidate_count=0 limited=false"
                       " root_discovery_elapsed_ms="))
      << plan;
  std::vector<std::string> keys;
  for (std::size_t at = plan.find(' '); at != std::string::npos; at = plan.find(' ', at + 1)) {
    keys.push_back(plan.substr(at + 1, plan.find('=', at) - at - 1));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"root_mode", "root_count", "project_count", "candidate_count",
                                            "suppressed_candidate_count", "limited", "root_discovery_elapsed_ms",
                                            "project_discovery_elapsed_ms", "cached_projects_elapsed_ms",
                                            "draft_collection_elapsed_ms", "measurement_elapsed_ms", "elapsed_ms"}));
  const auto saved = project_roots::load_project_root_index(*index);
  ASSERT_TRUE(saved.has_value());
  std::vector<fs::path> roots;
  for (const auto& entry : *saved) roots.push_back(entry.path);
  EXPECT_EQ(roots, (std::vector<fs::path>{home / "code" / "web", home / "gone", home / "shared" / "app"}));
}

TEST(ProjectScanTest, ThirtyThreeRootsAreRefusedAndNoRootsGiveOneEmptyEntryPerRule) {
  test_support::LogCapture quiet_logs;
  const auto rules = linux_rules();
  const auto services = explicit_scan_services();
  ProjectArtifactScanOptions options;
  options.rules = rules;
  options.services = &services;
  options.roots.assign(33, "/nonexistent");
  EXPECT_EQ(scan_project_artifacts(options).error(), "project artifact scanning supports at most 32 roots");
  options.roots.assign(32, "/nonexistent-quillmere-root");
  const auto scan = scan_project_artifacts(options);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->rules.size(), rules.size());
  EXPECT_FALSE(scan->incomplete);
}

}  // namespace
}  // namespace quillmere::core::cleanup::project_artifacts
