#pragma once

// Documents compiled into the program from the catalog folder, byte for byte as they stand
// there, so that the native side and the front end read one source.

#include <optional>
#include <span>
#include <string_view>

namespace quillmere::catalog {

struct EmbeddedDocument {
  std::string_view name;
  std::string_view text;
};

// The five interface-label documents of labels/, in this order: en-US, zh-CN, zh-TW, ja-JP,
// ko-KR (named by their language tags).
std::span<const EmbeddedDocument> label_documents();

// The declarative cleanup rule files of rules/, named by their paths below it
// ("<platform>/<category>/<id>.toml"), sorted by name.
std::span<const EmbeddedDocument> cleanup_rule_documents();

// The project-artifact rule files of project_artifacts/, named by their file names ("node.toml"),
// sorted by name.
std::span<const EmbeddedDocument> project_artifact_rule_documents();

// The assistant's six prompt documents of prompts/, in the order the prompt catalog reads them:
// "system", "cleanup", "privacy", "startup", "system-optimization", "system-maintenance".
std::span<const EmbeddedDocument> ai_prompt_documents();

// The document named `name` among `documents`, if there is one.
std::optional<EmbeddedDocument> find_document(std::span<const EmbeddedDocument> documents, std::string_view name);

}  // namespace quillmere::catalog
