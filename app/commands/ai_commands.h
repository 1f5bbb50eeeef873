#pragma once

// The assistant's commands: the on/off preference, reservations and
// cancellation, the streamed explanation (deltas on the page's channel), the
// official service's quota, and the settings. Every failure answers the bare
// error-kind text as a JSON string, except "ai_list_local_models".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "core/assistant/configuration.h"
#include "core/assistant/explanation.h"
#include "core/assistant/official_service.h"
#include "core/assistant/runtime.h"
#include "core/assistant/stream.h"

namespace quillmere::app::commands {

struct AiCancelArguments {
  std::string id;
};
struct AiExplainArguments {
  std::string id;
  core::assistant::AiRequest request;
  std::optional<core::assistant::AiClientMetadata> metadata;
  core::assistant::AiServiceMode expected_mode = core::assistant::AiServiceMode::free;
  std::string on_delta;  // the page's channel ("__CHANNEL__:<n>")
};
struct AiGetQuotaArguments {
  core::assistant::AiClientMetadata metadata;
};
struct AiSaveSettingsArguments {
  core::assistant::AiConfigurationUpdate update;
};
struct AiSetEnabledArguments {
  bool enabled = false;
};

enum class AiLocalModelProvider : std::uint8_t { ollama, openAiCompatible };
struct AiLocalModel {
  AiLocalModelProvider provider = AiLocalModelProvider::ollama;
  std::string name;
  std::optional<std::string> tag;
  std::uint64_t installed_bytes = 0;
};

namespace ai = core::assistant;
using dispatch::CommandMode;
using dispatch::Rejection;

inline constexpr dispatch::Command<dispatch::NoArguments, std::string> kAiBegin{
    {"ai_begin", "ai", CommandMode::Inline, Rejection::AiCode}};
inline constexpr dispatch::Command<AiCancelArguments, void> kAiCancel{
    {"ai_cancel", "ai", CommandMode::Inline, Rejection::AiCode}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kAiDeleteSettings{
    {"ai_delete_settings", "ai", CommandMode::PooledTask, Rejection::AiCode}};
inline constexpr dispatch::Command<AiExplainArguments, ai::AiTokenUsage> kAiExplain{
    {"ai_explain", "ai", CommandMode::PooledTask, Rejection::AiCode}};
inline constexpr dispatch::Command<dispatch::NoArguments, ai::AiConfigurationView> kAiGetConfiguration{
    {"ai_get_configuration", "ai", CommandMode::PooledTask, Rejection::AiCode}};
inline constexpr dispatch::Command<dispatch::NoArguments, ai::AiPreferences> kAiGetPreferences{
    {"ai_get_preferences", "ai", CommandMode::PooledTask, Rejection::AiCode}};
inline constexpr dispatch::Command<AiGetQuotaArguments, ai::AiQuota> kAiGetQuota{
    {"ai_get_quota", "ai", CommandMode::Task, Rejection::AiCode}};
inline constexpr dispatch::Command<dispatch::NoArguments, ai::AiSettingsView> kAiGetSettings{
    {"ai_get_settings", "ai", CommandMode::PooledTask, Rejection::AiCode}};
inline constexpr dispatch::Command<dispatch::NoArguments, std::vector<AiLocalModel>> kAiListLocalModels{
    {"ai_list_local_models", "ai", CommandMode::PooledTask, Rejection::CommandError}};
inline constexpr dispatch::Command<AiSaveSettingsArguments, ai::AiSettingsView> kAiSaveSettings{
    {"ai_save_settings", "ai", CommandMode::PooledTask, Rejection::AiCode}};
inline constexpr dispatch::Command<AiSetEnabledArguments, ai::AiPreferences> kAiSetEnabled{
    {"ai_set_enabled", "ai", CommandMode::PooledTask, Rejection::AiCode}};

// `services` as the program built them, with its clock.
void register_ai_commands(dispatch::CommandRegistry& registry,
                          std::shared_ptr<core::assistant::AssistantServices> services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {
template <>
struct Record<app::commands::AiCancelArguments> {
  using T = app::commands::AiCancelArguments;
  static constexpr std::string_view name = "AiCancelArguments";
  static constexpr auto fields = field_list(field("id", &T::id));
};
template <>
struct Record<app::commands::AiExplainArguments> {
  using T = app::commands::AiExplainArguments;
  static constexpr std::string_view name = "AiExplainArguments";
  static constexpr auto fields = field_list(
      field("id", &T::id),
      field("request", &T::request),
      field("metadata", &T::metadata),
      field("expectedMode", &T::expected_mode),
      field("onDelta", &T::on_delta));
};
template <>
struct Record<app::commands::AiGetQuotaArguments> {
  using T = app::commands::AiGetQuotaArguments;
  static constexpr std::string_view name = "AiGetQuotaArguments";
  static constexpr auto fields = field_list(field("metadata", &T::metadata));
};
template <>
struct Record<app::commands::AiSaveSettingsArguments> {
  using T = app::commands::AiSaveSettingsArguments;
  static constexpr std::string_view name = "AiSaveSettingsArguments";
  static constexpr auto fields = field_list(field("update", &T::update));
};
template <>
struct Record<app::commands::AiSetEnabledArguments> {
  using T = app::commands::AiSetEnabledArguments;
  static constexpr std::string_view name = "AiSetEnabledArguments";
  static constexpr auto fields = field_list(field("enabled", &T::enabled));
};
template <>
struct Enum<app::commands::AiLocalModelProvider> {
  static constexpr std::string_view name = "AiLocalModelProvider";
  static constexpr std::array<std::string_view, 2> names{"ollama", "openAiCompatible"};
};
template <>
struct Record<app::commands::AiLocalModel> {
  using T = app::commands::AiLocalModel;
  static constexpr std::string_view name = "AiLocalModel";
  static constexpr auto fields = field_list(
      field("provider", &T::provider),
      field("name", &T::name),
      field("tag", &T::tag),
      field("installedBytes", &T::installed_bytes));
};
}  // namespace quillmere::base::json
