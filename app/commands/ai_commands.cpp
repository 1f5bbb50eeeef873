#include "app/commands/ai_commands.h"

#include <chrono>

#include "base/json/codec.h"
#include "base/log/log.h"

namespace quillmere::app::commands {

namespace {

constexpr std::string_view kAiLog = "quillmere_lib::commands::ai";

std::unexpected<dispatch::Refusal> refused_code(ai::AiErrorCode code) {
  return dispatch::refused_text(std::string(ai::ai_error_wire_name(code)));
}

std::string reason_text(const std::expected<void, ai::AiErrorCode>& outcome) {
  return outcome ? std::string("None") : "Some(" + std::string(ai::ai_error_log_name(outcome.error())) + ")";
}

}  // namespace

void register_ai_commands(dispatch::CommandRegistry& registry, std::shared_ptr<ai::AssistantServices> services) {
  auto free_available = [services] { return ai::official_ai_service_available(services->official); };

  registry.add(kAiBegin, [services](dispatch::CommandCall&, dispatch::NoArguments) -> dispatch::Outcome<std::string> {
    auto id = services->runtime->begin();
    if (!id) return refused_code(id.error());
    return std::move(*id);
  });
  registry.add(kAiCancel, [services](dispatch::CommandCall&, AiCancelArguments args) -> dispatch::Outcome<void> {
    if (auto cancelled = services->runtime->cancel(args.id); !cancelled) return refused_code(cancelled.error());
    return {};
  });
  registry.add(kAiExplain,
               [services](dispatch::CommandCall& call, AiExplainArguments args) -> dispatch::Outcome<ai::AiTokenUsage> {
                 auto channel = call.channel("onDelta");
                 if (!channel) return dispatch::refused_text(std::move(channel.error().text));
                 const ai::AiDeltaSink sink = [&channel](ai::AiDeltaKind kind, std::string_view text) {
                   auto message = base::json::write_json(ai::AiDelta{kind, std::string(text)});
                   return message && channel->send_text(std::move(*message)).has_value();
                 };
                 auto usage = ai::run_ai_explanation(
                     *services,
                     {std::move(args.id), std::move(args.request), std::move(args.metadata), args.expected_mode}, sink);
                 if (!usage) return refused_code(usage.error());
                 return *usage;
               });
  registry.add(kAiGetQuota,
               [services](dispatch::CommandCall&, AiGetQuotaArguments args) -> dispatch::Outcome<ai::AiQuota> {
                 auto generation = services->runtime->subscribe_cancel_generation();
                 if (!generation) return refused_code(generation.error());
                 // The quota query carries the install id: nothing leaves the machine without consent.
                 auto configuration = ai::load_ai_configuration(services->storage);
                 if (!configuration) return refused_code(configuration.error());
                 const auto stored = configuration->value_or(ai::default_ai_configuration());
                 if (stored.mode != ai::AiServiceMode::free || !stored.free_consent) {
                   return refused_code(ai::AiErrorCode::notConfigured);
                 }
                 auto quota = ai::fetch_ai_quota(services->clock, services->official, *services->transport, args.metadata, *generation);
                 if (!quota) return refused_code(quota.error());
                 return std::move(*quota);
               });
  registry.add(
      kAiGetSettings,
      [services, free_available](dispatch::CommandCall&,
                                 dispatch::NoArguments) -> dispatch::Outcome<ai::AiSettingsView> {
        auto loaded = ai::load_ai_configuration(services->storage);
        if (!loaded) {
          base::log::warn(kAiLog, "ai_configuration_read_failed", {{"reason", ai::ai_error_log_name(loaded.error())}});
          return refused_code(loaded.error());
        }
        return ai::build_ai_settings_view(loaded->value_or(ai::default_ai_configuration()), free_available());
      });
  registry.add(kAiGetConfiguration,
               [services, free_available](dispatch::CommandCall&,
                                          dispatch::NoArguments) -> dispatch::Outcome<ai::AiConfigurationView> {
                 const auto started = services->clock.now();
                 auto loaded = ai::load_ai_configuration(services->storage);
                 const std::expected<void, ai::AiErrorCode> outcome =
                     loaded ? std::expected<void, ai::AiErrorCode>{} : std::unexpected(loaded.error());
                 base::log::info(kAiLog, "ai_editor_configuration_loaded",
                                 {{"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      services->clock.now() - started)
                                                      .count()},
                                  {"success", loaded.has_value()},
                                  {"reason", reason_text(outcome)}});
                 if (!loaded) return refused_code(loaded.error());
                 ai::AiConfigurationView view{std::move(*loaded), free_available()};
                 // The stored key stays in the file: the editor learns whether one is set from the settings view.
                 if (view.configuration) view.configuration->api_key.clear();
                 return view;
               });
  registry.add(kAiSaveSettings,
               [services, free_available](dispatch::CommandCall&,
                                          AiSaveSettingsArguments args) -> dispatch::Outcome<ai::AiSettingsView> {
                 auto saved = ai::save_ai_settings(services->storage, args.update);
                 const std::expected<void, ai::AiErrorCode> outcome =
                     saved ? std::expected<void, ai::AiErrorCode>{} : std::unexpected(saved.error());
                 base::log::info(kAiLog, "ai_configuration_saved",
                                 {{"success", saved.has_value()}, {"reason", reason_text(outcome)}});
                 if (!saved) return refused_code(saved.error());
                 saved->free_available = free_available();
                 return std::move(*saved);
               });
  registry.add(kAiDeleteSettings, [services](dispatch::CommandCall&, dispatch::NoArguments) -> dispatch::Outcome<void> {
    auto deleted = ai::delete_ai_configuration_file(services->storage);
    base::log::info(kAiLog, "ai_configuration_deleted",
                    {{"success", deleted.has_value()}, {"reason", reason_text(deleted)}});
    if (!deleted) return refused_code(deleted.error());
    return {};
  });
  registry.add(kAiListLocalModels, [](dispatch::CommandCall&, dispatch::NoArguments) {
    return dispatch::Outcome<std::vector<AiLocalModel>>{};
  });
  registry.add(kAiGetPreferences,
               [services](dispatch::CommandCall&, dispatch::NoArguments) -> dispatch::Outcome<ai::AiPreferences> {
                 auto preference = services->runtime->refresh_preference();
                 if (!preference) return refused_code(preference.error());
                 return *preference;
               });
  registry.add(kAiSetEnabled,
               [services](dispatch::CommandCall&, AiSetEnabledArguments args) -> dispatch::Outcome<ai::AiPreferences> {
                 auto preference = services->runtime->save_preference(args.enabled);
                 if (!preference) return refused_code(preference.error());
                 return *preference;
               });
}

}  // namespace quillmere::app::commands
