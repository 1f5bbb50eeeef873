#include "core/assistant/settings_files.h"

#include <system_error>

#include "base/log/log.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::assistant {

namespace {
constexpr std::string_view kConfigurationFileTarget = "quillmere_core::ai::configuration_file";
}

void log_ai_settings_io_failure(std::string_view stage, std::string_view kind, std::optional<std::int64_t> os_code) {
  base::log::warn(kConfigurationFileTarget, "ai_configuration_io_failed",
                  {{"stage", stage},
                   {"kind", kind},
                   {"os_code", os_code ? "Some(" + std::to_string(*os_code) + ")" : std::string("None")}});
}

std::expected<std::filesystem::path, AiErrorCode> ai_settings_path(const shared::storage_paths::StoragePaths& storage,
                                                                   std::string_view name) {
  auto folder = storage.data_directory();
  if (!folder) return std::unexpected(AiErrorCode::configurationUnavailable);
  return *folder / std::string(name);
}

std::expected<std::optional<std::string>, AiErrorCode> read_ai_settings_file(const std::filesystem::path& path) {
  auto read = platform::host::read_file_bounded(path, kAiSettingsFileLimit);
  if (!read) {
    if (read.error().kind == platform::error::IoErrorKind::NotFound) return std::optional<std::string>{};
    log_ai_settings_io_failure("Open", platform::error::io_error_kind_name(read.error().kind), read.error().os_code);
    return std::unexpected(AiErrorCode::configurationUnavailable);
  }
  if (!*read) return std::unexpected(AiErrorCode::invalidConfiguration);
  return std::move(*read);
}

std::expected<void, AiErrorCode> replace_ai_settings_file(const std::filesystem::path& path, std::string_view bytes) {
  if (bytes.size() > kAiSettingsFileLimit) return std::unexpected(AiErrorCode::invalidConfiguration);
  if (!path.has_parent_path()) return std::unexpected(AiErrorCode::configurationUnavailable);
  if (const std::error_code error = platform::host::create_private_directories(path.parent_path())) {
    const auto io = platform::error::IoError::from_error_code(error);
    log_ai_settings_io_failure("CreateDirectory", platform::error::io_error_kind_name(io.kind), io.os_code);
    return std::unexpected(AiErrorCode::configurationUnavailable);
  }
  auto written = platform::host::write_document_durably(path, bytes);
  if (!written) {
    // The writer folds the flush into its write step, so a failed flush is logged as "Write".
    std::string_view stage = "Persist";
    switch (written.error().step) {
      case platform::host::DocumentWriteStep::create:
        stage = "CreateTemporary";
        break;
      case platform::host::DocumentWriteStep::write:
        stage = "Write";
        break;
      case platform::host::DocumentWriteStep::replace:
        break;
    }
    const auto& cause = written.error().cause;
    log_ai_settings_io_failure(stage, platform::error::io_error_kind_name(cause.kind), cause.os_code);
    return std::unexpected(AiErrorCode::configurationUnavailable);
  }
  return {};
}

}  // namespace quillmere::core::assistant
