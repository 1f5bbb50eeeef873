#pragma once

// Rule documents for tests: one valid rule per platform, and edits of it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere::core::cleanup::rules::fixtures {

// A valid rule of `platform` with the given id, category and root template.
inline std::string rule_text(std::string_view platform = "linux", std::string_view id = "app.fixture-cache",
                             std::string_view category = "application",
                             std::string_view root = "${home}/.cache/fixture") {
  std::string text;
  text += "# fixture rule\n";
  text += "id = \"" + std::string(id) + "\"\n";
  text += "schema_version = 3\n";
  text += "rule_version = 1\n";
  text += "platform = \"" + std::string(platform) + "\"\n";
  text += "category = \"" + std::string(category) + "\"\n";
  text += "risk = \"safe\"\n";
  text += "default_selected = false\n";
  text += "required_stopped_processes = []\n";
  text += "\n[[applicability]]\nkind = \"anyRootExists\"\n";
  text += "\n[[roots]]\ntemplate = \"" + std::string(root) + "\"\n";
  text += "\n[matcher]\nkind = \"all\"\n";
  text += "\n[execution]\nkind = \"deleteMatchingContents\"\nrequires_app_close = false\n";
  text += "\n[verification]\nlifecycle = \"verified\"\n";
  text += "evidence = \"The fixture application rebuilds this cache whenever it is missing.\"\n";
  text += "verified_at = \"2026-09-17\"\n";
  text += "verified_platform = \"" + std::string(platform) + "\"\n";
  text += "references = [\"https://example.org/fixture\"]\n";
  return text;
}

// `text` with the first `from` replaced by `to`; a missing `from` is a broken test.
inline std::string edit(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture edit does not apply: " + std::string(from));
  text.replace(at, from.size(), to);
  return text;
}

}  // namespace quillmere::core::cleanup::rules::fixtures
