#pragma once

// Turns an application's icon source (a program, an icon file, an install folder, or a packaged
// application's logo as its manifest names it) into the one file to draw and the colour to draw
// it on. Packages rarely hold the logo under its manifest name; they hold variants qualified by
// size, scale and theme, which are ranked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::application_icon {

struct ResolvedIconFile {
  std::filesystem::path icon_file;
  std::optional<std::string> background;
};

// Smaller is better, field by field.
struct IconCandidateRank {
  std::uint8_t icon_class = 7;
  std::uint64_t size = 0;  // larger is better: compared inverted
  std::size_t name_length = 0;
  std::string name;
  friend bool operator<(const IconCandidateRank& a, const IconCandidateRank& b);
};

inline constexpr std::size_t kIconSourceEntryLimit = 512;
inline constexpr std::uint64_t kAppManifestByteLimit = 1'048'576;

// The host file a source text names: a Windows path through the drive map of the machine
// `windows`, or an absolute host path as it is. None for anything else (relative texts among them).
[[nodiscard]] std::optional<std::filesystem::path> application_icon_source_file(const windows::api::WindowsApi& windows,
                                                                                std::string_view source);

[[nodiscard]] std::optional<ResolvedIconFile> resolve_application_icon_file(const std::filesystem::path& source);
[[nodiscard]] IconCandidateRank rank_application_icon_candidate(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::string> read_application_icon_background(const std::filesystem::path& icon_file);
// The background colour declared in a manifest's text, by the rules above.
[[nodiscard]] std::optional<std::string> manifest_background_color(std::string_view manifest);

}  // namespace quillmere::platform::application_icon
