// The rule files shipped in the program, loaded by the engine that runs them:
// the whole set validates and holds the promised mix, every platform's
// catalog compiles on a populated machine without two rules fighting over a
// folder, and on Linux a scan of a fixture home owns the caches and nothing
// the user keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/cleanup/rules/declarative_catalog.h"
#include "core/cleanup/rules/host_environment_fixture.h"
#include "core/cleanup/rules/matcher.h"
#include "core/cleanup/rules/rule_set.h"
#include "core/cleanup/rules/scan_plan.h"
#include "core/cleanup/rules/validation.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::rules {
namespace {

namespace fs = std::filesystem;

// A home and a temporary folder of the test's choosing, on this machine's files.
using RuleFilesHome = fixtures::HostEnvironment;

std::string variable_of(std::string_view template_text) {
  const auto end = template_text.find('}');
  return std::string(template_text.substr(0, end + 1));
}

TEST(DeclarativeRuleFilesTest, EverySetFileValidatesAndTheSetHoldsItsCounts) {
  const auto entries = embedded_rule_catalog();
  ASSERT_EQ(entries.size(), 234u);
  const auto validated = validate_declarative_catalog(entries);
  ASSERT_TRUE(validated) << validated.error().diagnostic;
  ASSERT_EQ(validated->size(), 234u);

  const std::regex date(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))");
  std::map<std::string, int> tally;
  std::map<std::string, std::set<std::string>> variables;
  std::map<std::string, int> windows_roots;
  for (const auto& [rule, path] : *validated) {
    const std::string platform(base::json::enum_name(rule.platform));
    ++tally[platform + "/" + path.substr(path.find('/') + 1, path.rfind('/') - path.find('/') - 1)];
    ++tally[std::string("risk ") + std::string(base::json::enum_name(rule.risk))];
    if (rule.default_selected) ++tally["default selected"];
    if (!rule.recommended_selected)
      ++tally["recommended omitted"];
    else if (*rule.recommended_selected)
      ++tally["recommended"];
    else
      ++tally[platform + " not recommended"];
    ++tally[std::string(base::json::enum_name(rule.execution.kind)) +
            (rule.execution.requires_app_close ? " closed" : " open")];
    ++tally["rule_version " + std::to_string(rule.rule_version)];
    if (!rule.verification.references.empty()) ++tally["with references"];
    if (rule.schema_version == 3 && rule.verification.lifecycle == SourceLifecycle::verified) ++tally["v3 verified"];
    if (rule.applicability.size() == 1) ++tally["one applicability"];
    if (!rule.roots.empty() && rule.roots.size() <= 23) ++tally["1 to 23 roots"];
    if (std::regex_match(rule.verification.verified_at, date)) ++tally["dated"];
    if (rule.verification.verified_platform == rule.platform) ++tally["verified on its platform"];
    for (const auto& root : rule.roots) {
      variables[platform].insert(variable_of(root.template_text));
      if (rule.platform == SourcePlatform::windows) ++windows_roots[variable_of(root.template_text)];
    }
  }
  const std::map<std::string, int> expected{
      {"linux/application", 21},
      {"linux/system", 6},
      {"macos/ai", 1},
      {"macos/application", 57},
      {"macos/browser", 12},
      {"macos/container", 1},
      {"macos/development", 39},
      {"macos/system", 10},
      {"windows/ai", 1},
      {"windows/application", 34},
      {"windows/browser", 17},
      {"windows/container", 1},
      {"windows/development", 28},
      {"windows/system", 6},
      {"risk safe", 144},
      {"risk recoverable", 90},
      {"default selected", 76},
      {"recommended", 98},
      {"macos not recommended", 2},
      {"recommended omitted", 134},
      {"deleteMatchingContents closed", 149},
      {"deleteMatchingContents open", 57},
      {"deleteWholeRoot closed", 16},
      {"deleteWholeRoot open", 12},
      {"rule_version 1", 151},
      {"rule_version 2", 70},
      {"rule_version 3", 11},
      {"rule_version 4", 1},
      {"rule_version 9", 1},
      {"with references", 219},
      {"v3 verified", 234},
      {"one applicability", 234},
      {"1 to 23 roots", 234},
      {"dated", 234},
      {"verified on its platform", 234},
  };
  EXPECT_EQ(tally, expected);
  const std::map<std::string, std::set<std::string>> expected_variables{
      {"linux", {"${home}", "${temp}"}},
      {"macos", {"${application_support}", "${darwin_user_cache}", "${home}", "${temp}", "${user_library}"}},
      {"windows", {"${home}", "${local_app_data}", "${program_data}", "${roaming_app_data}", "${temp}"}},
  };
  EXPECT_EQ(variables, expected_variables);
  // Root entries as written, a child-directory root counting once: a root
  // dropped or moved to another folder shows here.
  const std::map<std::string, int> expected_windows_roots{
      {"${home}", 30}, {"${local_app_data}", 240}, {"${program_data}", 4}, {"${roaming_app_data}", 141}, {"${temp}", 1},
  };
  EXPECT_EQ(windows_roots, expected_windows_roots);
}

// Creates, for every child-directory root of the platform's rules, a folder
// for each listed name, one per prefix and one more where all children
// count, so the conflict checks see the roots a used machine has.
std::size_t grow_child_folders(SourcePlatform platform, const RuleEnvironment& environment,
                               const std::function<fs::path(const std::string&)>& to_host) {
  const auto& catalog = validated_declarative_catalog(platform);
  EXPECT_TRUE(catalog) << catalog.error().diagnostic;
  if (!catalog) return 0;
  std::size_t expansions = 0;
  for (const auto& rule : *catalog) {
    for (const auto& root : rule.roots) {
      if (root.kind != DeclarativeRootKind::child_directories) continue;
      const auto base = resolve_root_template(platform, environment, root.template_text);
      EXPECT_TRUE(base) << rule.id << ": " << base.error().diagnostic;
      if (!base) continue;
      std::vector<std::string> children = root.child_names;
      for (const auto& prefix : root.child_prefixes) children.push_back(prefix + "2");
      if (root.include_all_children) children.push_back("any-child");
      for (const auto& child : children) {
        fs::create_directories(to_host(rule_path_join(environment.dialect(), *base, child)));
      }
      expansions += children.size() * root.suffixes.size();
    }
  }
  return expansions;
}

std::size_t static_root_count(SourcePlatform platform) {
  std::size_t count = 0;
  for (const auto& rule : *validated_declarative_catalog(platform)) {
    for (const auto& root : rule.roots) count += root.kind == DeclarativeRootKind::static_root ? 1 : 0;
  }
  return count;
}

std::size_t compiled_root_count(const std::vector<CompiledCleanupRule>& rules) {
  std::size_t count = 0;
  for (const auto& rule : rules) count += rule.roots.size();
  return count;
}

TEST(DeclarativeRuleFilesTest, EachPlatformCompilesOnAPopulatedMachineWithoutOwnershipConflicts) {
  platform::windows::api::standin::StandinTestMachine machine;
  const auto windows = windows_rule_environment(*machine, *machine);
  test_support::TempFolder mac_root;
  const RuleFilesHome mac({{"HOME", (mac_root.path() / "Users/u").string()},
                           {"DARWIN_USER_CACHE_DIR", (mac_root.path() / "var/folders/xy/T/C").string()}},
                          (mac_root.path() / "var/folders/xy/T/T").string());
  test_support::TempFolder linux_root;
  const RuleFilesHome linux({{"HOME", (linux_root.path() / "home/u").string()}}, (linux_root.path() / "tmp").string());

  struct World {
    SourcePlatform platform;
    const RuleEnvironment& environment;
    std::function<fs::path(const std::string&)> to_host;
    std::size_t rules;
  };
  const auto same = [](const std::string& path) { return fs::path(path); };
  const World worlds[] = {
      {SourcePlatform::windows, *windows, [&](const std::string& path) { return machine->to_host(path).value(); }, 87},
      {SourcePlatform::macos, mac, same, 120},
      {SourcePlatform::linux, linux, same, 27},
  };
  for (const auto& world : worlds) {
    SCOPED_TRACE(std::string(base::json::enum_name(world.platform)));
    const std::size_t expansions = grow_child_folders(world.platform, world.environment, world.to_host);
    EXPECT_GT(expansions, 0u);
    const auto compiled = compile_cleanup_rule_catalog(world.platform, world.environment,
                                                       platform::host::testing::ClockForTests{}.clock());
    ASSERT_TRUE(compiled) << compiled.error().diagnostic;
    EXPECT_EQ(compiled->size(), world.rules);
    // Every static root resolved and every grown child expanded: nothing was
    // dropped quietly on the way to the conflict check.
    EXPECT_GE(compiled_root_count(*compiled), static_root_count(world.platform) + expansions);
    for (const auto& rule : *compiled) EXPECT_FALSE(rule.roots.empty()) << rule.id;
  }

  // This machine's own home: whatever it holds, the linux rules still agree.
  const auto host = host_rule_environment();
  const auto on_host =
      compile_cleanup_rule_catalog(SourcePlatform::linux, *host, platform::host::testing::ClockForTests{}.clock());
  EXPECT_TRUE(on_host) << on_host.error().diagnostic;
}

TEST(DeclarativeRuleFilesTest, WindowsRulesLoadInCategoryThenIdOrder) {
  platform::windows::api::standin::StandinTestMachine machine;
  const auto environment = windows_rule_environment(*machine, *machine);
  const auto compiled = compile_cleanup_rule_catalog(SourcePlatform::windows, *environment,
                                                     platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(compiled) << compiled.error().diagnostic;
  std::vector<std::string> ids;
  for (const auto& rule : *compiled) ids.push_back(rule.id);
  const std::vector<std::string> expected{
      "ai.huggingface-xet-cache",
      "app.adobe-media-cache",
      "app.battlenet-cache",
      "app.chatgpt-cache",
      "app.discord-cache",
      "app.douyin-live-updater-cache",
      "app.dropbox-rendering-cache",
      "app.ea-rendering-cache",
      "app.electron-cache",
      "app.electron-updater-cache",
      "app.flashvoice-cache",
      "app.game-launcher-cache",
      "app.netease-cloud-music-cache",
      "app.notion-cache",
      "app.obs-diagnostic-cache",
      "app.postman-cache",
      "app.qq-rendering-cache",
      "app.signal-cache",
      "app.sogou-input-cache",
      "app.spotify-rendering-cache",
      "app.steam-rendering-cache",
      "app.teams-msix-cache",
      "app.telegram-temporary-cache",
      "app.tencent-meeting-cache",
      "app.vlc-cache",
      "app.wechat-diagnostic-cache",
      "app.wechat-rendering-cache",
      "app.wecom-diagnostic-cache",
      "app.whatsapp-rendering-cache",
      "app.wps-cache",
      "app.wps-diagnostic-cache",
      "app.wps-rendering-cache",
      "app.xmind-rendering-cache",
      "app.zenaion-cache",
      "app.zoom-diagnostic-cache",
      "browser.2345-cache",
      "browser.360-safe-cache",
      "browser.360-speed-cache",
      "browser.arc-cache",
      "browser.brave-cache",
      "browser.chrome-cache",
      "browser.chrome-offline-cache",
      "browser.chromium-cache",
      "browser.duckduckgo-cache",
      "browser.edge-cache",
      "browser.edge-offline-cache",
      "browser.firefox-cache",
      "browser.gecko-family-cache",
      "browser.opera-cache",
      "browser.sogou-cache",
      "browser.uc-cache",
      "browser.vivaldi-cache",
      "container.docker-desktop-rendering-cache",
      "dev.android-cache",
      "dev.android-user-cache",
      "dev.browser-automation-cache",
      "dev.build-accelerator-cache",
      "dev.cargo-cache",
      "dev.ccache-cache",
      "dev.copilot-cli-cache",
      "dev.dart-analysis-cache",
      "dev.editor-cache",
      "dev.go-cache",
      "dev.go-module-cache",
      "dev.gradle-cache",
      "dev.hex-cache",
      "dev.jetbrains-cache",
      "dev.jvm-tooling-cache",
      "dev.maven-cache",
      "dev.node-tooling-cache",
      "dev.npm-cache",
      "dev.nuget-cache",
      "dev.package-manager-cache",
      "dev.pip-cache",
      "dev.pnpm-cache",
      "dev.python-tooling-cache",
      "dev.sccache-cache",
      "dev.user-tool-cache",
      "dev.uv-cache",
      "dev.visual-studio-cache",
      "dev.yarn-cache",
      "system.crash-dumps",
      "system.directx-shader-cache",
      "system.error-reports",
      "system.stale-partial-downloads",
      "system.thumbnail-cache",
      "system.user-temp",
  };
  EXPECT_EQ(ids, expected);
}

// What each Windows rule promises the user: risk, selection, how it deletes,
// whether the application must be closed, when it applies and how it
// matches. Application and browser rules follow their category's pattern
// unless listed; the other categories list every rule.
std::string rule_profile(const DeclarativeRuleSource& rule) {
  const auto probe = [](ApplicabilityKind kind) -> std::string {
    switch (kind) {
      case ApplicabilityKind::application_installed:
        return "installed";
      case ApplicabilityKind::executable_available:
        return "exe";
      case ApplicabilityKind::any_root_exists:
        return "root";
      default:
        return std::string(base::json::enum_name(kind));
    }
  };
  std::string applicability;
  const auto& top = rule.applicability.front();
  if (top.kind == ApplicabilityKind::any_of) {
    for (const auto& item : top.items) applicability += (applicability.empty() ? "" : "|") + probe(item.kind);
  } else {
    applicability = probe(top.kind);
  }
  const std::string selection = rule.default_selected                       ? "default"
                                : rule.recommended_selected.value_or(false) ? "recommended"
                                                                            : "none";
  return std::string(base::json::enum_name(rule.risk)) + " " + selection + " " +
         (rule.execution.kind == ExecutionKind::delete_matching_contents ? "contents" : "root") + " " +
         (rule.execution.requires_app_close ? "closed" : "open") + " " + applicability + " " +
         std::string(base::json::enum_name(rule.matcher.kind));
}

TEST(DeclarativeRuleFilesTest, WindowsRulesKeepTheirRiskSelectionExecutionAndMatcher) {
  const std::map<SourceCategory, std::string> patterns{
      {SourceCategory::application, "safe recommended contents closed installed|root all"},
      {SourceCategory::browser, "safe default contents closed installed|root all"},
  };
  const std::map<std::string, std::string> listed{
      {"ai.huggingface-xet-cache", "recoverable none contents open root allOf"},
      {"app.adobe-media-cache", "recoverable recommended contents closed installed|root all"},
      {"app.douyin-live-updater-cache", "recoverable recommended root closed root all"},
      {"app.electron-cache", "safe recommended contents closed root all"},
      {"app.electron-updater-cache", "recoverable recommended root closed root all"},
      {"app.obs-diagnostic-cache", "safe default contents closed root olderThan"},
      {"app.sogou-input-cache", "safe recommended contents closed installed|root pathSegmentIn"},
      {"app.telegram-temporary-cache", "safe recommended contents closed installed|root extensionIn"},
      {"app.vlc-cache", "safe recommended contents closed installed|root extensionIn"},
      {"app.wechat-diagnostic-cache", "safe default contents closed installed|root all"},
      {"app.wps-cache", "safe default contents closed installed|root all"},
      {"app.wps-diagnostic-cache", "safe recommended contents closed installed|root pathSegmentIn"},
      {"app.wps-rendering-cache", "safe default contents closed installed|root pathSegmentIn"},
      {"app.zoom-diagnostic-cache", "safe default contents closed installed|root olderThan"},
      {"browser.2345-cache", "safe default contents closed installed|exe|root all"},
      {"browser.360-safe-cache", "safe default contents closed installed|exe|root all"},
      {"browser.360-speed-cache", "safe default contents closed installed|exe|root all"},
      {"browser.chrome-offline-cache", "recoverable recommended contents closed installed|root all"},
      {"browser.duckduckgo-cache", "safe default contents closed installed|root pathSegmentIn"},
      {"browser.edge-offline-cache", "recoverable recommended contents closed installed|root all"},
      {"browser.sogou-cache", "safe default contents closed installed|exe|root all"},
      {"browser.uc-cache", "safe default contents closed installed|exe|root all"},
      {"container.docker-desktop-rendering-cache", "safe none contents closed installed|root all"},
      {"dev.android-cache", "recoverable none contents closed root all"},
      {"dev.android-user-cache", "recoverable none contents closed root all"},
      {"dev.browser-automation-cache", "recoverable none contents closed root all"},
      {"dev.build-accelerator-cache", "recoverable none contents closed root all"},
      {"dev.cargo-cache", "recoverable none contents open exe|root all"},
      {"dev.ccache-cache", "recoverable none contents closed exe|root not"},
      {"dev.copilot-cli-cache", "recoverable none root closed exe|root all"},
      {"dev.dart-analysis-cache", "recoverable recommended root closed exe|root all"},
      {"dev.editor-cache", "recoverable none contents closed root all"},
      {"dev.go-cache", "recoverable none root open exe|root all"},
      {"dev.go-module-cache", "recoverable none contents open root all"},
      {"dev.gradle-cache", "recoverable none contents closed exe|root all"},
      {"dev.hex-cache", "recoverable none contents closed exe|root all"},
      {"dev.jetbrains-cache", "recoverable none contents closed root all"},
      {"dev.jvm-tooling-cache", "recoverable none contents closed root all"},
      {"dev.maven-cache", "recoverable none root open root all"},
      {"dev.node-tooling-cache", "recoverable none contents open exe|root all"},
      {"dev.npm-cache", "recoverable none contents open exe|root all"},
      {"dev.nuget-cache", "recoverable none root closed root all"},
      {"dev.package-manager-cache", "recoverable none root open root all"},
      {"dev.pip-cache", "recoverable none contents open exe|root all"},
      {"dev.pnpm-cache", "recoverable none root open exe|root all"},
      {"dev.python-tooling-cache", "recoverable none contents open exe|root all"},
      {"dev.sccache-cache", "recoverable none contents closed exe|root all"},
      {"dev.user-tool-cache", "recoverable none contents open root all"},
      {"dev.uv-cache", "recoverable recommended root closed exe|root all"},
      {"dev.visual-studio-cache", "recoverable none contents closed root all"},
      {"dev.yarn-cache", "recoverable none contents open root all"},
      {"system.crash-dumps", "safe default contents open root all"},
      {"system.directx-shader-cache", "safe default contents open root all"},
      {"system.error-reports", "safe default contents open root all"},
      {"system.stale-partial-downloads", "recoverable none contents open root allOf"},
      {"system.thumbnail-cache", "safe default contents open root nameGlob"},
      {"system.user-temp", "safe default contents open root olderThan"},
  };
  const auto& catalog = validated_declarative_catalog(SourcePlatform::windows);
  ASSERT_TRUE(catalog) << catalog.error().diagnostic;
  std::map<std::string, std::string> profiles;
  std::map<std::string, std::string> expected;
  for (const auto& rule : *catalog) {
    profiles[rule.id] = rule_profile(rule);
    const auto it = listed.find(rule.id);
    expected[rule.id] = it != listed.end()                 ? it->second
                        : patterns.contains(rule.category) ? patterns.at(rule.category)
                                                           : "unlisted";
  }
  EXPECT_EQ(profiles, expected);
}

// One file of the fixture machine: where it lies ("~/" the home, "/tmp/" the
// temporary folder), how old it is, and the rule that must own it ("" none).
struct OwnedFile {
  std::string path;
  int age_days;
  std::string owner;
};

const std::vector<OwnedFile>& linux_fixture_files() {
  static const std::vector<OwnedFile> files{
      // Tool caches under the XDG cache folder.
      {"~/.cache/blender/cache_1.bin", 60, "app.blender-cache"},
      {"~/.cache/docker/buildkit/content/blobs/sha256/ab", 60, "app.docker-build-cache"},
      {"~/.cache/docker/cli-plugins.json", 60, ""},
      {"~/.cache/electron/electron-v30.0.0-linux-x64.zip", 60, "app.electron-cache"},
      {"~/.cache/electron-builder/appimage/appimage-13.0.0.7z", 60, "app.electron-cache"},
      {"~/.cache/gimp/3.0/thumbs.db", 60, "app.gimp-cache"},
      {"~/.cache/pip/http-v2/a/b/c/entry", 60, "app.pip-cache"},
      {"~/.cache/spotify/Data/ab/abcdef.file", 60, "app.spotify-cache"},
      {"~/.cache/vscode-cpptools/ipch/1/x.ipch", 60, "app.vscode-cache"},
      {"~/.cache/wine/wine-mono-9.0.0-x86.msi", 60, "app.wine-prefix-cache"},
      {"~/.cache/winetricks/vcrun2019/VC_redist.x64.exe", 60, "app.wine-prefix-cache"},
      {"~/.cache/yarn/v6/npm-left-pad-1.3.0.tgz", 60, "app.yarn-cache"},
      {"~/.cache/devhelp/books.idx", 60, "app.gtk-doc-cache"},
      {"~/.cache/dnscrypt-proxy/relays.md", 60, "system.dns-cache"},
      {"~/.cache/fontconfig/0a1b-le64.cache-9", 60, "system.font-cache"},
      {"~/.cache/thumbnails/normal/0f1e.png", 60, "system.thumbnail-cache"},
      {"~/.cache/thumbnails/large/fresh.png", 2, ""},
      // Browser profiles: only their cache folders.
      {"~/.cache/google-chrome/Default/Cache/Cache_Data/data_0", 60, "app.chrome-cache"},
      {"~/.cache/google-chrome/Default/Code Cache/js/index", 60, "app.chrome-cache"},
      {"~/.cache/google-chrome/Profile 1/Cache/Cache_Data/data_1", 60, "app.chrome-cache"},
      {"~/.cache/google-chrome/Profile 1/Code Cache/wasm/index", 60, "app.chrome-cache"},
      {"~/.config/google-chrome/Default/Preferences", 60, ""},
      {"~/.config/google-chrome/Default/Login Data", 60, ""},
      {"~/.cache/mozilla/firefox/ab12.default-release/cache2/entries/E1", 60, "app.firefox-cache"},
      {"~/.cache/mozilla/firefox/ab12.default-release/startupCache/scriptCache.bin", 60, "app.firefox-cache"},
      {"~/.cache/mozilla/firefox/ab12.default-release/safebrowsing/google4/x.vlpset", 60, ""},
      {"~/.mozilla/firefox/ab12.default-release/places.sqlite", 60, ""},
      {"~/.mozilla/firefox/Crash Reports/pending/4c1d.dmp", 60, "system.crash-dumps"},
      {"~/.mozilla/firefox/Crash Reports/pending/4c1d.extra", 60, "system.crash-dumps"},
      {"~/.mozilla/firefox/Crash Reports/InstallTime20240101", 60, ""},
      {"~/snap/firefox/common/.cache/mozilla/firefox/cd34.default/cache2/entries/E2", 60, "app.firefox-cache"},
      // IDEs and editors.
      {"~/.cache/JetBrains/IntelliJIdea2024.1/caches/content.dat", 60, "app.jetbrains-cache"},
      {"~/.cache/JetBrains/IntelliJIdea2024.1/index/stubs/x", 60, "app.jetbrains-cache"},
      {"~/.config/JetBrains/IntelliJIdea2024.1/options/editor.xml", 60, ""},
      {"~/.var/app/com.slack.Slack/config/Slack/Cache/Cache_Data/data_0", 60, "app.slack-cache"},
      {"~/.var/app/com.slack.Slack/config/Slack/Local Storage/leveldb/000003.log", 60, ""},
      {"~/snap/code/174/.config/Code/CachedData/abc/x.code", 60, "app.vscode-cache"},
      {"~/snap/code/174/.config/Code/User/settings.json", 60, ""},
      {"~/.config/Code/User/settings.json", 60, ""},
      {"~/.var/app/com.spotify.Client/cache/spotify/Data/cd/x.file", 60, "app.spotify-cache"},
      {"~/.var/app/com.spotify.Client/config/spotify/prefs", 60, ""},
      {"~/.var/app/com.discordapp.Discord/config/discord/Cache/Cache_Data/data_0", 60, "app.discord-cache"},
      {"~/.var/app/com.discordapp.Discord/config/discord/settings.json", 60, ""},
      // Toolchains and package managers: their downloads, not their settings or binaries.
      {"~/.cargo/registry/cache/index.crates.io-6f17/serde-1.0.0.crate", 60, "app.cargo-cache"},
      {"~/.cargo/registry/src/index.crates.io-6f17/serde-1.0.0/src/lib.rs", 60, "app.cargo-cache"},
      {"~/.cargo/git/checkouts/repo-1a2b/3c4d/Cargo.toml", 60, "app.cargo-cache"},
      {"~/.cargo/git/db/repo-1a2b/HEAD", 60, "app.cargo-cache"},
      {"~/.cargo/bin/cargo", 60, ""},
      {"~/.cargo/config.toml", 60, ""},
      {"~/.gradle/caches/modules-2/files-2.1/x.jar", 60, "app.gradle-cache"},
      {"~/.gradle/wrapper/dists/gradle-8.7-bin/x/gradle-8.7-bin.zip", 60, "app.gradle-cache"},
      {"~/.gradle/daemon/8.7/daemon-1.out.log", 60, "app.gradle-cache"},
      {"~/.gradle/gradle.properties", 60, ""},
      {"~/.m2/repository/org/example/lib/1.0/lib-1.0.jar", 60, "app.maven-cache"},
      {"~/.m2/settings.xml", 60, ""},
      {"~/.npm/_cacache/index-v5/ab/cd", 60, "app.npm-cache"},
      {"~/.npm/_npx/1a2b/package.json", 60, "app.npm-cache"},
      {"~/.npm/_logs/2026-01-01-debug-0.log", 60, "app.npm-cache"},
      {"~/.npmrc", 60, ""},
      {"~/.yarn/berry/cache/left-pad-npm-1.3.0.zip", 60, "app.yarn-cache"},
      // Games, meetings, Wine, icon themes.
      {"~/.minecraft/webcache2/Cache/data_0", 60, "app.minecraft-cache"},
      {"~/.minecraft/saves/World/level.dat", 60, ""},
      {"~/.zoom/logs/zoom_stdout_stderr.log", 60, "app.zoom-cache"},
      {"~/.wine/drive_c/users/me/Temp/setup.tmp", 60, "app.wine-prefix-cache"},
      {"~/.wine/drive_c/users/me/Documents/letter.doc", 60, ""},
      {"~/.icons/Adwaita/icon-theme.cache", 60, "system.gtk-icon-cache"},
      {"~/.icons/Adwaita/index.theme", 60, ""},
      // What the user keeps, including folders that merely look like caches.
      {"~/Documents/report.odt", 60, ""},
      {"~/Documents/notes/cache/draft.txt", 60, ""},
      {"~/Projects/app/node_modules/left-pad/index.js", 60, ""},
      {"~/Projects/app/.cache/eslint", 60, ""},
      {"~/Projects/tool/target/debug/tool", 60, ""},
      {"~/.ssh/id_ed25519", 60, ""},
      {"~/.ssh/known_hosts", 60, ""},
      {"~/.local/share/keyrings/login.keyring", 60, ""},
      {"~/.local/share/Trash/files/old.txt", 60, ""},
      {"~/.bashrc", 60, ""},
      // The temporary folder: old leftovers go, live session files stay.
      {"/tmp/download-1.part", 60, "system.user-temp"},
      {"/tmp/fresh.txt", 2, ""},
      {"/tmp/ssh-XXXXabcd/agent.1234", 60, ""},
      {"/tmp/.X11-unix/X0", 60, ""},
      {"/tmp/build.lock", 60, ""},
  };
  return files;
}

TEST(DeclarativeLinuxScanTest, FixtureHomeScanOwnsExactlyTheCaches) {
  test_support::TempFolder root;
  const fs::path home = root.path() / "home/u";
  const fs::path temp = root.path() / "tmp";
  const auto host_path = [&](const std::string& path) {
    return path.starts_with("~/") ? home / path.substr(2) : temp / path.substr(5);
  };
  for (const auto& file : linux_fixture_files()) {
    fs::create_directories(host_path(file.path).parent_path());
    std::ofstream(host_path(file.path)) << file.path;
  }
  const RuleFilesHome environment({{"HOME", home.string()}}, temp.string());
  auto compiled = compile_cleanup_rule_catalog(SourcePlatform::linux, environment,
                                               platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(compiled) << compiled.error().diagnostic;

  // The rule roots that exist are exactly the cache folders of the fixture.
  std::set<std::string> existing;
  for (const auto& rule : *compiled) {
    for (const auto& path : rule.roots) {
      if (fs::is_directory(path)) existing.insert(fs::relative(path, root.path()).string());
    }
  }
  const std::set<std::string> expected_roots{
      "home/u/.cache/blender",
      "home/u/.cache/devhelp",
      "home/u/.cache/dnscrypt-proxy",
      "home/u/.cache/docker/buildkit",
      "home/u/.cache/electron",
      "home/u/.cache/electron-builder",
      "home/u/.cache/fontconfig",
      "home/u/.cache/gimp",
      "home/u/.cache/google-chrome/Default/Cache",
      "home/u/.cache/google-chrome/Default/Code Cache",
      "home/u/.cache/google-chrome/Profile 1/Cache",
      "home/u/.cache/google-chrome/Profile 1/Code Cache",
      "home/u/.cache/JetBrains/IntelliJIdea2024.1/caches",
      "home/u/.cache/JetBrains/IntelliJIdea2024.1/index",
      "home/u/.cache/mozilla/firefox/ab12.default-release/cache2",
      "home/u/.cache/mozilla/firefox/ab12.default-release/startupCache",
      "home/u/.cache/pip",
      "home/u/.cache/spotify",
      "home/u/.cache/thumbnails",
      "home/u/.cache/vscode-cpptools",
      "home/u/.cache/wine",
      "home/u/.cache/winetricks",
      "home/u/.cache/yarn",
      "home/u/.cargo/git/checkouts",
      "home/u/.cargo/git/db",
      "home/u/.cargo/registry/cache",
      "home/u/.cargo/registry/src",
      "home/u/.gradle/caches",
      "home/u/.gradle/daemon",
      "home/u/.gradle/wrapper/dists",
      "home/u/.icons",
      "home/u/.m2/repository",
      "home/u/.minecraft/webcache2",
      "home/u/.mozilla/firefox/Crash Reports",
      "home/u/.npm/_cacache",
      "home/u/.npm/_logs",
      "home/u/.npm/_npx",
      "home/u/.var/app/com.discordapp.Discord/config/discord/Cache",
      "home/u/.var/app/com.slack.Slack/config/Slack/Cache",
      "home/u/.var/app/com.spotify.Client/cache/spotify",
      "home/u/.wine/drive_c/users/me/Temp",
      "home/u/.yarn/berry/cache",
      "home/u/.zoom/logs",
      "home/u/snap/code/174/.config/Code/CachedData",
      "home/u/snap/firefox/common/.cache/mozilla/firefox/cd34.default/cache2",
      "tmp",
  };
  EXPECT_EQ(existing, expected_roots);

  // Every rule may apply: the fixture decides what exists, not the inventory.
  const auto apply = std::make_unique<bool[]>(compiled->size());
  std::fill_n(apply.get(), compiled->size(), true);
  auto plan = build_cleanup_scan_plan(*compiled, std::span<const bool>(apply.get(), compiled->size()), {},
                                      SourcePlatform::linux);
  ASSERT_TRUE(plan) << plan.error().diagnostic;

  // Each file asked of the plan as a walk would: in the task root that holds it, aged against the
  // test's clock (the files' times are given, not read from a disk).
  const auto now = platform::host::testing::ClockForTests{}.wall_now();
  plan->ages_at = now;
  std::map<std::string, std::string> owners;
  std::map<std::string, std::string> expected_owners;
  for (const auto& file : linux_fixture_files()) {
    const std::string path = host_path(file.path).string();
    EntryMetadata metadata;
    metadata.size = file.path.size();
    metadata.last_change = now - std::chrono::days(file.age_days);
    std::string owner;
    for (const auto& task : plan->task_roots) {
      if (!rule_path_is_within(PathDialect::host, path, task.root_path)) continue;
      if (auto found = find_scan_plan_entry_owner(*plan, task, path, metadata)) {
        owner = plan->rules[found->rule_index].id;
      }
    }
    owners[file.path] = owner;
    expected_owners[file.path] = file.owner;
  }
  EXPECT_EQ(owners, expected_owners);
}

}  // namespace
}  // namespace quillmere::core::cleanup::rules
