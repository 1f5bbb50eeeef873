#pragma once

// Two packaged Windows applications' histories: Paint's recent file list (in
// the registry hive private to its package, and under the current user) and
// Notepad's open tabs (one state file per tab in its package's local state
// folder). Each entry point answers none for every other kind, so that the
// caller can try its next reader.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

inline constexpr std::size_t kNotepadStateFileLimit = 10'000;
inline constexpr std::uint64_t kNotepadStateSizeLimit = 16U * 1024U * 1024U;

// The number of a "File<N>" value name (any letter case), if it is one.
[[nodiscard]] std::optional<std::uint32_t> parse_recent_file_value_name(std::string_view name) noexcept;
// Whether a file name has the tab state form "<36-character identifier>.bin".
[[nodiscard]] bool is_notepad_tab_state_name(std::string_view name) noexcept;
// The text of a tab state file, or "Unsaved tab · " and the first 8 characters of its name.
[[nodiscard]] std::string notepad_tab_entry_text(std::string_view content, std::string_view file_name);

[[nodiscard]] std::expected<HistoryListing, PlatformError> list_paint_recent_documents(
    const platform::windows::api::WindowsApi& windows);
[[nodiscard]] std::expected<HistoryListing, PlatformError> list_notepad_session_entries(const Path& local_state);

[[nodiscard]] std::optional<std::expected<HistorySummary, PlatformError>> summarize_packaged_app_history(
    const platform::windows::api::WindowsApi& windows, ApplicationTraceKind kind);
[[nodiscard]] std::optional<std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError>>
read_packaged_app_history_details(const platform::windows::api::WindowsApi& windows, ApplicationTraceKind kind,
                                  std::uint64_t offset, std::uint32_t limit);
// The files it deletes go through `deleter`.
[[nodiscard]] std::optional<std::expected<bool, PlatformError>> clear_packaged_app_history(
    const platform::windows::api::WindowsApi& windows, ApplicationTraceKind kind, const TraceDeleter& deleter);

}  // namespace quillmere::core::privacy
