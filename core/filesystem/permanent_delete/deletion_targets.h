#pragma once

// What may reach the deletion engine. Inspection opens an item without
// following links, refuses links and mount points, and records its physical
// identity. The two validated deletions tie the item to the scan result the
// user chose it from, immediately before deleting it: an entry of a disk
// analysis, or a file selected from the large-file or duplicate results.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/filesystem/permanent_delete/scan_result_updates.h"
#include "core/shared/protected_paths/protected_paths.h"

namespace quillmere::core::filesystem::permanent_delete {

inline constexpr std::string_view kLinkRefused = "Quillmere cannot permanently delete a link or reparse point";
inline constexpr std::string_view kMountInsideRefused =
    "Quillmere cannot permanently delete a folder that holds a mount point";

struct AnalysisEntryDeletion {
  std::filesystem::path canonical_path;
  std::string item_path;
  std::uint64_t logical_bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t file_count = 0;
};

// A file selected from a result: what the scan recorded of it.
struct PermanentDeleteCandidate {
  std::string path;
  std::uint64_t expected_bytes = 0;
  std::optional<std::uint64_t> expected_modified_at_ms;
};

struct SelectedFileDeletion {
  std::filesystem::path canonical_path;
  std::uint64_t logical_bytes = 0;
  std::uint64_t allocated_bytes = 0;  // read just before the deletion
};

// Opened through the deleter's file system.
[[nodiscard]] std::expected<PermanentDeleteTarget, PermanentDeleteError> inspect_permanent_delete_target(
    const std::filesystem::path& path, const Deleter& deleter);

// A symbolic link as the target of permanently_delete_link, opened without following it: by name
// inside an open folder (`entry.folder_text` its path, kept by the caller for the run) or by its
// absolute path. Anything but a link is refused.
[[nodiscard]] std::expected<PermanentDeleteTarget, PermanentDeleteError> inspect_permanent_delete_link(
    const EntryRef& entry, const Deleter& deleter);

// Nothing when the file is a regular file whose size and modification time
// (to the millisecond) are those the scan recorded; otherwise the refusal text.
[[nodiscard]] std::expected<void, std::string> check_file_unchanged_since_scan(
    const PermanentDeleteTarget& target, const PermanentDeleteCandidate& candidate);

// Deletes the selected file once it is checked to be still what the scan recorded and outside the
// deleter's protected locations.
[[nodiscard]] std::expected<SelectedFileDeletion, PermanentDeleteError> delete_selected_file_permanently(
    const PermanentDeleteCandidate& candidate, const Deleter& deleter);

// Validates the analysis entry (still a direct child of the analysed folder, of
// the kind the scan saw, not protected) and deletes it as a whole.
[[nodiscard]] std::expected<AnalysisEntryDeletion, PermanentDeleteError> delete_analysis_directory_child(
    const AnalysisEntryDeleteRequest& request, const Deleter& deleter);

// True for a protected system location itself: a volume root, or a folder
// that the protected-path table names (the shared temporary folders, the
// installed-programs and system-state folders). Its contents may be another
// matter; the folder itself is never a deletion target.
[[nodiscard]] bool is_protected_location_itself(const std::filesystem::path& canonical_path,
                                                const shared::protected_paths::HostProtectionContext& context);

}  // namespace quillmere::core::filesystem::permanent_delete
