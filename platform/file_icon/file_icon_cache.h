#pragma once

// Rendered icons kept as PNG files in a folder that outlives the process. An entry's name is a
// digest of everything that decides its icon, so a changed input addresses a new file and the old
// one ages out; a pass at most once a minute (across processes, through a marker file) keeps the
// folder to 512 files of at most a week's age. The cache never fails its caller: every problem is
// a miss or a skipped write.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_icon/file_icon_identity.h"
#include "platform/host/clock.h"

namespace quillmere::platform::file_icon {

inline constexpr std::size_t kFileIconCacheMaxFiles = 512;
inline constexpr std::chrono::seconds kFileIconCacheMaxAge{604'800};
inline constexpr std::chrono::seconds kFileIconCacheMaintenanceInterval{60};
inline constexpr std::string_view kFileIconCacheMarker = ".maintenance-v1";

struct FileIconCache {
  std::filesystem::path folder;
  // The program's: an entry dated ahead of its wall time, or older than the age limit, is unfit.
  host::Clock clock;
};

struct FileIconCacheLookup {
  std::string key;
  std::optional<std::string> png;
};

// None: caching is off (no folder given, or it could not be created).
[[nodiscard]] std::optional<FileIconCache> open_file_icon_cache(const std::optional<std::filesystem::path>& folder,
                                                                const host::Clock& clock);

// The clock's wall time as a file time, to compare with the times of the files a cache keeps.
[[nodiscard]] std::filesystem::file_time_type file_time_now(const host::Clock& clock);

// The cache key is computed even without a cache.
[[nodiscard]] FileIconCacheLookup lookup_file_icon_cache(const std::optional<FileIconCache>& cache,
                                                         const FileIconIdentity& identity,
                                                         std::string_view association_signature);
void store_file_icon_cache(const std::optional<FileIconCache>& cache, std::string_view key, std::string_view png);

[[nodiscard]] std::string file_icon_cache_key(const FileIconIdentity& identity, std::string_view association_signature);

// The bytes of the entry at `file` when a regular file of at most `limit` bytes stands at that very
// name: a link there is never followed and a pipe never waited on. None otherwise.
[[nodiscard]] std::optional<std::string> read_cache_entry(const std::filesystem::path& file, std::uint64_t limit);

// Writes the entry "<key>.png" of `folder` through the program's document writer (a file of its
// own beside it, renamed into place): an entry already standing there is kept, anything else at
// the name (a link, a pipe) is replaced, never written through. The key is 1 to 64 lower-case
// letters and digits, one name in the folder. The error's text when nothing was written.
[[nodiscard]] std::expected<void, std::string> store_cache_entry(const std::filesystem::path& folder,
                                                                 std::string_view key, std::string_view png);

// One icon file that stays after the per-entry rule looked at it.
struct KeptCacheEntry {
  std::filesystem::file_time_type modified;
  std::filesystem::path path;
};

// Walks the folder once and keeps what the rule keeps, in listing order; unreadable entries are
// skipped and the walk goes on.
[[nodiscard]] std::vector<KeptCacheEntry> collect_kept_cache_entries(
    std::filesystem::directory_iterator listing,
    const std::function<std::optional<KeptCacheEntry>(const std::filesystem::directory_entry&)>& rule);

}  // namespace quillmere::platform::file_icon
