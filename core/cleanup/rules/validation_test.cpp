#include "core/cleanup/rules/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cleanup/rules/rule_fixtures.h"

namespace quillmere::core::cleanup::rules {
namespace {

namespace fx = fixtures;

constexpr std::string_view kPath = "linux/application/app.fixture-cache.toml";
constexpr std::string_view kRootSection = "[[roots]]\ntemplate = \"${home}/.cache/fixture\"\n";
constexpr std::string_view kMatcherSection = "[matcher]\nkind = \"all\"\n";
constexpr std::string_view kProbeSection = "[[applicability]]\nkind = \"anyRootExists\"\n";

std::string outcome(const std::string& text, std::string_view path = kPath) {
  const CatalogEntry entry{path, text};
  auto result = validate_declarative_catalog(std::span(&entry, 1));
  return result ? std::string("ok") : result.error().diagnostic;
}

std::string with_roots(std::string_view roots) { return fx::edit(fx::rule_text(), kRootSection, roots); }
std::string with_matcher(std::string_view matcher) {
  return fx::edit(fx::rule_text(), kMatcherSection, "[matcher]\n" + std::string(matcher) + "\n");
}
std::string with_probe(std::string_view probe) {
  return fx::edit(fx::rule_text(), kProbeSection, "[[applicability]]\n" + std::string(probe) + "\n");
}
std::string nested(std::string_view wrapper, std::size_t levels, std::string_view inner,
                   std::string_view closing = " }") {
  std::string text(inner);
  for (std::size_t i = 0; i < levels; ++i) text = std::string(wrapper) + text + std::string(closing);
  return text;
}

struct Case {
  std::string name;
  std::string text;
  std::string expected;
  std::string path = std::string(kPath);
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, c.path), c.expected) << c.name;
}

const std::string kRule = "declarative rule app.fixture-cache ";
const std::string kRuleCapital = "Declarative rule app.fixture-cache ";

TEST(DeclarativeValidationTest, DocumentFormIdentityAndPath) {
  const std::string base = fx::rule_text();
  const std::string at = "declarative rule " + std::string(kPath) + " ";
  const std::string long_id(128, 'a');
  run({
      {"valid", base, "ok"},
      {"schema", fx::edit(base, "schema_version = 3", "schema_version = 2"), at + "must use schema version 3"},
      {"version", fx::edit(base, "rule_version = 1", "rule_version = 0"), at + "must have a positive version"},
      {"capital id", fx::edit(base, "app.fixture-cache", "app.Fixture"), at + "has an invalid ID"},
      {"empty id", fx::edit(base, "\"app.fixture-cache\"", "\"\""), at + "has an invalid ID"},
      {"129-byte id", fx::edit(base, "\"app.fixture-cache\"", "\"" + long_id + "a\""), at + "has an invalid ID"},
      {"128-byte id", fx::edit(base, "\"app.fixture-cache\"", "\"" + long_id + "\""),
       "declarative rules must use platform/category/ID.toml paths: " + std::string(kPath) + " -> linux/application/" +
           long_id + ".toml"},
      {"id differs from file", fx::edit(base, "app.fixture-cache", "app.other"),
       "declarative rules must use platform/category/ID.toml paths: " + std::string(kPath) +
           " -> linux/application/app.other.toml"},
      {"four-part path", base,
       "declarative rules must use platform/category/ID.toml paths: x/linux/application/app.fixture-cache.toml -> "
       "linux/application/app.fixture-cache.toml",
       "x/linux/application/app.fixture-cache.toml"},
  });
  const std::string broken = fx::edit(base, "risk = \"safe\"", "risk = \"Safe\"");
  const std::string message = outcome(broken);
  EXPECT_EQ(message.rfind(at + "has invalid TOML: TOML parse error at line 7, column 8\n  |\n7 | risk = \"Safe\"\n  |  "
                               "      ^^^^^^\nunknown variant `Safe`",
                          0),
            0u)
      << message;
}

TEST(DeclarativeValidationTest, SelectionVerificationAndDates) {
  const std::string base = fx::rule_text();
  const auto refs = [&](std::size_t n, std::string_view first = "https://example.org/0") {
    std::string list = "references = [\"" + std::string(first) + "\"";
    for (std::size_t i = 1; i < n; ++i) list += ", \"https://example.org/" + std::to_string(i) + "\"";
    return fx::edit(base, "references = [\"https://example.org/fixture\"]", list + "]");
  };
  const auto date = [&](std::string_view value) {
    return fx::edit(base, "verified_at = \"2026-09-17\"", "verified_at = \"" + std::string(value) + "\"");
  };
  const std::string recoverable = fx::edit(base, "risk = \"safe\"", "risk = \"recoverable\"");
  run({
      {"unsafe default", fx::edit(recoverable, "default_selected = false", "default_selected = true"),
       kRule + "has an unsafe default risk"},
      {"default not recommended",
       fx::edit(base, "default_selected = false", "default_selected = true\nrecommended_selected = false"),
       kRule + "cannot disable the interactive recommendation for an automatic rule"},
      {"recommended recoverable unverified",
       fx::edit(recoverable, "default_selected = false", "default_selected = false\nrecommended_selected = true"),
       kRule + "must verify every rebuildable root before recommending recoverable cleanup"},
      {"candidate", fx::edit(base, "\"verified\"", "\"candidate\""),
       kRule + "has a lifecycle that is not allowed in production"},
      {"disabled", fx::edit(base, "\"verified\"", "\"disabled\""),
       kRule + "has a lifecycle that is not allowed in production"},
      {"deprecated", fx::edit(base, "\"verified\"", "\"deprecated\""), "ok"},
      {"platform mismatch", fx::edit(base, "verified_platform = \"linux\"", "verified_platform = \"macos\""),
       kRule + "has a mismatched verification platform"},
      {"blank evidence", fx::edit(base, "The fixture application rebuilds this cache whenever it is missing.", " \\n "),
       "verification evidence is empty or exceeds 256 bytes"},
      {"eight references", refs(8), "ok"},
      {"nine references", refs(9), kRule + "exceeds the verification reference limit"},
      {"no references", fx::edit(base, "references = [\"https://example.org/fixture\"]", "references = []"), "ok"},
      {"plain web scheme", refs(1, "http://example.org/x"), kRule + "contains an invalid verification reference"},
      {"seven bytes", refs(1, "https:/"), kRule + "contains an invalid verification reference"},
      {"repeated reference", refs(2, "https://example.org/1"), kRule + "contains an invalid verification reference"},
      {"last day of 2019", date("2019-12-31"), kRule + "has an invalid verification date"},
      {"29 February 2023", date("2023-02-29"), kRule + "has an invalid verification date"},
      {"29 February 2024", date("2024-02-29"), "ok"},
      {"29 February 2400", date("2400-02-29"), "ok"},
      {"29 February 2100", date("2100-02-29"), kRule + "has an invalid verification date"},
      {"one-digit month", date("2026-9-17"), kRule + "has an invalid verification date"},
      {"month 13", date("2026-13-01"), kRule + "has an invalid verification date"},
  });
}

TEST(DeclarativeValidationTest, Probes) {
  const std::string any_root = "{ kind = \"anyRootExists\" }";
  std::string many = "kind = \"anyOf\"\nitems = [";
  for (int i = 0; i < 65; ++i) many += (i ? ", " : "") + any_root;
  many += "]";
  run({
      {"no probes",
       fx::edit(fx::edit(fx::rule_text(), kProbeSection, ""), "required_stopped_processes = []",
                "required_stopped_processes = []\napplicability = []"),
       kRule + "must have 1-64 applicability probes"},
      {"depth 8 through not", with_probe("kind = \"not\"\nitem = " + nested("{ kind = \"not\", item = ", 7, any_root)),
       "ok"},
      {"depth 9 through not", with_probe("kind = \"not\"\nitem = " + nested("{ kind = \"not\", item = ", 8, any_root)),
       kRule + "has applicability probes nested too deeply"},
      {"depth 9 through anyOf",
       with_probe("kind = \"anyOf\"\nitems = [" + nested("{ kind = \"allOf\", items = [", 8, any_root, "] }") + "]"),
       kRule + "has applicability probes nested too deeply"},
      {"65 items", with_probe(many), kRule + "has invalid applicability probe parameters"},
      {"empty anyOf", with_probe("kind = \"anyOf\"\nitems = []"), kRule + "has invalid applicability probe parameters"},
      {"executable path", with_probe("kind = \"executableAvailable\"\nnames = [\"bin/docker\"]"),
       kRule + "tool probes must use executable names"},
      {"process path", with_probe("kind = \"processRunning\"\nvalues = [\"a\\\\b.exe\"]"),
       kRule + "process probes must use process names"},
      {"no identifiers", with_probe("kind = \"applicationInstalled\"\nidentifiers = []"),
       kRule + "has an invalid number of application identifier values"},
      {"blank identifier", with_probe("kind = \"applicationInstalled\"\nidentifiers = [\"  \"]"),
       "application identifier is empty or exceeds 256 bytes"},
      {"padded identifier", with_probe("kind = \"applicationInstalled\"\nidentifiers = [\" docker\"]"),
       kRule + "has an invalid application identifier"},
      {"repeated identifier", with_probe("kind = \"applicationInstalled\"\nidentifiers = [\"docker\", \"Docker\"]"),
       kRule + "contains a duplicate application identifier"},
      {"control in value", with_probe("kind = \"fileSystemIn\"\nvalues = [\"nt\\u0085fs\"]"),
       kRule + "has an invalid probe value"},
      {"no range", with_probe("kind = \"systemVersion\""), kRule + "version probe has no range"},
      {"bad version", with_probe("kind = \"applicationVersion\"\nidentifier = \"x\"\nminimum = \"1.0+beta\""),
       kRule + "has an invalid version"},
      {"version without digit", with_probe("kind = \"systemVersion\"\nmaximum_exclusive = \"beta\""),
       kRule + "has an invalid version"},
      {"path unavailable", with_probe("kind = \"pathExists\"\ntemplate = \"${local_app_data}/x\""),
       kRule + "uses an applicability path unavailable on this platform"},
      {"path grammar", with_probe("kind = \"pathExists\"\ntemplate = \"/etc\""),
       "root templates must start with a controlled variable: /etc"},
  });
}

TEST(DeclarativeValidationTest, RootsTheirExpansionAndProtectedLocations) {
  const auto root = [](std::string_view body) { return "[[roots]]\n" + std::string(body) + "\n"; };
  const std::string child = "template = \"${home}/.cache/apps\"\nkind = \"childDirectories\"\n";
  std::string too_many = child + "child_names = [";
  for (int i = 0; i < 65; ++i) too_many += (i ? ", \"n" : "\"n") + std::to_string(i) + "\"";
  too_many += "]\nsuffixes = [\"Cache\"]";
  run({
      {"no roots",
       fx::edit(fx::edit(fx::rule_text(), kRootSection, ""), "required_stopped_processes = []",
                "required_stopped_processes = []\nroots = []"),
       kRule + "must have 1-32 roots"},
      {"grammar", with_roots(root("template = \"${home}//x\"")),
       "root templates may contain only one leading variable: ${home}//x"},
      {"variable unavailable", with_roots(root("template = \"${local_app_data}/Cache\"")),
       kRule + "uses path variable ${local_app_data}, which is not available on linux"},
      {"duplicate root", with_roots(root("template = \"${home}/.cache/a\"") + root("template = \"${home}/.Cache/A\"")),
       kRule + "contains a duplicate root"},
      {"static with fields", with_roots(root("template = \"${home}/.cache/a\"\nsuffixes = [\"x\"]")),
       kRuleCapital + "gives expansion fields to a static root"},
      {"all children and names",
       with_roots(root(child + "include_all_children = true\nchild_names = [\"a\"]\nsuffixes = [\"x\"]")),
       kRuleCapital + "combines all-child expansion with redundant filters"},
      {"no suffixes", with_roots(root(child + "include_all_children = true")),
       kRuleCapital + "has an incomplete child-directory root"},
      {"no selector", with_roots(root(child + "suffixes = [\"x\"]")),
       kRuleCapital + "has an incomplete child-directory root"},
      {"65 names", with_roots(root(too_many)), kRuleCapital + "exceeds root expansion limits"},
      {"prefix ending in a space", with_roots(root(child + "child_prefixes = [\"Profile \"]\nsuffixes = [\"Cache\"]")),
       "ok"},
      {"prefix with a slash", with_roots(root(child + "child_prefixes = [\"a/b\"]\nsuffixes = [\"Cache\"]")),
       kRuleCapital + "contains an invalid child prefix: a/b"},
      {"name ending in a space", with_roots(root(child + "child_names = [\"a \"]\nsuffixes = [\"Cache\"]")),
       kRuleCapital + "contains an invalid child name: a "},
      {"two-part suffix",
       with_roots(root(child + "include_all_children = true\nsuffixes = [\"Shared Dictionary/cache\"]")), "ok"},
      {"dot-dot suffix", with_roots(root(child + "include_all_children = true\nsuffixes = [\"a/../b\"]")),
       kRuleCapital + "contains an invalid root suffix: a/../b"},
      {"repeated name", with_roots(root(child + "child_names = [\"A\", \"a\"]\nsuffixes = [\"Cache\"]")),
       kRuleCapital + "contains a duplicate child name: a"},
      {"repository metadata", with_roots(root("template = \"${home}/.cache/x/.git\"")),
       kRule + "cannot own repository metadata"},
      {"home itself", with_roots(root("template = \"${home}\"")), kRule + "cannot own the user home directory"},
      {"documents", with_roots(root("template = \"${home}/Documents/app-cache\"")),
       kRule + "cannot own protected user content"},
      {"ssh", with_roots(root("template = \"${home}/.ssh/cache\"")), kRule + "cannot own protected user content"},
      {"broad matcher outside a cache", with_roots(root("template = \"${home}/.local/state/app\"")),
       kRule + "uses a broad matcher outside an explicit cache root: ${home}/.local/state/app"},
      {"named matcher there",
       fx::edit(with_roots(root("template = \"${home}/.local/state/app\"")), kMatcherSection,
                "[matcher]\nkind = \"nameEquals\"\nvalues = [\"a.log\"]\n"),
       "ok"},
      {"rebuildable non-default whole root",
       with_roots(root("template = \"${home}/.local/state/app\"\nverified_rebuildable = true")), "ok"},
  });
  // Variables by platform: macos offers system_root and user_library, whose protected names still hold.
  const std::string mac = fx::rule_text("macos", "app.fixture-cache", "application", "${user_library}/Caches/fixture");
  const std::string mac_path = "macos/application/app.fixture-cache.toml";
  EXPECT_EQ(outcome(fx::edit(mac, "${user_library}/Caches/fixture", "${system_root}/Library/Caches"), mac_path),
            "declarative rule app.fixture-cache uses a broad matcher outside an explicit cache root: "
            "${system_root}/Library/Caches");
  EXPECT_EQ(outcome(fx::edit(mac, "${user_library}/Caches/fixture", "${user_library}/Mail/x"), mac_path),
            kRule + "cannot own protected Library content");
  EXPECT_EQ(outcome(fx::edit(fx::edit(mac, "${user_library}/Caches/fixture", "${user_library}"), kMatcherSection,
                             "[matcher]\nkind = \"nameGlob\"\nvalues = [\"*.tmp\"]\n"),
                    mac_path),
            "ok");
}

TEST(DeclarativeValidationTest, MatchersWholeRootsAndProcesses) {
  const std::string all = "{ kind = \"all\" }";
  run({
      {"zero days", with_matcher("kind = \"olderThan\"\ndays = 0"), kRule + "has invalid matcher parameters"},
      {"empty allOf", with_matcher("kind = \"allOf\"\nitems = []"), kRule + "has invalid matcher parameters"},
      {"depth 8", with_matcher("kind = \"not\"\nitem = " + nested("{ kind = \"not\", item = ", 7, all)), "ok"},
      {"depth 9", with_matcher("kind = \"not\"\nitem = " + nested("{ kind = \"not\", item = ", 8, all)),
       kRule + "has matchers nested too deeply"},
      {"no values", with_matcher("kind = \"extensionIn\"\nvalues = []"),
       kRule + "has an invalid number of matcher values"},
      {"path in glob", with_matcher("kind = \"nameGlob\"\nvalues = [\"a/**\"]"),
       kRule + "name matcher cannot contain a path"},
      {"double star", with_matcher("kind = \"nameGlob\"\nvalues = [\"**.log\"]"),
       kRule + "name glob does not support `**`"},
      {"repeated value", with_matcher("kind = \"extensionIn\"\nvalues = [\"log\", \"LOG\"]"),
       kRule + "contains a duplicate matcher value"},
      {"whole root without rebuild proof", fx::edit(fx::rule_text(), "deleteMatchingContents", "deleteWholeRoot"),
       kRule + "may delete whole roots only for non-default, rebuildable static roots with an all matcher"},
      {"whole root of a shared error-report queue",
       fx::edit(fx::edit(fx::rule_text("windows", "app.fixture-cache", "application",
                                       "${program_data}/Microsoft/Windows/WER/ReportQueue"),
                         "deleteMatchingContents", "deleteWholeRoot"),
                "/ReportQueue\"", "/ReportQueue\"\nverified_rebuildable = true"),
       kRule + "may not delete the whole root: ${program_data}/Microsoft/Windows/WER/ReportQueue",
       "windows/application/app.fixture-cache.toml"},
      {"app close without names", fx::edit(fx::rule_text(), "requires_app_close = false", "requires_app_close = true"),
       kRule + "has inconsistent app-close behavior and process names"},
      {"names without app close",
       fx::edit(fx::rule_text(), "required_stopped_processes = []", "required_stopped_processes = [\"fixture\"]"),
       kRule + "has inconsistent app-close behavior and process names"},
      {"comma in a name",
       fx::edit(fx::edit(fx::rule_text(), "requires_app_close = false", "requires_app_close = true"),
                "required_stopped_processes = []", "required_stopped_processes = [\"a,b\"]"),
       kRule + "process names must be individual executable names"},
      {"repeated name",
       fx::edit(fx::edit(fx::rule_text(), "requires_app_close = false", "requires_app_close = true"),
                "required_stopped_processes = []", "required_stopped_processes = [\"app\", \"APP\"]"),
       kRule + "contains a duplicate process name"},
  });
}

TEST(DeclarativeValidationTest, DownloadsFolderOnlyForStalePartialDownloads) {
  const std::string path = "linux/system/system.stale-partial-downloads.toml";
  const auto rule = [&](std::string_view matcher) {
    std::string text = fx::rule_text("linux", "system.stale-partial-downloads", "system", "${home}/Downloads");
    text = fx::edit(text, "risk = \"safe\"", "risk = \"recoverable\"");
    return fx::edit(text, kMatcherSection, "[matcher]\n" + std::string(matcher) + "\n");
  };
  const auto policy = [](std::string_view extensions, int depth) {
    return "kind = \"allOf\"\nitems = [{ kind = \"olderThan\", days = 7 }, { kind = \"extensionIn\", values = [" +
           std::string(extensions) + "] }, { kind = \"maxDepth\", depth = " + std::to_string(depth) + " }]";
  };
  const std::string owner = "declarative rule system.stale-partial-downloads ";
  const std::string exts = "\"crdownload\", \"download\", \"partial\", \"part\"";
  EXPECT_EQ(outcome(rule(policy(exts, 3)), path), "ok");
  EXPECT_EQ(outcome(rule(policy("\".CRDOWNLOAD\", \"..part\"", 3)), path), "ok");
  EXPECT_EQ(outcome(rule(policy(exts, 4)), path), owner + "does not meet the Downloads safety policy");
  EXPECT_EQ(outcome(rule(policy("\"zip\"", 3)), path), owner + "does not meet the Downloads safety policy");
  EXPECT_EQ(outcome(rule("kind = \"olderThan\"\ndays = 7"), path),
            owner + "cannot use Downloads as a general cleanup root");
  std::string other = fx::edit(rule(policy(exts, 3)), "system.stale-partial-downloads\"", "system.other\"");
  EXPECT_EQ(outcome(other, "linux/system/system.other.toml"),
            "declarative rule system.other does not meet the Downloads safety policy");
}

TEST(DeclarativeValidationTest, IdsAreUniquePerPlatform) {
  const std::string linux_rule = fx::rule_text();
  const std::string mac_rule = fx::rule_text("macos");
  const std::string mac_path = "macos/application/app.fixture-cache.toml";
  const std::vector<CatalogEntry> across{{kPath, linux_rule}, {mac_path, mac_rule}};
  EXPECT_TRUE(validate_declarative_catalog(across));
  const std::string same_path = "linux/application/app.fixture-cache.toml";
  const std::vector<CatalogEntry> twice{{kPath, linux_rule}, {mac_path, mac_rule}, {same_path, linux_rule}};
  auto result = validate_declarative_catalog(twice);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().diagnostic, "duplicate declarative rule ID on the same platform: app.fixture-cache (" +
                                           std::string(kPath) + " / " + same_path + ")");
}

}  // namespace
}  // namespace quillmere::core::cleanup::rules
