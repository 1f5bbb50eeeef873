#pragma once

// The system sources that are neither registry histories nor browsers: the
// clipboard and its history, the application jump lists and the terminal and
// command histories; and the clear of every system source kind.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

// How long a scan or a clear waits for the clipboard history to answer: the
// history answers asynchronously, and a request that never completes must not
// hold the privacy operations that wait behind it.
inline constexpr std::chrono::milliseconds kClipboardHistoryWaitLimit{5000};
inline constexpr std::uint64_t kShellHistoryLineLimit = 100'000;

// "clipboard:" and the clipboard's sequence number.
[[nodiscard]] std::string clipboard_revision(const platform::windows::api::WindowsApi& windows);
[[nodiscard]] SystemPrivacySource scan_current_clipboard_source(const platform::windows::api::WindowsApi& windows);
[[nodiscard]] SystemPrivacySource scan_clipboard_history_source(
    const platform::windows::api::WindowsApi& windows,
    std::chrono::milliseconds wait_limit = kClipboardHistoryWaitLimit);
// None when neither jump-list folder below the roaming folder exists.
[[nodiscard]] std::optional<SystemPrivacySource> scan_jump_list_source(const std::optional<Path>& roaming);

// The two PowerShell histories below the roaming folder, then the six dot-files of the profile folder.
[[nodiscard]] std::vector<Path> windows_shell_history_candidates(const Path& roaming,
                                                                 const std::optional<Path>& profile);
// The six dot-files of the home folder, zsh's history there and in its own folder ($ZDOTDIR), the file
// the shell was told to keep its history in ($HISTFILE), then PowerShell's history in the user's data folder.
[[nodiscard]] std::vector<Path> linux_shell_history_candidates(const Path& home, const Path& data_home,
                                                               const std::vector<Path>& named_history_files = {});
// None when no candidate is a plain file.
[[nodiscard]] std::optional<SystemPrivacySource> scan_shell_history_source(std::span<const Path> candidates);
// Whether a history line only holds the time bash wrote for the command after it ("#<seconds>").
[[nodiscard]] bool is_history_time_line(std::string_view line) noexcept;
// zsh keeps a command of several lines as lines that all end in a backslash but the last. Its
// history is known by the file's name (".zsh_history", ".zhistory", ".histfile") or by a first line
// in its extended form (": <start>:<elapsed>;<command>").
[[nodiscard]] bool is_zsh_history_name(const Path& file);
[[nodiscard]] bool is_zsh_extended_line(std::string_view line) noexcept;
// Commands of one history file (pieces between line feeds, without bash's time lines, a zsh
// command of several lines once), at most 100,000; 0 when it cannot be read.
[[nodiscard]] std::uint64_t count_history_lines(const Path& file);

// True when the source holds no trace afterwards.
[[nodiscard]] std::expected<bool, PlatformError> clear_windows_system_privacy_source(
    const platform::windows::api::WindowsApi& windows, SystemPrivacySourceKind kind,
    std::chrono::milliseconds wait_limit = kClipboardHistoryWaitLimit);

}  // namespace quillmere::core::privacy
