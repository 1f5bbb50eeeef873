#pragma once

// The assistant's prompt catalog: the 29 texts of the six prompt documents
// compiled into the program, read once per process and checked for their
// placeholder rule, and the rendering of one request's system instruction from
// them (the shared text with the interface language put in, then up to three
// texts of the subject's own module chosen by the subject's state).

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/embedded_documents.h"
#include "core/assistant/ai_context.h"
#include "core/shared/error/core_error.h"

namespace quillmere::core::assistant {

inline constexpr std::size_t kAiPromptCount = 29;

// The catalog keys in catalog order: document order, then each record's key order.
inline constexpr std::array<std::string_view, kAiPromptCount> kAiPromptCatalogKeys{
    "system.shared",
    "system.connection_test",
    "cleanup.general",
    "cleanup.scan_results",
    "cleanup.remove_architecture",
    "privacy.general",
    "privacy.permission_required",
    "privacy.unavailable",
    "privacy.application_running",
    "privacy.empty",
    "privacy.windows_network_history",
    "privacy.history",
    "privacy.editor_history",
    "privacy.current_clipboard",
    "privacy.recent_items",
    "startup.general",
    "system-optimization.general",
    "system-optimization.active",
    "system-optimization.inactive",
    "system-optimization.restore_defaults",
    "system-optimization.apply_optimization",
    "system-optimization.unavailable",
    "system-maintenance.general",
    "system-maintenance.healthy",
    "system-maintenance.unavailable",
    "system-maintenance.system_integrity",
    "system-maintenance.update_services",
    "system-maintenance.print_queue",
    "system-maintenance.system_disk",
};

// The documents in reading order, each with its record's keys in record order.
struct PromptDocumentSchema {
  std::string_view name;
  std::span<const std::string_view> keys;
};
[[nodiscard]] std::span<const PromptDocumentSchema> prompt_document_schemas() noexcept;

struct AiPromptCatalog {
  std::array<std::string, kAiPromptCount> texts;  // in kAiPromptCatalogKeys order

  // The text under a catalog key (one of kAiPromptCatalogKeys).
  [[nodiscard]] const std::string& text(std::string_view key) const;
};

// Each fails with InvalidInput and the message below as its diagnostic.

// The text rule of every prompt: Unicode white space trimmed from both ends;
// nothing left is refused with "prompt text must not be empty".
[[nodiscard]] std::expected<std::string, shared::error::CoreError> normalize_prompt_text(std::string_view text);

// Reads one document into its record's texts (in the record's key order). A
// syntax error, a repeated key, a key outside `keys`, a value that is not a
// string, an empty text or a missing key (looked for last, in key order) fails.
[[nodiscard]] std::expected<std::vector<std::string>, shared::error::CoreError> parse_prompt_document(
    std::string_view text, std::span<const std::string_view> keys);

// Builds the catalog from the given documents (named as the schemas are):
// "<document>.toml: <message>" for a document that fails, "<key>: ..." for a
// text that breaks the placeholder rule.
[[nodiscard]] std::expected<AiPromptCatalog, shared::error::CoreError> load_ai_prompt_catalog(
    std::span<const catalog::EmbeddedDocument> documents);

// The process's catalog from the embedded documents, built on first use. A
// build failure is a defect of the program: the process stops with
// "build-validated AI prompts" and the error.
[[nodiscard]] const AiPromptCatalog& ai_prompt_catalog();

// Every "{{language}}" replaced by `language`, left to right, without rescanning.
[[nodiscard]] std::string substitute_prompt_language(std::string_view text, std::string_view language);

// The system instruction of one request (no context: the connection test).
[[nodiscard]] std::string render_ai_subject_prompt(const AiPromptCatalog& catalog, std::string_view language,
                                                   const std::optional<AiContext>& context);
[[nodiscard]] std::string render_ai_subject_prompt(std::string_view language, const std::optional<AiContext>& context);

}  // namespace quillmere::core::assistant
