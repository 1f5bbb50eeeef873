#include "core/assistant/ai_context.h"

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/text/utf8_text.h"

namespace quillmere::core::assistant {

namespace {

constexpr std::size_t kLongText = 32'768;
constexpr std::size_t kDescription = 2'048;
constexpr std::size_t kRuleId = 1'024;
constexpr std::size_t kListItems = 256;
constexpr std::size_t kTriggers = 8;
constexpr std::size_t kDiagnostics = 6;
constexpr std::size_t kTaskId = 256;

bool cleanup_within_limits(const AiCleanupSubject& s) {
  if (s.impact.size() > kLongText || s.scan.rule_id.size() > kRuleId) return false;
  if (s.scan.running_processes.size() > kListItems || s.scan.sources.size() > kListItems) return false;
  for (const auto& process : s.scan.running_processes) {
    if (process.size() > kLongText) return false;
  }
  for (const auto& source : s.scan.sources) {
    if (source.path.size() > kLongText) return false;
  }
  return true;
}

bool startup_within_limits(const AiStartupSubject& s) {
  if (s.entries.empty() || s.entries.size() > kListItems) return false;
  for (const auto& e : s.entries) {
    if (is_blank_text(e.name) || e.name.size() > kLongText) return false;
    if (e.triggers.size() > kTriggers || e.diagnostics.size() > kDiagnostics) return false;
    const auto& id = e.identity;
    for (const std::string* text : {&id.application_name, &id.publisher, &id.executable_name, &id.executable_path,
                                    &id.configuration_path, &id.description, &id.version}) {
      if (text->size() > kLongText) return false;
    }
  }
  return true;
}

}  // namespace

std::string_view ai_request_module(const std::optional<AiContext>& context) noexcept {
  if (!context) return "connectionTest";
  return base::json::Union<AiSubject>::names[context->subject.index()];
}

bool is_blank_text(std::string_view text) noexcept { return base::text::trim_unicode_white_space(text).empty(); }

std::expected<void, AiErrorCode> validate_ai_subject_limits(const AiContext& context) {
  bool ok = context.schema_version == 2 && !is_blank_text(context.title) && context.title.size() <= kLongText &&
            context.description.size() <= kDescription;
  if (ok) {
    ok = std::visit(
        [](const auto& subject) {
          using S = std::remove_cvref_t<decltype(subject)>;
          if constexpr (std::is_same_v<S, AiCleanupSubject>) {
            return cleanup_within_limits(subject);
          } else if constexpr (std::is_same_v<S, AiStartupSubject>) {
            return startup_within_limits(subject);
          } else if constexpr (std::is_same_v<S, AiSystemMaintenanceSubject>) {
            return !subject.task_id.empty() && subject.task_id.size() <= kTaskId;
          } else {
            return true;
          }
        },
        static_cast<const AiSubject::variant&>(context.subject));
  }
  if (!ok) return std::unexpected(AiErrorCode::invalidContext);
  return {};
}

std::expected<std::string, AiErrorCode> serialize_ai_context(const AiContext& context) {
  auto text = base::json::write_json(context);
  if (!text) return std::unexpected(AiErrorCode::invalidContext);
  return std::move(*text);
}

std::expected<nlohmann::json, AiErrorCode> ai_context_to_json_value(const AiContext& context) {
  auto value = base::json::to_value(context);
  if (!value) return std::unexpected(AiErrorCode::invalidContext);
  return std::move(*value);
}

}  // namespace quillmere::core::assistant
