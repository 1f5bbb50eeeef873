#include "core/cleanup/project_artifacts/rule_catalog.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmere::core::cleanup::project_artifacts {
namespace {

// A valid rule file, built from parts a case may replace (an empty part is left out).
struct RuleText {
  std::string id = "id = \"project.sample\"\n";
  std::string schema_version = "schema_version = 1\n";
  std::string rule_version = "rule_version = 1\n";
  std::string platforms = "platforms = [\"macos\", \"windows\", \"linux\"]\n";
  std::string category = "category = \"development\"\n";
  std::string risk = "risk = \"recoverable\"\n";
  std::string default_selected = "default_selected = false\n";
  std::string match = "[match]\nfile_names_any = [\"package.json\"]\n";
  std::string artifacts = "[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"node_modules\"\n";
  std::string verification =
      "[verification]\nlifecycle = \"verified\"\nevidence = [\"https://docs.example.org/\"]\n"
      "verified_at = \"2026-07-31\"\n";

  [[nodiscard]] std::string text() const {
    return id + schema_version + rule_version + platforms + category + risk + default_selected + match + artifacts +
           verification;
  }
};

std::string relative_artifacts(std::initializer_list<std::string_view> paths) {
  std::string out;
  for (auto path : paths) out += "[[artifacts]]\nkind = \"relativeDirectory\"\npath = \"" + std::string(path) + "\"\n";
  return out;
}

std::string descendant_artifact(std::string_view name, std::string_view depth) {
  return "[[artifacts]]\nkind = \"descendantDirectory\"\nname = \"" + std::string(name) +
         "\"\nmax_depth = " + std::string(depth) + "\n";
}

std::string load_message(const std::string& text, std::string_view file = "sample.toml") {
  const catalog::EmbeddedDocument files[] = {{file, text}};
  const auto loaded = load_project_artifact_rules(files);
  return loaded ? std::string("ok") : loaded.error();
}

TEST(ProjectArtifactRulesTest, EachCheckRefusesWithItsOwnMessage) {
  using Edit = void (*)(RuleText&);
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](RuleText&) {}, "ok"},
      {"nothing after the prefix", [](RuleText& r) { r.id = "id = \"project.\"\n"; },
       "sample.toml: project rule id must start with project. and use lowercase ASCII tokens"},
      {"empty token", [](RuleText& r) { r.id = "id = \"project.a..b\"\n"; },
       "sample.toml: project rule id must start with project. and use lowercase ASCII tokens"},
      {"trailing dot", [](RuleText& r) { r.id = "id = \"project.a.\"\n"; },
       "sample.toml: project rule id must start with project. and use lowercase ASCII tokens"},
      {"token begins with a dash", [](RuleText& r) { r.id = "id = \"project.-a\"\n"; },
       "sample.toml: project rule id must start with project. and use lowercase ASCII tokens"},
      {"capital prefix", [](RuleText& r) { r.id = "id = \"Project.a\"\n"; },
       "sample.toml: project rule id must start with project. and use lowercase ASCII tokens"},
      {"capital token", [](RuleText& r) { r.id = "id = \"project.A\"\n"; },
       "sample.toml: project rule id must start with project. and use lowercase ASCII tokens"},
      {"inner dashes and several tokens", [](RuleText& r) { r.id = "id = \"project.a--b.node.cache\"\n"; }, "ok"},
      {"schema version 2", [](RuleText& r) { r.schema_version = "schema_version = 2\n"; },
       "sample.toml: unsupported schema_version 2"},
      {"rule version 0", [](RuleText& r) { r.rule_version = "rule_version = 0\n"; },
       "sample.toml: rule_version must be positive"},
      {"linux only", [](RuleText& r) { r.platforms = "platforms = [\"linux\"]\n"; }, "ok"},
      {"no platform", [](RuleText& r) { r.platforms = "platforms = []\n"; },
       "sample.toml: platforms must contain only macos or windows"},
      {"capital platform", [](RuleText& r) { r.platforms = "platforms = [\"Windows\"]\n"; },
       "sample.toml: platforms must contain only macos or windows"},
      {"platform twice", [](RuleText& r) { r.platforms = "platforms = [\"windows\", \"windows\"]\n"; },
       "sample.toml: platforms must not contain duplicates"},
      {"other category", [](RuleText& r) { r.category = "category = \"system\"\n"; },
       "sample.toml: project artifacts must use category development and risk recoverable"},
      {"other risk", [](RuleText& r) { r.risk = "risk = \"safe\"\n"; },
       "sample.toml: project artifacts must use category development and risk recoverable"},
      {"selected by default", [](RuleText& r) { r.default_selected = "default_selected = true\n"; },
       "sample.toml: project artifact rules must remain opt-in"},
      {"empty match table", [](RuleText& r) { r.match = "[match]\n"; },
       "sample.toml: at least one marker file name or suffix is required"},
      {"only required paths", [](RuleText& r) { r.match = "[match]\nrelative_paths_all = [\"src\"]\n"; },
       "sample.toml: at least one marker file name or suffix is required"},
      {"marker name with a folder", [](RuleText& r) { r.match = "[match]\nfile_names_any = [\"sub/file\"]\n"; },
       "sample.toml: marker file name must be one safe path component"},
      {"marker name dot dot", [](RuleText& r) { r.match = "[match]\nfile_names_any = [\"..\"]\n"; },
       "sample.toml: marker file name must be one safe path component"},
      // The name is judged before the missing-marker check.
      {"bad name and no suffix", [](RuleText& r) { r.match = "[match]\nfile_names_any = [\".\"]\n"; },
       "sample.toml: marker file name must be one safe path component"},
      {"suffix without a dot", [](RuleText& r) { r.match = "[match]\nfile_suffixes_any = [\"csproj\"]\n"; },
       "sample.toml: marker suffix must be a single extension-like suffix"},
      {"bare dot suffix", [](RuleText& r) { r.match = "[match]\nfile_suffixes_any = [\".\"]\n"; },
       "sample.toml: marker suffix must be a single extension-like suffix"},
      {"suffix with a slash", [](RuleText& r) { r.match = "[match]\nfile_suffixes_any = [\".a/b\"]\n"; },
       "sample.toml: marker suffix must be a single extension-like suffix"},
      {"two-extension suffix", [](RuleText& r) { r.match = "[match]\nfile_suffixes_any = [\".tar.gz\"]\n"; }, "ok"},
      {"required path climbs out",
       [](RuleText& r) { r.match = "[match]\nfile_names_any = [\"a\"]\nrelative_paths_any = [\"../x\"]\n"; },
       "sample.toml: required project path must be a normalized relative path"},
      {"no artifacts",
       [](RuleText& r) {
         // A top-level key must stand before the first table.
         r.artifacts.clear();
         r.default_selected += "artifacts = []\n";
       },
       "sample.toml: at least one artifact directory is required"},
      {"absolute artifact", [](RuleText& r) { r.artifacts = relative_artifacts({"/x"}); },
       "sample.toml: artifact path must be a normalized relative path"},
      {"same relative path twice",
       [](RuleText& r) {
         r.artifacts = relative_artifacts({"target", "target"});
       },
       "sample.toml: duplicate artifact directory definition"},
      {"paths that differ only in a trailing slash",
       [](RuleText& r) {
         r.artifacts = relative_artifacts({"target", "target/"});
       },
       "ok"},
      {"one name at two depths",
       [](RuleText& r) {
         r.artifacts = descendant_artifact("__pycache__", "32") + descendant_artifact("__pycache__", "8");
       },
       "ok"},
      {"one name at one depth twice",
       [](RuleText& r) {
         r.artifacts = descendant_artifact("__pycache__", "32") + descendant_artifact("__pycache__", "32");
       },
       "sample.toml: duplicate artifact directory definition"},
      {"descendant name with a folder", [](RuleText& r) { r.artifacts = descendant_artifact("a/b", "3"); },
       "sample.toml: descendant directory name must be one safe path component"},
      {"depth 0", [](RuleText& r) { r.artifacts = descendant_artifact("x", "0"); },
       "sample.toml: descendant max_depth must be between 1 and 64"},
      {"depth 65", [](RuleText& r) { r.artifacts = descendant_artifact("x", "65"); },
       "sample.toml: descendant max_depth must be between 1 and 64"},
      {"depth 64", [](RuleText& r) { r.artifacts = descendant_artifact("x", "64"); }, "ok"},
      {"not reviewed",
       [](RuleText& r) {
         r.verification =
             "[verification]\nlifecycle = \"draft\"\nevidence = [\"https://a.b/\"]\nverified_at = \"2026-07-31\"\n";
       },
       "sample.toml: verification.lifecycle must be verified"},
      {"no evidence",
       [](RuleText& r) {
         r.verification = "[verification]\nlifecycle = \"verified\"\nevidence = []\nverified_at = \"2026-07-31\"\n";
       },
       "sample.toml: verification.evidence must contain HTTPS sources"},
      {"plain web address",
       [](RuleText& r) {
         r.verification =
             "[verification]\nlifecycle = \"verified\"\nevidence = [\"http://a.b/\"]\nverified_at = \"2026-07-31\"\n";
       },
       "sample.toml: verification.evidence must contain HTTPS sources"},
      {"upper-case scheme",
       [](RuleText& r) {
         r.verification =
             "[verification]\nlifecycle = \"verified\"\nevidence = [\"HTTPS://a.b/\"]\nverified_at = \"2026-07-31\"\n";
       },
       "sample.toml: verification.evidence must contain HTTPS sources"},
      {"date not in a leap year",
       [](RuleText& r) {
         r.verification =
             "[verification]\nlifecycle = \"verified\"\nevidence = [\"https://a.b/\"]\nverified_at = \"2026-02-29\"\n";
       },
       "sample.toml: verification.verified_at must use YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    RuleText rule;
    c.edit(rule);
    EXPECT_EQ(load_message(rule.text()), c.message) << c.name;
  }
}

// What the reader refuses ends the load with the file name and the reader's report, which
// points at the offending line.
TEST(ProjectArtifactRulesTest, UnreadableFilesNameTheFileAndTheLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  auto with = [](void (*edit)(RuleText&)) {
    RuleText rule;
    edit(rule);
    return rule.text();
  };
  const Case cases[] = {
      {"key outside the schema", with([](RuleText& r) { r.id += "recommended_selected = false\n"; }),
       "unknown field `recommended_selected`"},
      {"extra key in match", with([](RuleText& r) { r.match += "exclude = [\"x\"]\n"; }), "unknown field `exclude`"},
      {"no match table", with([](RuleText& r) { r.match.clear(); }), "missing field `match`"},
      {"no kind", with([](RuleText& r) { r.artifacts = "[[artifacts]]\npath = \"x\"\n"; }), "kind"},
      {"unknown kind", with([](RuleText& r) { r.artifacts = "[[artifacts]]\nkind = \"relative\"\npath = \"x\"\n"; }),
       "unknown variant `relative`"},
      {"negative rule version", with([](RuleText& r) { r.rule_version = "rule_version = -1\n"; }),
       "invalid value: integer `-1`"},
      {"bare date", with([](RuleText& r) {
         r.verification =
             "[verification]\nlifecycle = \"verified\"\nevidence = [\"https://a.b/\"]\nverified_at = 2026-07-31\n";
       }),
       "expected a string"},
  };
  for (const auto& c : cases) {
    const auto message = load_message(c.text);
    EXPECT_TRUE(message.starts_with("sample.toml: TOML parse error at line ")) << c.name << "\n" << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << "\n" << message;
  }
}

TEST(ProjectArtifactRulesTest, LoadIsAllOrNothingAndOrderedById) {
  RuleText zeta, alpha, again;
  zeta.id = "id = \"project.zeta\"\n";
  alpha.id = "id = \"project.alpha\"\n";
  again.id = "id = \"project.zeta\"\n";
  const std::string texts[] = {zeta.text(), alpha.text(), again.text()};

  const catalog::EmbeddedDocument valid[] = {{"z.toml", texts[0]}, {"a.toml", texts[1]}};
  const auto loaded = load_project_artifact_rules(valid);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, "project.alpha");
  EXPECT_EQ((*loaded)[1].id, "project.zeta");

  // The later file of the pair is named, and nothing of the earlier files is kept.
  const catalog::EmbeddedDocument repeated[] = {{"z.toml", texts[0]}, {"a.toml", texts[1]}, {"again.toml", texts[2]}};
  const auto refused = load_project_artifact_rules(repeated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "again.toml: duplicate project rule id project.zeta");

  // Only the rules meant for a platform are kept for it, in the loaded order.
  RuleText apple;
  apple.id = "id = \"project.apple\"\n";
  apple.platforms = "platforms = [\"macos\"]\n";
  const std::string apple_text = apple.text();
  const catalog::EmbeddedDocument mixed[] = {{"z.toml", texts[0]}, {"apple.toml", apple_text}};
  const auto both = load_project_artifact_rules(mixed);
  ASSERT_TRUE(both);
  EXPECT_EQ(project_artifact_rules_for_platform(*both, SourcePlatform::linux).size(), 1u);
  EXPECT_EQ(project_artifact_rules_for_platform(*both, SourcePlatform::macos).size(), 2u);
}

TEST(ProjectArtifactRulesTest, PathTextsFollowWindowsRulesOnEveryPlatform) {
  const std::map<std::string, bool> relative{
      {"config/application.rb", true},
      {"android\\build", true},
      {"a/./b", true},
      {"a//b", true},
      {"x/.", true},
      {"", false},
      {"/x", false},
      {"\\x", false},
      {"./x", false},
      {"../x", false},
      {"a/../b", false},
      {"C:x", false},
      {"c:", false},
      {"\\\\server\\share", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, expected] : relative) EXPECT_EQ(is_normalized_relative_path(text), expected) << text;

  const std::map<std::string, bool> component{
      {"package.json", true}, {".git", true},    {"", false},
      {".", false},           {"..", false},     {"sub/file", false},
      {"a\\b", false},        {"C:name", false}, {std::string("a\0", 2), false},
  };
  for (const auto& [text, expected] : component) EXPECT_EQ(is_safe_path_component(text), expected) << text;
}

TEST(ProjectArtifactRulesTest, EmbeddedRulesLoadIntoEachPlatformCatalog) {
  const auto files = catalog::project_artifact_rule_documents();
  ASSERT_EQ(files.size(), 31u);
  const auto all = load_project_artifact_rules(files);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 31u);

  // Ordered by id in byte order, which for these files is also the order of their file names.
  std::vector<std::string> ids;
  for (const auto& rule : *all) ids.push_back(rule.id);
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  const auto position = [&](std::string_view id) { return std::ranges::find(ids, id) - ids.begin(); };
  EXPECT_LT(position("project.react-native-build-artifacts"), position("project.rebar-build-artifacts"));
  EXPECT_LT(position("project.pants-workdir"), position("project.pixi-build-artifacts"));

  std::size_t evidence = 0;
  for (const auto& rule : *all) {
    evidence += rule.verification.evidence.size();
    for (const auto& artifact : rule.artifacts) {
      if (const auto* descendant = std::get_if<ProjectArtifactDescendantDirectory>(&artifact)) {
        EXPECT_EQ(descendant->max_depth, 32u) << rule.id;
      }
    }
  }
  EXPECT_EQ(evidence, 51u);

  const auto rails = std::ranges::find(*all, "project.rails-cache", &ProjectArtifactRuleSource::id);
  ASSERT_NE(rails, all->end());
  EXPECT_EQ(rails->match.relative_paths_all, std::vector<std::string>{"config/application.rb"});
  EXPECT_EQ(rails->match.relative_paths_any, (std::vector<std::string>{"bin/rails", "config/environment.rb"}));

  for (const auto platform : {SourcePlatform::linux, SourcePlatform::windows}) {
    const auto catalog = loaded_project_artifact_catalog(platform);
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->size(), 30u);
    EXPECT_TRUE(is_project_artifact_rule_id(platform, "project.node-build-artifacts"));
    EXPECT_FALSE(is_project_artifact_rule_id(platform, "project.cocoapods-build-artifacts"));
    EXPECT_FALSE(is_project_artifact_rule_id(platform, "project.Node-build-artifacts"));
  }
  EXPECT_EQ(loaded_project_artifact_catalog(SourcePlatform::macos)->size(), 31u);
  EXPECT_TRUE(is_project_artifact_rule_id(SourcePlatform::macos, "project.cocoapods-build-artifacts"));
}

TEST(ProjectArtifactRulesTest, AnyOneBrokenEmbeddedFileFailsTheWholeLoad) {
  const auto embedded = catalog::project_artifact_rule_documents();
  std::vector<catalog::EmbeddedDocument> files(embedded.begin(), embedded.end());
  const auto node = std::ranges::find(files, "node.toml", &catalog::EmbeddedDocument::name);
  ASSERT_NE(node, files.end());
  std::string broken(node->text);
  broken.replace(broken.find("default_selected = false"), 24, "default_selected = true");
  node->text = broken;
  const auto loaded = load_project_artifact_rules(files);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "node.toml: project artifact rules must remain opt-in");
}

}  // namespace
}  // namespace quillmere::core::cleanup::project_artifacts
