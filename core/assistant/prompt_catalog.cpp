#include "core/assistant/prompt_catalog.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/shared/toml/record_reader.h"

namespace quillmere::core::assistant {

namespace {

constexpr std::string_view kPlaceholder = "{{language}}";

constexpr std::array<std::string_view, 2> kSystemKeys{"shared", "connection_test"};
constexpr std::array<std::string_view, 3> kCleanupKeys{"general", "scan_results", "remove_architecture"};
constexpr std::array<std::string_view, 10> kPrivacyKeys{
    "general", "permission_required", "unavailable",       "application_running", "empty", "windows_network_history",
    "history", "editor_history",      "current_clipboard", "recent_items"};
constexpr std::array<std::string_view, 1> kStartupKeys{"general"};
constexpr std::array<std::string_view, 6> kSystemOptimizationKeys{
    "general", "active", "inactive", "restore_defaults", "apply_optimization", "unavailable"};
constexpr std::array<std::string_view, 7> kSystemMaintenanceKeys{
    "general", "healthy", "unavailable", "system_integrity", "update_services", "print_queue", "system_disk"};

constexpr std::array<PromptDocumentSchema, 6> kSchemas{{
    {"system", kSystemKeys},
    {"cleanup", kCleanupKeys},
    {"privacy", kPrivacyKeys},
    {"startup", kStartupKeys},
    {"system-optimization", kSystemOptimizationKeys},
    {"system-maintenance", kSystemMaintenanceKeys},
}};

std::string backticked(std::string_view key) { return "`" + std::string(key) + "`"; }

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

bool has_braces(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("}}") != std::string_view::npos;
}

shared::error::CoreError invalid_prompt(std::string text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::move(text));
}
}  // namespace

std::span<const PromptDocumentSchema> prompt_document_schemas() noexcept { return kSchemas; }

const std::string& AiPromptCatalog::text(std::string_view key) const {
  const auto at = std::find(kAiPromptCatalogKeys.begin(), kAiPromptCatalogKeys.end(), key);
  return texts[static_cast<std::size_t>(at - kAiPromptCatalogKeys.begin()) % kAiPromptCount];
}

std::expected<std::string, shared::error::CoreError> normalize_prompt_text(std::string_view text) {
  const auto trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::unexpected(invalid_prompt("prompt text must not be empty"));
  return std::string(trimmed);
}

std::expected<std::vector<std::string>, shared::error::CoreError> parse_prompt_document(
    std::string_view text, std::span<const std::string_view> keys) {
  ::toml::table root;
  try {
    root = ::toml::parse(text);
  } catch (const ::toml::parse_error& error) {
    return std::unexpected(invalid_prompt(std::string(error.description())));
  }
  std::vector<std::optional<std::string>> values(keys.size());
  for (const auto& [key, node] : root) {
    const auto at = std::find(keys.begin(), keys.end(), key.str());
    if (at == keys.end()) {
      return std::unexpected(invalid_prompt("unknown field " + backticked(key.str()) + ", expected " +
                                            shared::toml::reader::names_text(keys)));
    }
    const auto* value = node.as_string();
    if (value == nullptr) {
      return std::unexpected(
          invalid_prompt("invalid type: " + shared::toml::reader::found_text(node) + ", expected a string"));
    }
    auto normalized = normalize_prompt_text(value->get());
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    values[static_cast<std::size_t>(at - keys.begin())] = std::move(*normalized);
  }
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!values[i]) return std::unexpected(invalid_prompt("missing field " + backticked(keys[i])));
    texts.push_back(std::move(*values[i]));
  }
  return texts;
}

std::expected<AiPromptCatalog, shared::error::CoreError> load_ai_prompt_catalog(
    std::span<const catalog::EmbeddedDocument> documents) {
  AiPromptCatalog catalog;
  std::size_t next = 0;
  for (const auto& schema : kSchemas) {
    const auto document = catalog::find_document(documents, schema.name);
    auto texts = parse_prompt_document(document ? document->text : std::string_view{}, schema.keys);
    if (!texts) return std::unexpected(invalid_prompt(std::string(schema.name) + ".toml: " + texts.error().diagnostic));
    for (auto& text : *texts) catalog.texts[next++] = std::move(text);
  }
  for (std::size_t i = 0; i < kAiPromptCount; ++i) {
    const std::string_view key = kAiPromptCatalogKeys[i];
    const std::string& text = catalog.texts[i];
    if (i == 0) {
      if (count_occurrences(text, kPlaceholder) != 1) {
        return std::unexpected(invalid_prompt(std::string(key) + ": expected exactly one language placeholder"));
      }
      if (has_braces(substitute_prompt_language(text, ""))) {
        return std::unexpected(invalid_prompt(std::string(key) + ": unsupported placeholder"));
      }
    } else if (has_braces(text)) {
      return std::unexpected(invalid_prompt(std::string(key) + ": placeholders are only allowed in system.shared"));
    }
  }
  return catalog;
}

const AiPromptCatalog& ai_prompt_catalog() {
  static const AiPromptCatalog catalog = [] {
    auto built = load_ai_prompt_catalog(catalog::ai_prompt_documents());
    if (!built) {
      std::fprintf(stderr, "build-validated AI prompts: %s\n", built.error().diagnostic.c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return catalog;
}

std::string substitute_prompt_language(std::string_view text, std::string_view language) {
  std::string out;
  out.reserve(text.size() + language.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kPlaceholder); at != std::string_view::npos; at = text.find(kPlaceholder, from)) {
    out.append(text.substr(from, at - from));
    out.append(language);
    from = at + kPlaceholder.size();
  }
  out.append(text.substr(from));
  return out;
}

namespace {

using Sections = std::array<std::string_view, 3>;  // catalog keys; empty = nothing

std::string_view privacy_kind_section(const AiPrivacySubject& s, AiPlatform platform) {
  switch (s.kind) {
    case PrivacyDataKind::browsingHistory:
    case PrivacyDataKind::downloadHistory:
    case PrivacyDataKind::searchHistory:
      return "privacy.history";
    case PrivacyDataKind::currentClipboard:
      return "privacy.current_clipboard";
    case PrivacyDataKind::recentItems:
    case PrivacyDataKind::recentDocuments:
    case PrivacyDataKind::recentPaths:
      return "privacy.recent_items";
    case PrivacyDataKind::networkConnectionHistory:
      return platform == AiPlatform::windows ? "privacy.windows_network_history" : "";
    case PrivacyDataKind::editorLocalHistory:
      return "privacy.editor_history";
    default:
      return "";
  }
}

std::string_view privacy_state_section(const AiPrivacySubject& s) {
  using C = PrivacyCapabilityState;
  switch (s.capability) {
    case C::unsupported:
    case C::schemaUnsupported:
    case C::unavailable:
    case C::temporaryFolderUnavailable:
      return "privacy.unavailable";
    case C::permissionRequired:
      return "privacy.permission_required";
    default:
      break;
  }
  if (s.item_count != 0) return "";
  if (s.capability == C::browserRunning || s.capability == C::applicationRunning) return "privacy.application_running";
  if (s.capability == C::empty) return "privacy.empty";
  return "";
}

std::string_view optimization_state_section(const AiSystemOptimizationSubject& s) {
  if (s.pending_target == SystemSettingTargetState::optimized) return "system-optimization.apply_optimization";
  if (s.pending_target == SystemSettingTargetState::default_) return "system-optimization.restore_defaults";
  if (s.status == SystemSettingStatus::optimized) return "system-optimization.active";
  if (s.status == SystemSettingStatus::recommended) return "system-optimization.inactive";
  return "";
}

std::string_view maintenance_section(const AiSystemMaintenanceSubject& s) {
  switch (s.status) {
    case SystemMaintenanceStatus::healthy:
      return "system-maintenance.healthy";
    case SystemMaintenanceStatus::unavailable:
      return "system-maintenance.unavailable";
    default:
      break;
  }
  if (s.task_id == "windows.maintenance.system-integrity") return "system-maintenance.system_integrity";
  if (s.task_id == "windows.maintenance.update-components") return "system-maintenance.update_services";
  if (s.task_id == "windows.maintenance.print-queue") return "system-maintenance.print_queue";
  if (s.task_id == "windows.maintenance.system-disk") return "system-maintenance.system_disk";
  return "";
}

Sections sections_for(const AiContext& context) {
  return std::visit(
      [&](const auto& s) -> Sections {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AiCleanupSubject>) {
          return {"cleanup.general",
                  s.scan.rule_id == "special.macos-universal-binaries" ? "cleanup.remove_architecture" : "",
                  "cleanup.scan_results"};
        } else if constexpr (std::is_same_v<S, AiPrivacySubject>) {
          return {"privacy.general", privacy_kind_section(s, context.platform), privacy_state_section(s)};
        } else if constexpr (std::is_same_v<S, AiStartupSubject>) {
          return {"startup.general", "", ""};
        } else if constexpr (std::is_same_v<S, AiSystemOptimizationSubject>) {
          return {"system-optimization.general",
                  s.status == SystemSettingStatus::unavailable ? "system-optimization.unavailable" : "",
                  optimization_state_section(s)};
        } else {
          return {"system-maintenance.general", maintenance_section(s), ""};
        }
      },
      static_cast<const AiSubject::variant&>(context.subject));
}

}  // namespace

std::string render_ai_subject_prompt(const AiPromptCatalog& catalog, std::string_view language,
                                     const std::optional<AiContext>& context) {
  std::string out = substitute_prompt_language(catalog.text("system.shared"), language);
  const Sections sections = context ? sections_for(*context) : Sections{"system.connection_test", "", ""};
  for (const std::string_view key : sections) {
    if (key.empty()) continue;
    out.append("\n\n");
    out.append(catalog.text(key));
  }
  return out;
}

std::string render_ai_subject_prompt(std::string_view language, const std::optional<AiContext>& context) {
  return render_ai_subject_prompt(ai_prompt_catalog(), language, context);
}

}  // namespace quillmere::core::assistant
