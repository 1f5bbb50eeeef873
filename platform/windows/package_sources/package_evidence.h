#pragma once

// Readers of the evidence package managers leave on disk: bounded file reads,
// JSON documents, the key-value lines of Steam's files, Steam's library list,
// the dependencies of Chocolatey package descriptions and the marker digest
// the uninstaller later recomputes. No reader fails or logs: a missing,
// oversized or malformed file is an absent answer or a cleared flag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::package_sources {

inline constexpr std::uint64_t kPackageSourceFileLimit = 2 * 1024 * 1024;
inline constexpr std::uint64_t kPackageMarkerFileLimit = 1024 * 1024;
inline constexpr std::size_t kPackageSourceEntryLimit = 10'000;
// Fed first to every marker digest; the uninstaller compares digests made with it.
inline constexpr std::string_view kPackageMarkerDigestLabel = "quillmere-windows-package-marker-v1";

// The whole file a Windows path of the machine names, when it holds at most `limit` bytes.
[[nodiscard]] std::optional<std::string> read_package_source_text_file(const api::WindowsApi& windows,
                                                                       std::string_view path, std::uint64_t limit);
// One JSON document (UTF-8, at most 128 levels, only JSON white space around it).
[[nodiscard]] std::optional<nlohmann::json> read_package_source_json_file(const api::WindowsApi& windows,
                                                                          std::string_view path);

// The value of `key` (ASCII case ignored) on a line of Valve's key-value text.
[[nodiscard]] std::optional<std::string> read_vdf_line_value(std::string_view line, std::string_view key);
[[nodiscard]] std::optional<std::string> find_vdf_value(std::string_view text, std::string_view key);

struct SteamLibraryFolders {
  std::vector<std::string> paths;
  bool complete = true;
};
// The install folder and the libraries listed in steamapps\libraryfolders.vdf.
[[nodiscard]] SteamLibraryFolders parse_steam_library_folders(const api::WindowsApi& windows,
                                                              std::string_view steam_root);

// Lower-cased ids of the dependency elements, in document order.
[[nodiscard]] std::vector<std::string> parse_chocolatey_nuspec(std::string_view text);

// Package names and Chocolatey ids: 1 to 128 bytes of ASCII letters, digits, ".", "-", "_".
[[nodiscard]] bool is_package_name_text(std::string_view text) noexcept;

// The BLAKE3 digest (64 hex digits) of the label, then of each file its name,
// length (8 bytes, little-endian) and content; nothing when any file fails.
[[nodiscard]] std::optional<std::string> digest_package_marker_file(const api::WindowsApi& windows,
                                                                    const std::vector<std::string>& paths);

// Lines split at LF, one CR before the LF removed, no empty line after a final LF.
[[nodiscard]] std::vector<std::string_view> split_package_source_lines(std::string_view text);

}  // namespace quillmere::platform::windows::package_sources
