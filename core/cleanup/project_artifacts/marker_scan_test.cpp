#include "core/cleanup/project_artifacts/marker_scan.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cleanup/project_artifacts/rule_catalog.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::project_artifacts {
namespace {

namespace fs = std::filesystem;

struct MarkerScanRun {
  std::set<std::string> markers;  // relative to the root
  std::expected<ProjectMarkerScanSummary, ProjectMarkerScanError> result;
};

ProjectMarkerScanRequest embedded_rules_request(const fs::path& root) {
  const auto rules = loaded_project_artifact_catalog(SourcePlatform::linux);
  EXPECT_TRUE(rules);
  return {root,
          collect_marker_file_names(*rules),
          collect_marker_file_suffixes(*rules),
          collect_excluded_folder_names(*rules),
          {},
          {},
          kMarkerScanMaxDepth};
}

MarkerScanRun run_marker_scan(const ProjectMarkerScanRequest& request) {
  MarkerScanRun run;
  run.result = scan_project_markers(request, [&](const fs::path& marker) -> std::optional<std::string> {
    run.markers.insert(marker.lexically_relative(request.root).generic_string());
    return std::nullopt;
  });
  return run;
}

TEST(ProjectMarkerScanTest, FindsMarkersOutsideDotArtifactAndSystemFolders) {
  test_support::TempFolder temp;
  const auto root = temp.path();
  for (const char* file : {
           "web/package.json",
           "web/src/index.js",
           "web/node_modules/left-pad/package.json",  // inside an artifact folder
           "tool/Cargo.toml",
           "tool/target/debug/Cargo.toml",
           "apps/App/App.CSPROJ",              // suffix, ASCII case ignored
           "apps/App/bin/Debug/Inner.csproj",  // below the first component of "bin"
           ".cache/x/package.json",            // a dot folder
           "mobile/package.json",
           "mobile/android/build.gradle",  // "android" is an artifact name
           "old/Windows/pyproject.toml",   // a system folder name at any depth
           "notes/readme.md",
       }) {
    temp.write(file, "x");
  }
  fs::create_directories(root / "dir-named/package.json");  // a folder is never a marker
  fs::create_directory_symlink(root / "web", root / "link-to-web");

  std::vector<MarkerDirectoryReport> reports;
  auto request = embedded_rules_request(root);
  request.on_directory = [&](const MarkerDirectoryReport& report) { reports.push_back(report); };
  const auto run = run_marker_scan(request);
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_EQ(run.markers, (std::set<std::string>{"web/package.json", "tool/Cargo.toml", "apps/App/App.CSPROJ",
                                                "mobile/package.json"}));
  EXPECT_EQ(run.result->markers_reported, 4u);
  EXPECT_EQ(run.result->strategy, kMarkerScanStrategy);

  // Every listed folder is reported once with its own direct entries; skipped ones are not.
  std::set<std::string> listed;
  for (const auto& report : reports) listed.insert(report.path.lexically_relative(root).generic_string());
  EXPECT_TRUE(listed.contains("web/src"));
  for (const char* skipped : {"web/node_modules", ".cache", "mobile/android", "tool/target", "link-to-web"}) {
    EXPECT_FALSE(listed.contains(skipped)) << skipped;
  }
  const auto web = std::ranges::find(reports, root / "web", &MarkerDirectoryReport::path);
  ASSERT_NE(web, reports.end());
  EXPECT_EQ(web->files, 1u);
  EXPECT_EQ(web->directories, 2u);
}

TEST(ProjectMarkerScanTest, DepthLimitRootFailureHandlerErrorAndCancel) {
  test_support::TempFolder temp;
  temp.write("a/b/package.json", "{}");
  temp.write("package.json", "{}");
  auto request = embedded_rules_request(temp.path());

  request.max_depth = 1;
  auto shallow = run_marker_scan(request);
  ASSERT_TRUE(shallow.result);
  EXPECT_EQ(shallow.markers, std::set<std::string>{"package.json"});
  request.max_depth = 2;
  EXPECT_EQ(run_marker_scan(request).markers, (std::set<std::string>{"package.json", "a/b/package.json"}));

  auto missing = request;
  missing.root = temp.path() / "missing";
  const auto unavailable = run_marker_scan(missing);
  ASSERT_FALSE(unavailable.result);
  EXPECT_EQ(unavailable.result.error().kind, ProjectMarkerScanErrorKind::root_unavailable);
  EXPECT_TRUE(unavailable.result.error().text.starts_with("unable to enumerate project scan root: "));

  int calls = 0;
  const auto failed = scan_project_markers(request, [&](const fs::path&) -> std::optional<std::string> {
    ++calls;
    return "index full";
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ProjectMarkerScanErrorKind::handler_failed);
  EXPECT_EQ(failed.error().text, "index full");
  EXPECT_EQ(calls, 1);

  // A folder gone between its parent's listing and its own is passed over with its reason.
  temp.write("a/gone/package.json", "{}");
  auto vanishing = request;
  vanishing.on_directory = [&](const MarkerDirectoryReport& report) {
    if (report.path == temp.path() / "a") fs::remove_all(temp.path() / "a" / "gone");
  };
  test_support::LogCapture logs;
  EXPECT_EQ(run_marker_scan(vanishing).markers, (std::set<std::string>{"package.json", "a/b/package.json"}));
  EXPECT_EQ(
      logs.events("project_marker_directory_skipped"),
      std::vector<std::string>{"project_marker_directory_skipped platform=linux error_kind=NotFound os_error=Some(2)"});

  request.is_cancelled = [] { return true; };
  const auto cancelled = run_marker_scan(request);
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.result.error().kind, ProjectMarkerScanErrorKind::cancelled);
  EXPECT_TRUE(cancelled.markers.empty());
}

TEST(ProjectMarkerScanTest, ExcludedNamesComeFromTheRules) {
  const auto rules = loaded_project_artifact_catalog(SourcePlatform::windows);
  ASSERT_TRUE(rules);
  const auto artifacts = collect_artifact_directory_names(*rules);
  std::vector<std::string> plain;
  std::ranges::copy_if(artifacts, std::back_inserter(plain), [](const std::string& n) { return !n.starts_with('.'); });
  std::ranges::sort(plain);
  std::vector<std::string> expected{"autom4te.cache",
                                    "build",
                                    "cmake-build-debug",
                                    "cmake-build-release",
                                    "vendor",
                                    "bin",
                                    "obj",
                                    "_build",
                                    "linux",
                                    "windows",
                                    "dist-newstyle",
                                    "target",
                                    "builddir",
                                    "out",
                                    "node_modules",
                                    "__pypackages__",
                                    "__pycache__",
                                    "tmp",
                                    "android",
                                    "ios",
                                    "project",
                                    "Library",
                                    "Temp",
                                    "Obj",
                                    "Logs",
                                    "MemoryCaptures",
                                    "Binaries",
                                    "Intermediate",
                                    "DerivedDataCache",
                                    "zig-cache",
                                    "zig-out"};
  std::ranges::sort(expected);
  EXPECT_EQ(plain, expected);

  const auto excluded = collect_excluded_folder_names(*rules);
  EXPECT_TRUE(std::ranges::is_sorted(excluded));
  EXPECT_TRUE(std::ranges::binary_search(excluded, std::string(".git")));
  EXPECT_TRUE(std::ranges::binary_search(excluded, std::string("Program Files (x86)")));
  EXPECT_EQ(collect_marker_file_suffixes(*rules),
            (std::vector<std::string>{".csproj", ".fsproj", ".ipynb", ".uproject"}));
}

TEST(ProjectMarkerScanTest, StandardLocationsAvoidHiddenSystemAndArtifactFolders) {
  const fs::path roots[] = {"/home/me/src", "/home/me"};
  const std::vector<std::string> artifacts{"node_modules", "project", "Library"};
  struct Case {
    const char* folder;
    bool standard;
  };
  const Case cases[] = {
      {"/home/me/src", true},
      {"/home/me/src/app", true},
      {"/home/me/work/app", true},
      {"/home/me/src/.cache/x", false},
      {"/home/me/src/node_modules/y", false},
      {"/home/me/src/project/z", false},
      {"/home/me/src/a/LIBRARY/b", false},
      {"/home/me/src/old/windows/app", false},
      {"/home/me/src/Program Files (x86)/app", false},
      {"/srv/app", false},
      {"/home/me/srcx", true},  // within the second root only
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_standard_project_location(c.folder, roots, artifacts), c.standard) << c.folder;
}

}  // namespace
}  // namespace quillmere::core::cleanup::project_artifacts
