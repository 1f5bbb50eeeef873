#pragma once

// The state of a privacy source as digests (so that a change between the
// review and the clear is seen), the removal of file-backed traces, and the
// plain listing of a source's files for its details page.
//
// Every path is read as itself: a link, a mount or a cloud placeholder is
// never followed, hashed, listed or descended into, and one among the traces
// stops the work before anything is removed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/browser_database.h"
#include "core/privacy/privacy_sources.h"
#include "core/shared/error/core_error.h"
#include "platform/error/io_error.h"
#include "platform/error/platform_error.h"

namespace quillmere::core::filesystem::permanent_delete {
class DeletionJournal;
}  // namespace quillmere::core::filesystem::permanent_delete

namespace quillmere::core::privacy {

inline constexpr std::size_t kTraceRecordLimit = 50'000;
inline constexpr std::size_t kDetailListLimit = 100'201;

// "<label>: <system text>"; PermissionDenied when access was refused.
[[nodiscard]] CoreError privacy_io_error(std::string_view label, const platform::error::IoError& error);

// A database file with its "-wal" and "-shm" files: their sizes, times and
// first and last 4 KiB. A folder or a link is refused.
[[nodiscard]] std::expected<std::string, CoreError> privacy_file_fingerprint(const std::filesystem::path& database);

// The identity of a database a running browser holds while it is counted: its
// path, size and last-write time, the content being the browser's to change.
// A folder or a link is refused ("privacy deferred database identity is
// unsafe"), unreadable metadata named by its kind.
[[nodiscard]] std::expected<std::string, CoreError> deferred_database_identity(const std::filesystem::path& database);

struct PrivacyDirectoryFingerprint {
  std::string fingerprint;
  // Files named as roots and every entry below a folder root.
  std::uint64_t item_count = 0;
  std::uint64_t total_bytes = 0;
};

// The names, sizes, kinds and times of the roots and of everything below
// folder roots, at any depth: whatever the removal would delete is covered.
[[nodiscard]] std::expected<PrivacyDirectoryFingerprint, CoreError> privacy_directory_fingerprint(
    const std::vector<std::filesystem::path>& roots, const CancellationProbe& cancelled);

// The shortcut files ("*.lnk") directly inside the recent-items folders, and nothing else there:
// the jump-list folders and other programs' files beside them belong to other sources (or to
// none), so clearing them does not make the recent items look changed. A link or placeholder
// under a shortcut name is refused, as the clear would refuse it.
[[nodiscard]] std::expected<PrivacyDirectoryFingerprint, CoreError> privacy_recent_items_fingerprint(
    const std::vector<std::filesystem::path>& folders, const CancellationProbe& cancelled);

// Binds a digest to a platform revision; no revision and an empty one differ.
[[nodiscard]] std::string privacy_trace_identity(std::string_view primary,
                                                 const std::optional<std::string>& native_revision);

// Why a removal failed and how many files were gone for certain before it did.
struct TraceRemovalError {
  CoreError error;
  std::uint64_t confirmed_affected_count = 0;
};

// One entry, a file or a folder as one whole tree, through the deletion engine (moved into its
// staging folder, checked, deleted there), noted in the deleter's journal. A link in the
// entry's own place is refused.
[[nodiscard]] std::expected<void, TraceRemovalError> remove_trace_entry(const std::filesystem::path& entry,
                                                                        bool directory, const TraceDeleter& deleter);

// One file of a trace through the deletion engine, as `remove_trace_entry` removes it; a failure
// is "<what>: <why>" and may have changed the source.
[[nodiscard]] std::expected<void, platform::error::PlatformError> remove_trace_file(const std::filesystem::path& file,
                                                                                    std::string_view what,
                                                                                    const TraceDeleter& deleter);

// Counts the files of every root, then removes: a file root is deleted, a
// folder root is emptied but kept. Verified afterwards. The number of files
// counted before the first deletion.
// Every deletion goes through the program's deletion engine, noted in the deleter's journal.
[[nodiscard]] std::expected<std::uint64_t, TraceRemovalError> remove_privacy_trace_entries(
    const std::vector<std::filesystem::path>& roots, const TraceDeleter& deleter);

// Empties the recent-items folders of their shortcut files ("*.lnk"), leaving
// every other entry; a folder, link or placeholder under a shortcut name stops
// the walk. Each folder is listed again afterwards and must hold no shortcut.
// Each shortcut goes through the deletion engine, noted in the deleter's journal.
// The number of shortcuts deleted.
[[nodiscard]] std::expected<std::uint64_t, TraceRemovalError> remove_recent_item_shortcuts(
    const std::vector<std::filesystem::path>& folders, const TraceDeleter& deleter);

// One row per file root and per entry directly inside a folder root, sorted by
// label bytes, then the page.
[[nodiscard]] std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_privacy_root_entries(
    const std::vector<std::filesystem::path>& roots, std::uint64_t offset, std::uint32_t limit);

// The details of a system source kept in files: shortcut files for the recent
// items, jump-list files for the jump lists, one row per line for shell
// histories, and the plain root listing for every other kind.
[[nodiscard]] std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_privacy_system_source_details(
    SystemPrivacySourceKind kind, const std::vector<std::filesystem::path>& roots, std::uint64_t offset,
    std::uint32_t limit);

// The program a history file belongs to, by its exact file name; "Terminal"
// for any other.
[[nodiscard]] std::string_view history_prefix(const std::filesystem::path& file);

// A label as pages show it: invalid UTF-8 replaced, trimmed, control
// characters blanked, at most 2,048 characters.
[[nodiscard]] std::string privacy_detail_label(std::string_view text);

}  // namespace quillmere::core::privacy
