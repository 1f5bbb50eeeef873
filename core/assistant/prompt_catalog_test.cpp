#include "core/assistant/prompt_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmere::core::assistant {
namespace {

using testing::HasSubstr;

// The embedded documents with one replaced.
std::vector<catalog::EmbeddedDocument> documents_with(std::string_view name, std::string_view text) {
  std::vector<catalog::EmbeddedDocument> out(catalog::ai_prompt_documents().begin(),
                                             catalog::ai_prompt_documents().end());
  for (auto& document : out) {
    if (document.name == name) document.text = text;
  }
  return out;
}

std::string build_error(std::string_view name, std::string_view text) {
  auto built = load_ai_prompt_catalog(documents_with(name, text));
  return built ? "built" : built.error().diagnostic;
}

TEST(PromptCatalogTest, TheEmbeddedDocumentsBuildAndKeepThePlaceholderUntilRendering) {
  auto built = load_ai_prompt_catalog(catalog::ai_prompt_documents());
  ASSERT_TRUE(built.has_value()) << built.error().diagnostic;
  EXPECT_THAT(built->text("system.shared"), HasSubstr("REQUIRED OUTPUT LANGUAGE: {{language}}."));
  EXPECT_EQ(built->text("system.connection_test"), "Connection test only. Reply with OK.");
  for (const auto& text : built->texts) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(trim_unicode_white_space(text), text);
  }
  // The state texts open with their fixed labels.
  for (const char* key : {"privacy.permission_required", "privacy.unavailable", "privacy.application_running"}) {
    EXPECT_TRUE(built->text(key).starts_with("Observed limitation:")) << key;
  }
  EXPECT_TRUE(built->text("privacy.empty").starts_with("Observed result:"));
  for (const char* key : {"system-optimization.active", "system-optimization.inactive",
                          "system-optimization.restore_defaults", "system-optimization.apply_optimization"}) {
    EXPECT_TRUE(built->text(key).starts_with("Observed fact:")) << key;
  }
}

TEST(PromptCatalogTest, ADocumentOrATextThatBreaksARuleFailsTheBuildWithItsName) {
  const std::string shared_ok = "connection_test = 'x'\n";
  struct Row {
    std::string document;
    std::string text;
    std::string expected;  // a part of the error
  };
  const std::vector<Row> rows = {
      {"system", "shared = '''\n {{language}} \n'''\nconnection_test = \" \\t\\u3000 \"\n",
       "system.toml: prompt text must not be empty"},
      {"system", "shared = 'a {{language}} {{language}}'\n" + shared_ok,
       "system.shared: expected exactly one language placeholder"},
      {"system", "shared = 'a {{ language }}'\n" + shared_ok,
       "system.shared: expected exactly one language placeholder"},
      {"system", "shared = 'a {{language}} {{name}}'\n" + shared_ok, "system.shared: unsupported placeholder"},
      {"system", "shared = 'a {{{language}}}'\n" + shared_ok, "built"},
      {"system", "# {{language}} twice {{language}}\nshared = 'a {single} {{language}}'\n" + shared_ok, "built"},
      {"cleanup", "general = 'a {{language}}'\nscan_results = 'b'\nremove_architecture = 'c'\n",
       "cleanup.general: placeholders are only allowed in system.shared"},
      {"cleanup", "general = 'a'\nscan_results = 'b'\n", "cleanup.toml: missing field `remove_architecture`"},
      {"cleanup", "", "cleanup.toml: missing field `general`"},
      {"cleanup", "general = 'a'\nshared = 'b'\n",
       "cleanup.toml: unknown field `shared`, expected one of `general`, `scan_results`, `remove_architecture`"},
      {"cleanup", "General = 'a'\n", "cleanup.toml: unknown field `General`"},
      {"cleanup", "general = 'a'\ngeneral = 'b'\n", "cleanup.toml: "},
      {"startup", "general = 5\n", "startup.toml: invalid type: integer `5`, expected a string"},
      {"startup", "[general]\n", "startup.toml: invalid type: map, expected a string"},
      {"system-maintenance", "scan_results = 'x'\n",
       "system-maintenance.toml: unknown field `scan_results`, expected one of `general`, `healthy`, `unavailable`, "
       "`system_integrity`, `update_services`, `print_queue`, `system_disk`"},
      {"system-optimization", "general = 'g'\ninactive = 'i'\nrestore_defaults = 'r'\napply_optimization = 'a'\n",
       "system-optimization.toml: missing field `active`"},
  };
  for (const Row& row : rows) EXPECT_THAT(build_error(row.document, row.text), HasSubstr(row.expected)) << row.text;
}

TEST(PromptCatalogTest, ABasicStringHasItsEscapesResolvedAndInnerWhiteSpaceKept) {
  auto texts =
      parse_prompt_document("general = \"  line one\\n\\n  line two\\t \"\n", prompt_document_schemas()[3].keys);
  ASSERT_TRUE(texts.has_value()) << texts.error().diagnostic;
  EXPECT_EQ(texts->front(), "line one\n\n  line two");
}

TEST(PromptCatalogTest, SubstitutionReplacesEveryPlaceholderOnceWithoutRescanning) {
  EXPECT_EQ(substitute_prompt_language("a {{language}} b {{language}}", "zh-TW"), "a zh-TW b zh-TW");
  EXPECT_EQ(substitute_prompt_language("x {{language}} y", "{{language}}"), "x {{language}} y");
}

// A catalog whose every text is its own key, so a rendering shows which texts it chose.
AiPromptCatalog labelled_catalog() {
  AiPromptCatalog catalog;
  for (std::size_t i = 0; i < kAiPromptCount; ++i) catalog.texts[i] = std::string(kAiPromptCatalogKeys[i]);
  catalog.texts[0] = "shared[{{language}}]";
  return catalog;
}

AiContext context_of(AiSubject subject, AiPlatform platform = AiPlatform::linux) {
  return AiContext{.schema_version = 2, .platform = platform, .title = "T", .subject = std::move(subject)};
}

TEST(PromptRenderingTest, ChoosesTheModuleTextsByTheSubjectsState) {
  using PS = AiPrivacySubject;
  using C = PrivacyCapabilityState;
  using K = PrivacyDataKind;
  auto privacy = [](K kind, C capability, std::uint64_t count) {
    return AiSubject{PS{.kind = kind, .capability = capability, .item_count = count}};
  };
  auto optimization = [](SystemSettingStatus status, std::optional<SystemSettingTargetState> target) {
    return AiSubject{AiSystemOptimizationSubject{.status = status, .pending_target = target}};
  };
  auto maintenance = [](SystemMaintenanceStatus status, std::string task) {
    return AiSubject{AiSystemMaintenanceSubject{.task_id = std::move(task), .status = status}};
  };
  AiCleanupSubject universal;
  universal.scan.rule_id = "special.macos-universal-binaries";
  AiCleanupSubject other_case;
  other_case.scan.rule_id = "special.macos-Universal-binaries";
  using S = SystemSettingStatus;
  using T = SystemSettingTargetState;
  using M = SystemMaintenanceStatus;
  struct Row {
    std::optional<AiContext> context;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "shared[en-US]\n\nsystem.connection_test"},
      {context_of(universal),
       "shared[en-US]\n\ncleanup.general\n\ncleanup.remove_architecture\n\ncleanup.scan_results"},
      {context_of(other_case), "shared[en-US]\n\ncleanup.general\n\ncleanup.scan_results"},
      {context_of(AiStartupSubject{.omitted_count = 4}), "shared[en-US]\n\nstartup.general"},
      {context_of(privacy(K::browsingHistory, C::ready, 120)), "shared[en-US]\n\nprivacy.general\n\nprivacy.history"},
      {context_of(privacy(K::cookies, C::permissionRequired, 0)),
       "shared[en-US]\n\nprivacy.general\n\nprivacy.permission_required"},
      {context_of(privacy(K::currentClipboard, C::empty, 0)),
       "shared[en-US]\n\nprivacy.general\n\nprivacy.current_clipboard\n\nprivacy.empty"},
      {context_of(privacy(K::recentDocuments, C::applicationRunning, 0)),
       "shared[en-US]\n\nprivacy.general\n\nprivacy.recent_items\n\nprivacy.application_running"},
      {context_of(privacy(K::searchHistory, C::schemaUnsupported, 35)),
       "shared[en-US]\n\nprivacy.general\n\nprivacy.history\n\nprivacy.unavailable"},
      {context_of(privacy(K::networkConnectionHistory, C::ready, 4), AiPlatform::windows),
       "shared[en-US]\n\nprivacy.general\n\nprivacy.windows_network_history"},
      {context_of(privacy(K::networkConnectionHistory, C::ready, 4), AiPlatform::macos),
       "shared[en-US]\n\nprivacy.general"},
      {context_of(privacy(K::siteStorage, C::browserRunning, 7)), "shared[en-US]\n\nprivacy.general"},
      {context_of(privacy(K::clipboardHistory, C::empty, 3)), "shared[en-US]\n\nprivacy.general"},
      {context_of(privacy(K::cookies, C::ready, 0)), "shared[en-US]\n\nprivacy.general"},
      {context_of(optimization(S::optimized, T::optimized)),
       "shared[en-US]\n\nsystem-optimization.general\n\nsystem-optimization.apply_optimization"},
      {context_of(optimization(S::recommended, T::default_)),
       "shared[en-US]\n\nsystem-optimization.general\n\nsystem-optimization.restore_defaults"},
      {context_of(optimization(S::optimized, std::nullopt)),
       "shared[en-US]\n\nsystem-optimization.general\n\nsystem-optimization.active"},
      {context_of(optimization(S::unavailable, std::nullopt)),
       "shared[en-US]\n\nsystem-optimization.general\n\nsystem-optimization.unavailable"},
      {context_of(optimization(S::unavailable, T::default_)),
       "shared[en-US]\n\nsystem-optimization.general\n\nsystem-optimization.unavailable\n\n"
       "system-optimization.restore_defaults"},
      {context_of(maintenance(M::healthy, "windows.maintenance.system-integrity")),
       "shared[en-US]\n\nsystem-maintenance.general\n\nsystem-maintenance.healthy"},
      {context_of(maintenance(M::available, "windows.maintenance.update-components")),
       "shared[en-US]\n\nsystem-maintenance.general\n\nsystem-maintenance.update_services"},
      {context_of(maintenance(M::recommended, "windows.maintenance.dns-cache")),
       "shared[en-US]\n\nsystem-maintenance.general"},
      {context_of(maintenance(M::recommended, "windows.maintenance.Print-queue")),
       "shared[en-US]\n\nsystem-maintenance.general"},
  };
  const AiPromptCatalog catalog = labelled_catalog();
  for (const Row& row : rows) {
    EXPECT_EQ(render_ai_subject_prompt(catalog, "en-US", row.context), row.expected)
        << (row.context ? ai_request_module(row.context) : "connection test");
  }
}

std::string read_golden(const std::string& name) {
  const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/core/assistant/testdata/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The whole instruction as the services receive it, from the shipped documents.
TEST(PromptRenderingTest, RendersTheShippedTextsAsTheGoldenInstructions) {
  AiCleanupSubject universal;
  universal.scan.rule_id = "special.macos-universal-binaries";
  EXPECT_EQ(render_ai_subject_prompt("ja-JP", context_of(universal)), read_golden("cleanup_universal_binaries.txt"));
  EXPECT_EQ(render_ai_subject_prompt("en-US", std::nullopt), read_golden("connection_test.txt"));
}

}  // namespace
}  // namespace quillmere::core::assistant
