#pragma once

// The assistant's two small documents ("ai.json", "ai-preferences.json") are
// read bounded and replaced whole through a temporary file in the same folder,
// owner-only: "ai.json" holds the user's API key. Content never reaches the log.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/assistant/ai_error.h"
#include "core/shared/storage_paths/storage_paths.h"

namespace quillmere::core::assistant {

inline constexpr std::size_t kAiSettingsFileLimit = 8'192;

// None when the file does not exist; invalidConfiguration above the limit;
// configurationUnavailable when it cannot be opened or read (logged).
[[nodiscard]] std::expected<std::optional<std::string>, AiErrorCode> read_ai_settings_file(
    const std::filesystem::path& path);

// Creates the parent folder as needed and replaces the document atomically, mode 0600.
[[nodiscard]] std::expected<void, AiErrorCode> replace_ai_settings_file(const std::filesystem::path& path,
                                                                        std::string_view bytes);

// The data folder joined with `name`, or configurationUnavailable when the program has no folders.
[[nodiscard]] std::expected<std::filesystem::path, AiErrorCode> ai_settings_path(
    const shared::storage_paths::StoragePaths& storage, std::string_view name);

// Logs "ai_configuration_io_failed stage=<stage> kind=<kind> os_code=<code>".
void log_ai_settings_io_failure(std::string_view stage, std::string_view kind, std::optional<std::int64_t> os_code);

}  // namespace quillmere::core::assistant
