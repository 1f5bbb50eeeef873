#pragma once

// Rendered application icons (128 x 128 PNG) kept in a folder of their own, named by a digest of
// the icon file's path, size and time and the colour it was drawn on, so an unchanged icon file
// is answered from disk. Pruned to 512 images, oldest first, at most once a minute. Best effort:
// when it cannot work, the batch simply renders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/clock.h"

namespace quillmere::platform::application_icon {

inline constexpr std::size_t kApplicationIconCacheMaxFiles = 512;
inline constexpr std::size_t kApplicationIconMaxPngBytes = 2'097'152;

struct ApplicationIconCache {
  // None: unavailable; nothing is found and nothing stored.
  std::optional<std::filesystem::path> folder;
  // The program's: maintenance is due a minute after the marker's time on its wall time.
  host::Clock clock;
};

struct ApplicationIconCacheLookup {
  std::string key;
  std::optional<std::string> png;
};

[[nodiscard]] ApplicationIconCache open_application_icon_cache(const std::optional<std::filesystem::path>& folder,
                                                               const host::Clock& clock);
// None when the icon file cannot be used at all (no metadata, or a time before 1970).
[[nodiscard]] std::optional<ApplicationIconCacheLookup> lookup_application_icon_cache(
    const ApplicationIconCache& cache, const std::filesystem::path& icon_file, std::string_view background);
void store_application_icon_cache(const ApplicationIconCache& cache, std::string_view key, std::string_view png);

// 8 to 2 MiB bytes beginning with the PNG signature.
[[nodiscard]] bool is_acceptable_application_icon_png(std::string_view bytes);

}  // namespace quillmere::platform::application_icon
