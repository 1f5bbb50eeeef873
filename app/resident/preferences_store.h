#pragma once

// What the resident monitor's two preference files share: each is one member "preferences" of a
// key-value document in the configuration folder, written only by an explicit save (the store
// replaces the file atomically, owner-only), and a failed write leaves the member in memory as it
// was so the next save starts from the file's contents.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/host/app.h"
#include "desktop/plugins/store.h"

namespace quillmere::app::resident {

inline constexpr std::string_view kPreferencesMember = "preferences";

std::expected<std::shared_ptr<desktop::plugins::Store>, platform::error::PlatformError> open_preferences_store(
    const desktop::host::AppHandle& app, std::string_view name);

// Sets "preferences" to `value` and writes the file; when the write fails the previous member
// (or its absence) is put back and the store's error is answered.
std::expected<void, platform::error::PlatformError> replace_stored_preferences(desktop::plugins::Store& store,
                                                                               const nlohmann::json& value);

// The monitor's two kinds of "resident_operation_failed" warning: a refusal decided here, and a
// failure of the system or the framework with its error text. A platform error names the
// input/output failure underneath (`io_kind`, `os_code`) when it carries one.
void log_resident_invalid_state(std::string_view stage);
void log_resident_operation_failed(std::string_view stage, std::string_view error);
void log_resident_operation_failed(std::string_view stage, const platform::error::PlatformError& error);

}  // namespace quillmere::app::resident
