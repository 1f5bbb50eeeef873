#include "core/shared/toml/toml_documents.h"

#include <gtest/gtest.h>

namespace quillmere::core::shared::toml {
namespace {

template <class T>
std::string message(const std::expected<T, TomlReadError>& result) {
  return result ? std::string("ok") : result.error().message;
}

TEST(TomlDocumentsTest, ToolchainPinFilesIgnoreWhatTheyDoNotRead) {
  auto full = parse_rust_toolchain_file_toml(
      "[toolchain]\nchannel = \"1.80.0\"\ncomponents = [\"clippy\"]\ntargets = [\"wasm32\"]\n[other]\nx = 1\n");
  ASSERT_TRUE(full) << full.error().report();
  EXPECT_EQ(full->toolchain->channel, "1.80.0");
  auto none = parse_rust_toolchain_file_toml("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->toolchain);
  auto empty_table = parse_rust_toolchain_file_toml("[toolchain]\n");
  ASSERT_TRUE(empty_table);
  EXPECT_FALSE(empty_table->toolchain->channel);
  EXPECT_EQ(message(parse_rust_toolchain_file_toml("toolchain = []\n")),
            "invalid length 0, expected struct RustToolchainSection with 1 element");
}

TEST(TomlDocumentsTest, ProjectArtifactRules) {
  const std::string head =
      "id = \"node\"\nschema_version = 1\nrule_version = 1\nplatforms = [\"linux\"]\ncategory = \"project\"\n"
      "risk = \"safe\"\ndefault_selected = true\nmatch = []\n"
      "verification = { lifecycle = \"verified\", evidence = [\"x\"], verified_at = \"2026-01-01\" }\n";
  auto rule = parse_project_artifact_rule_source_toml(
      head +
      "artifacts = [[\"descendantDirectory\", \".ipynb_checkpoints\", 32], { kind = \"relativeDirectory\", path = "
      "\"Pods\" }]\n");
  ASSERT_TRUE(rule) << rule.error().report();
  EXPECT_EQ(rule->match, ProjectMatchSource{});
  ASSERT_EQ(rule->artifacts.size(), 2u);
  EXPECT_EQ(std::get<ProjectArtifactDescendantDirectory>(rule->artifacts[0]).max_depth, 32u);
  EXPECT_EQ(std::get<ProjectArtifactRelativeDirectory>(rule->artifacts[1]).path, "Pods");

  struct Case {
    std::string artifacts, expected;
  };
  const Case cases[] = {
      {"[[\"descendantDirectory\", \"x\"]]",
       "invalid length 1, expected struct variant ProjectArtifactSource::DescendantDirectory with 2 elements"},
      {"[[\"relativeDirectory\", \"target\", \"extra\"]]", "invalid length 2, expected 1 element in sequence"},
      {"[{ kind = \"relativeDirectory\", dir = \"x\" }]", "unknown field `dir`, expected `path`"},
      {"[{ kind = \"descendantDirectory\", max_depth = 3 }]", "missing field `name`"},
      {"[{ kind = \"descendantDirectory\", max_depth = \"3\", depth = 1 }]",
       "invalid type: string \"3\", expected usize"},
      {"[{ kind = \"descendantDirectory\", name = \"x\", max_depth = -1 }]",
       "invalid value: integer `-1`, expected usize"},
      {"[{ kind = \"descendantDirectory\", name = \"x\", other = 1 }]",
       "unknown field `other`, expected `name` or `max_depth`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(parse_project_artifact_rule_source_toml(head + "artifacts = " + c.artifacts + "\n")), c.expected)
        << c.artifacts;
  }
}

}  // namespace
}  // namespace quillmere::core::shared::toml
