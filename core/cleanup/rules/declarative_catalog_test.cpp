#include "core/cleanup/rules/declarative_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/cleanup/rules/host_environment_fixture.h"
#include "core/cleanup/rules/rule_fixtures.h"
#include "core/cleanup/rules/rule_set.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::rules {
namespace {

namespace fs = std::filesystem;
namespace fx = fixtures;

using FixtureEnvironment = fx::HostEnvironment;

// How a catalog conversion fails: the reason's text, as logged.
std::unexpected<shared::error::CoreError> failed(std::string text) {
  return std::unexpected(
      shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::move(text)));
}

class StandinCatalogTest : public ::testing::Test {
 protected:
  fs::path host(std::string_view windows_path) {
    auto path = machine_->to_host(windows_path);
    EXPECT_TRUE(path) << windows_path;
    return path.value_or(fs::path());
  }
  std::string variable(std::string_view name) { return machine_->environment_variable(name).value_or(""); }

  platform::windows::api::standin::StandinTestMachine machine_;
  std::unique_ptr<RuleEnvironment> environment_ = windows_rule_environment(*machine_, *machine_);
};

TEST_F(StandinCatalogTest, TemplatesResolveThroughTheWindowsEnvironment) {
  const auto w = SourcePlatform::windows;
  const std::string local = variable("LOCALAPPDATA");
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(resolve_root_template(w, *environment_, "${local_app_data}/Google/Chrome/User Data"),
            local + "\\Google\\Chrome\\User Data");
  auto temp = resolve_root_template(w, *environment_, "${temp}");
  ASSERT_TRUE(temp);
  EXPECT_FALSE(temp->ends_with('\\'));
  EXPECT_EQ(resolve_root_template(w, *environment_, "${user_library}/Caches"),
            failed(std::string("variable ${user_library} is not available on Windows")));

  ASSERT_TRUE(machine_->set_environment_variable("LOCALAPPDATA", "C:\\Data\\"));
  EXPECT_EQ(resolve_root_template(w, *environment_, "${local_app_data}/x"), "C:\\Data\\x");
  ASSERT_TRUE(machine_->set_environment_variable("LOCALAPPDATA", "AppData\\Local"));
  EXPECT_EQ(resolve_root_template(w, *environment_, "${local_app_data}/x"),
            failed(std::string("failed to resolve controlled system path variable LOCALAPPDATA")));
  ASSERT_TRUE(machine_->remove_environment_variable("USERPROFILE"));
  EXPECT_EQ(resolve_root_template(w, *environment_, "${home}/x"),
            failed(std::string("failed to resolve the current user's home directory")));

  DeclarativeApplicabilitySource probe{ApplicabilityKind::not_, {}, {}, {}, {}, {}, {}};
  probe.items.push_back({ApplicabilityKind::path_exists, "${user_library}/x", {}, {}, {}, {}, {}});
  EXPECT_EQ(resolve_declarative_applicability_paths(w, *environment_, probe, "app.x"),
            failed(std::string(
                "failed to resolve an applicability path for rule app.x: variable ${user_library} is not available on "
                "Windows")));
}

TEST_F(StandinCatalogTest, ChildDirectoryRootsExpandRealFoldersInOrder) {
  const std::string base = variable("LOCALAPPDATA") + "\\Vendor";
  for (const char* child : {"b", "a", "default", "Profile 1", "profile 12", "Profile", "Other"}) {
    fs::create_directories(host(base) / child);
  }
  std::ofstream(host(base) / "Profile 3") << "a file, not a folder";
  fs::create_directory_symlink(host(base) / "a", host(base) / "Profile 9");

  DeclarativeRootSource all{"${local_app_data}/Vendor",
                            DeclarativeRootKind::child_directories,
                            {},
                            {},
                            true,
                            {"Cache", "Shared Dictionary/cache"},
                            true};
  test_support::LogCapture log;
  auto expanded = enumerate_declarative_dynamic_roots(SourcePlatform::windows, *environment_, all,
                                                      platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(expanded) << expanded.error().diagnostic;
  ASSERT_GE(expanded->size(), 4u);
  // Real folders only: the file and the link are not counted.
  EXPECT_EQ(log.events("cleanup_dynamic_root_enumeration_started"),
            std::vector<std::string>{"cleanup_dynamic_root_enumeration_started root=" + base});
  const auto finished = log.events("cleanup_dynamic_root_enumeration_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(
      finished[0].rfind("cleanup_dynamic_root_enumeration_finished root=" + base + " child_count=7 elapsed_ms=", 0), 0u)
      << finished[0];
  EXPECT_EQ((*expanded)[0], base + "\\Other\\Cache");
  EXPECT_EQ((*expanded)[1], base + "\\Other\\Shared Dictionary\\cache");

  DeclarativeRootSource filtered{"${local_app_data}/Vendor",
                                 DeclarativeRootKind::child_directories,
                                 {"Default", "a"},
                                 {"Profile "},
                                 false,
                                 {"Cache", "Code Cache"},
                                 false};
  expanded = enumerate_declarative_dynamic_roots(SourcePlatform::windows, *environment_, filtered,
                                                 platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(expanded) << expanded.error().diagnostic;
  const std::vector<std::string> expected{base + "\\Profile 1\\Cache",  base + "\\Profile 1\\Code Cache",
                                          base + "\\a\\Cache",          base + "\\a\\Code Cache",
                                          base + "\\default\\Cache",    base + "\\default\\Code Cache",
                                          base + "\\profile 12\\Cache", base + "\\profile 12\\Code Cache"};
  EXPECT_EQ(*expanded, expected);

  DeclarativeRootSource missing = filtered;
  missing.template_text = "${local_app_data}/Nowhere";
  EXPECT_EQ(enumerate_declarative_dynamic_roots(SourcePlatform::windows, *environment_, missing,
                                                platform::host::testing::ClockForTests{}.clock()),
            std::vector<std::string>{});
}

std::string windows_rule(std::string_view id, std::string_view category, std::string_view root) {
  return fx::rule_text("windows", id, category, root);
}

TEST_F(StandinCatalogTest, CatalogKeepsItsPlatformSortedAndDropsOnlyWhatCannotResolve) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"linux/application/app.fixture-cache.toml", fx::rule_text()},
      {"windows/ai/ai.model-cache.toml", windows_rule("ai.model-cache", "ai", "${home}/.cache/models-cache")},
      {"windows/application/app.b-cache.toml", windows_rule("app.b-cache", "application", "${local_app_data}/B/Cache")},
      {"windows/application/app.a-cache.toml", windows_rule("app.a-cache", "application", "${local_app_data}/A/Cache")},
      {"windows/development/dev.tool-cache.toml",
       fx::edit(windows_rule("dev.tool-cache", "development", "${program_files}/Tool/Cache"),
                "[matcher]\nkind = \"all\"", "[matcher]\nkind = \"nameGlob\"\nvalues = [\"*.tmp\"]")},
      {"windows/container/container.x-cache.toml",
       windows_rule("container.x-cache", "container", "${roaming_app_data}/X/Cache")},
  };
  std::vector<CatalogEntry> entries;
  for (const auto& [path, text] : files) entries.push_back({path, text});
  const auto catalog = build_validated_catalog(entries, SourcePlatform::windows);
  ASSERT_TRUE(catalog) << catalog.error().diagnostic;
  std::vector<std::string> ids;
  for (const auto& rule : *catalog) ids.push_back(rule.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ai.model-cache", "app.a-cache", "app.b-cache", "container.x-cache",
                                           "dev.tool-cache"}));

  // One unset variable loses that rule's root, not the catalog.
  ASSERT_TRUE(machine_->remove_environment_variable("ProgramFiles"));
  auto loaded = load_declarative_rules(*catalog, SourcePlatform::windows, *environment_, entries.size(),
                                       platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(loaded) << loaded.error().diagnostic;
  ASSERT_EQ(loaded->size(), 5u);
  EXPECT_TRUE(loaded->back().roots.empty());
  EXPECT_EQ(loaded->front().category, CleanupCategory::ai);
  EXPECT_EQ((*loaded)[1].roots, std::vector<std::string>{variable("LOCALAPPDATA") + "\\A\\Cache"});

  // Converted strictly, the same rule fails with the resolution message.
  auto strict = compile_declarative_rule(catalog->back(), SourcePlatform::windows, *environment_,
                                         platform::host::testing::ClockForTests{}.clock());
  EXPECT_EQ(strict,
            failed(std::string(
                "Declarative rule dev.tool-cache: failed to resolve controlled system path variable ProgramFiles")));
  EXPECT_EQ(compile_declarative_rule(catalog->back(), SourcePlatform::linux, *environment_,
                                     platform::host::testing::ClockForTests{}.clock()),
            failed(std::string("declarative rule platform windows does not match the current build target")));

  // A root that exists as a file never enters the rule.
  const std::string file_root = variable("LOCALAPPDATA") + "\\A\\Cache";
  fs::create_directories(host(variable("LOCALAPPDATA") + "\\A"));
  std::ofstream(host(file_root)) << "x";
  loaded = load_declarative_rules(*catalog, SourcePlatform::windows, *environment_, entries.size(),
                                  platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)[1].roots.empty());

  // A broken file of another platform takes the whole catalog down.
  entries.front().text = "id = ";
  EXPECT_FALSE(build_validated_catalog(entries, SourcePlatform::windows));
}

TEST(DeclarativeCatalogTest, LinuxRulesResolveAgainstTheirHome) {
  test_support::TempFolder home;
  FixtureEnvironment environment(std::map<std::string, std::string>{{"HOME", home.path().string()}});
  const std::string text = fx::rule_text();
  const CatalogEntry entry{"linux/application/app.fixture-cache.toml", text};
  const auto catalog = build_validated_catalog(std::span(&entry, 1), SourcePlatform::linux);
  ASSERT_TRUE(catalog) << catalog.error().diagnostic;
  auto rules = load_declarative_rules(*catalog, SourcePlatform::linux, environment, 1,
                                      platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(rules) << rules.error().diagnostic;
  ASSERT_EQ(rules->size(), 1u);
  const auto& rule = rules->front();
  EXPECT_EQ(rule.roots, std::vector<std::string>{home.path().string() + "/.cache/fixture"});
  EXPECT_EQ(rule.category, CleanupCategory::application);
  EXPECT_FALSE(rule.recommended_selected);
  EXPECT_EQ(rule.matcher.kind, CompiledMatcherKind::all);

  FixtureEnvironment homeless(std::map<std::string, std::string>{{"HOME", "relative/home"}});
  EXPECT_EQ(resolve_root_template(SourcePlatform::linux, homeless, "${home}/x"),
            failed(std::string("failed to resolve the current user's home directory")));
  EXPECT_EQ(resolve_root_template(SourcePlatform::linux, environment, "${program_data}/x"),
            failed(std::string("variable ${program_data} is not available on Linux")));
  FixtureEnvironment mac(std::map<std::string, std::string>{{"HOME", "/Users/u"}});
  EXPECT_EQ(resolve_root_template(SourcePlatform::macos, mac, "${application_support}/App/Cache"),
            "/Users/u/Library/Application Support/App/Cache");
}

// The rule files shipped in the program validate, and the linux and windows
// catalogs compile on bare machines.
TEST(DeclarativeCatalogTest, EmbeddedCatalogValidatesAndCompiles) {
  const auto entries = embedded_rule_catalog();
  for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].path, entries[i].path);
  const auto& linux_catalog = validated_declarative_catalog(SourcePlatform::linux);
  ASSERT_TRUE(linux_catalog) << linux_catalog.error().diagnostic;

  test_support::TempFolder home;
  FixtureEnvironment environment(std::map<std::string, std::string>{{"HOME", home.path().string()}},
                                 home.path().string());
  test_support::LogCapture log;
  auto compiled = compile_cleanup_rule_catalog(SourcePlatform::linux, environment,
                                               platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(compiled) << compiled.error().diagnostic;
  EXPECT_EQ(compiled->size(), linux_catalog->size());
  // The source count is every embedded file, whatever the platform loaded.
  EXPECT_EQ(log.events("cleanup_declarative_catalog_loaded"),
            std::vector<std::string>{
                "cleanup_declarative_catalog_loaded platform=linux source_count=" + std::to_string(entries.size()) +
                " active_rule_count=" + std::to_string(compiled->size())});
  EXPECT_EQ(log.events("cleanup_rule_catalog_compiled"),
            std::vector<std::string>{"cleanup_rule_catalog_compiled rule_count=" + std::to_string(compiled->size()) +
                                     " schema_version=3 metadata_digest=" +
                                     compute_catalog_metadata_digest(*compiled, SourcePlatform::linux)});

  platform::windows::api::standin::StandinTestMachine machine;
  const auto windows_environment = windows_rule_environment(*machine, *machine);
  auto windows = compile_cleanup_rule_catalog(SourcePlatform::windows, *windows_environment,
                                              platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(windows) << windows.error().diagnostic;
  ASSERT_EQ(windows->size(), 87u);
  std::map<CleanupCategory, int> counts;
  for (const auto& rule : *windows) ++counts[rule.category];
  EXPECT_EQ(counts[CleanupCategory::ai], 1);
  EXPECT_EQ(counts[CleanupCategory::application], 34);
  EXPECT_EQ(counts[CleanupCategory::browser], 17);
  EXPECT_EQ(counts[CleanupCategory::container], 1);
  EXPECT_EQ(counts[CleanupCategory::development], 28);
  EXPECT_EQ(counts[CleanupCategory::system], 6);
  EXPECT_EQ(windows->front().id, "ai.huggingface-xet-cache");
}

}  // namespace
}  // namespace quillmere::core::cleanup::rules
