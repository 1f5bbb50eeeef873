#pragma once

// The small path steps every privacy source is built from: presence tests
// that never fail, bounded reads of small files, candidate lists of program
// folders, folder listings, the display text of stored locations and the
// paging of detail rows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/bounded_display_text.h"
#include "core/privacy/privacy_sources.h"
#include "platform/error/io_error.h"
#include "platform/error/platform_error.h"
#include "platform/host/entry_metadata.h"

namespace quillmere::core::privacy {

using Path = std::filesystem::path;
using platform::error::IoError;
using platform::error::PlatformError;
using platform::error::PlatformErrorCode;

inline constexpr std::size_t kDisplayTextLimit = 2048;
inline constexpr std::uint64_t kBoundedFileLimit = 8U * 1024U * 1024U;

// The entry's own metadata (a final link is not followed).
[[nodiscard]] std::expected<platform::host::EntryMetadata, IoError> own_metadata(const Path& path);
// A junction, a symbolic link or a mount point: a reparse point whose tag names another place.
[[nodiscard]] bool is_link_like(const platform::host::EntryMetadata& metadata) noexcept;

// Its own metadata reads and shows neither a folder nor a reparse point.
[[nodiscard]] bool path_is_plain_file(const Path& path);
// Its own metadata reads and shows no reparse point, or reading it is refused.
[[nodiscard]] bool path_is_present_and_not_reparse_point(const Path& path);
// Links followed: something is there.
[[nodiscard]] bool path_exists(const Path& path);
// Links followed: a folder is there.
[[nodiscard]] bool is_existing_directory(const Path& path);
// Links followed: something that is not a folder is there.
[[nodiscard]] bool is_existing_file(const Path& path);

// The path unless its own metadata shows a folder or a link-like entry, or
// cannot be read for any reason but a refusal.
[[nodiscard]] std::optional<Path> existing_file_candidate(const Path& path);
// The bytes of a file of at most 8 MiB that is neither a folder nor link-like; none otherwise.
[[nodiscard]] std::optional<std::string> read_bounded_file(const Path& path);

// The first candidate that is an existing folder, else the first candidate.
[[nodiscard]] Path choose_browser_directory(std::span<const Path> candidates);

// The program folders an executable may be installed below, in lookup order.
struct ProgramFolders {
  std::vector<Path> roots;
};
// Every program folder joined with every relative path, nothing tested.
[[nodiscard]] std::vector<Path> program_files_candidates(const ProgramFolders& folders,
                                                         std::span<const std::string_view> relative_paths);
// The local candidate when it is a file, else the first program folder joined with `relative` that is one.
[[nodiscard]] std::optional<Path> find_program_executable(const std::optional<Path>& local_candidate,
                                                          std::string_view relative, const ProgramFolders& folders);
[[nodiscard]] std::optional<Path> find_first_program_file(std::span<const Path> local_candidates,
                                                          std::span<const std::string_view> relative_paths,
                                                          const ProgramFolders& folders);

// The candidates for which `keep` holds, in order.
template <typename Keep>
[[nodiscard]] std::vector<Path> keep_candidates(std::span<const Path> candidates, Keep&& keep) {
  std::vector<Path> kept;
  for (const auto& candidate : candidates) {
    if (keep(candidate)) kept.push_back(candidate);
  }
  return kept;
}

// Joins each relative text to the base ("a/b" joins as two components).
[[nodiscard]] Path join_relative(const Path& base, std::string_view relative);
[[nodiscard]] std::vector<Path> join_each(const Path& base, std::span<const std::string_view> names);

// A folder's entries as full paths in listing order; the label names the step in the error.
enum class ListingStage : std::uint8_t { open, entry };
struct ListingFailure {
  ListingStage stage = ListingStage::open;
  IoError error;
};
[[nodiscard]] std::expected<std::vector<Path>, ListingFailure> list_directory_entry_paths(const Path& folder);
// Every entry of the folder joined with `name`, nothing tested; empty when the folder cannot be listed.
[[nodiscard]] std::vector<Path> child_paths_with_name(const Path& folder, std::string_view name);

// A file name as text, ill-formed UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string file_name_text(const Path& path);
// Whether the file name is valid UTF-8 (and present).
[[nodiscard]] std::optional<std::string> utf8_file_name(const Path& path);

// Texts from other programs are shown as one bounded line (base/json/bounded_display_text.h).
using base::json::bounded_display_text;
// Unicode white space removed at both ends.
[[nodiscard]] std::string_view trim_text(std::string_view text);
[[nodiscard]] bool is_blank(std::string_view text);
// Equal when ASCII letters are compared without regard to case.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// How a stored file location is shown: as a Windows path, or as a path of this host.
enum class LocationStyle : std::uint8_t { windows, posix };
// The display text of a stored URI, URL or path; never fails.
[[nodiscard]] std::string display_path_from_file_uri(std::string_view text,
                                                     LocationStyle style = LocationStyle::windows);

// Skips `offset` items and makes at most `limit` rows of the rest.
[[nodiscard]] std::vector<PlatformPrivacyDetailRow> page_history_detail_rows(std::span<const std::string> items,
                                                                             std::uint64_t offset, std::uint32_t limit);

// Lower-case hexadecimal of a 32-byte digest.
[[nodiscard]] std::string hex_digest(std::span<const std::uint8_t> digest);

[[nodiscard]] PlatformError fixed_error(
    PlatformErrorCode code, std::string_view text,
    platform::error::MutationState state = platform::error::MutationState::NotAttempted);

}  // namespace quillmere::core::privacy
