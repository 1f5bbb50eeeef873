#pragma once

// Playback histories of three media players: Media Player's SQLite database,
// VLC's recent-media list in its interface settings file and PotPlayer's
// default playlist. Each is listed (display texts in source order and a
// revision), summarised, paged and cleared. The settings and playlist files
// belong to the players: they are rewritten whole through a temporary file
// and an atomic replace, and only while they are still the files that were read.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

inline constexpr std::size_t kMediaHistoryEntryLimit = 50'000;
inline constexpr std::uint64_t kMediaHistoryFileLimit = 8U * 1024U * 1024U;

[[nodiscard]] std::expected<HistoryListing, PlatformError> list_media_player_database(const Path& database);
[[nodiscard]] std::expected<HistoryListing, PlatformError> list_vlc_history(
    const Path& settings_file, LocationStyle style = LocationStyle::windows);
[[nodiscard]] std::expected<HistoryListing, PlatformError> list_potplayer_history(std::span<const Path> playlists);

// Each answers true when nothing remains afterwards.
[[nodiscard]] std::expected<bool, PlatformError> clear_media_player_database(const Path& database);
[[nodiscard]] std::expected<bool, PlatformError> clear_vlc_history(const Path& settings_file,
                                                                   LocationStyle style = LocationStyle::windows);
[[nodiscard]] std::expected<bool, PlatformError> clear_potplayer_history(std::span<const Path> playlists);

// The Windows players' histories, found below the user's known folders. Each
// answers none for a kind other than the three playback histories.
[[nodiscard]] std::optional<std::expected<HistorySummary, PlatformError>> inspect_media_player_history(
    const platform::windows::api::WindowsApi& windows, ApplicationTraceKind kind);
[[nodiscard]] std::optional<std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError>>
read_media_player_history_details(const platform::windows::api::WindowsApi& windows, ApplicationTraceKind kind,
                                  std::uint64_t offset, std::uint32_t limit);
[[nodiscard]] std::optional<std::expected<bool, PlatformError>> clear_media_player_history(
    const platform::windows::api::WindowsApi& windows, ApplicationTraceKind kind);

}  // namespace quillmere::core::privacy
