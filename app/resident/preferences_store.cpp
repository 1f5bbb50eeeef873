#include "app/resident/preferences_store.h"

#include <fmt/format.h>

#include "app/dispatch/command_error.h"
#include "core/shared/log/logger.h"
#include "platform/error/io_error.h"

namespace quillmere::app::resident {

namespace log = core::shared::log;

namespace {
constexpr std::string_view kDiagnosticsTarget = "quillmere_lib::resident::diagnostics";
}

std::expected<std::shared_ptr<desktop::plugins::Store>, platform::error::PlatformError> open_preferences_store(
    const desktop::host::AppHandle& app, std::string_view name) {
  auto registry = app.state<desktop::plugins::StoreRegistry>();
  if (!registry) {
    return std::unexpected(
        platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed, registry.error()));
  }
  return (*registry)->open(name);
}

std::expected<void, platform::error::PlatformError> replace_stored_preferences(desktop::plugins::Store& store,
                                                                               const nlohmann::json& value) {
  const std::string member(kPreferencesMember);
  const auto kept = store.get(member);
  store.set(member, value);
  auto saved = store.save();
  if (!saved) {
    if (kept) {
      store.set(member, *kept);
    } else {
      store.remove(member);
    }
  }
  return saved;
}

void log_resident_invalid_state(std::string_view stage) {
  log::warn(kDiagnosticsTarget, "resident_operation_failed",
            {{"stage", std::string(stage)}, {"reason", "invalid_state"}});
}

void log_resident_operation_failed(std::string_view stage, std::string_view error) {
  log_resident_operation_failed(stage, platform::error::make_platform_error(
                                           platform::error::PlatformErrorCode::OperationFailed, std::string(error)));
}

void log_resident_operation_failed(std::string_view stage, const platform::error::PlatformError& error) {
  log::warn(kDiagnosticsTarget, "resident_operation_failed",
            {{"stage", std::string(stage)},
             {"io_kind", error.io_kind ? fmt::format("Some({})", platform::error::io_error_kind_name(*error.io_kind))
                                       : std::string("None")},
             {"os_code", error.os_code ? fmt::format("Some({})", *error.os_code) : std::string("None")},
             {"error", dispatch::bounded_error_text(error.display_text())}});
}

}  // namespace quillmere::app::resident
