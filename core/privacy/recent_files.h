#pragma once

// The desktop's list of recently used files (GTK's "recently-used.xbel" in the user's data folder):
// on Linux the counterpart of the recent documents of Windows. It is an XBEL document whose
// <bookmark> elements, children of the <xbel> root, each name one file by its address ("href").
// Read whole, bounded in size, depth and entries; cleared by writing the document anew with no
// bookmark to a temporary file that is renamed over it, so that a reader finds either the old list
// or the empty one, always a valid document.

#include <cstdint>
#include <expected>
#include <optional>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"

namespace quillmere::core::privacy {

inline constexpr std::uint64_t kRecentFilesSizeLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kRecentFilesEntryLimit = 100'000;
inline constexpr std::size_t kRecentFilesDepthLimit = 64;

// <data home>/recently-used.xbel
[[nodiscard]] Path recently_used_file(const Path& data_home);

// The files the list names, in its order (a local file as its path, any other address as written),
// and a revision of the file's bytes. A missing file lists nothing.
[[nodiscard]] std::expected<HistoryListing, PlatformError> list_recently_used(const Path& file);

// The recent document history of a Linux desktop; none when the list does not exist.
[[nodiscard]] std::optional<SystemPrivacySource> scan_recently_used_source(const Path& file);

// Writes the list anew without any bookmark; true when it lists nothing afterwards. A list that
// changed since it was read is left as it is (ItemChanged).
[[nodiscard]] std::expected<bool, PlatformError> clear_recently_used(const Path& file);

}  // namespace quillmere::core::privacy
