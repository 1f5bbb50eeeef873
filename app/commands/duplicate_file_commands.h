#pragma once

// The commands of the duplicate finder: scanning locations for identical files
// and folders ("find_duplicate_files"), reading further groups of the current
// result ("get_duplicate_file_groups"), deleting chosen copies
// ("delete_duplicate_files_permanently") and opening one listed item
// ("open_duplicate_file_entry"). "cancel_duplicate_files" is an inline
// cancellation. Each body reads its arguments, calls its service and answers
// once; every check of the values belongs to the services.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/large_file_commands.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/operations/area_services.h"
#include "core/storage/duplicates/duplicate_records.h"
#include "core/storage/duplicates/duplicate_scan.h"
#include "core/storage/duplicates/duplicate_session.h"

namespace quillmere::app::commands {

struct FindDuplicateFilesArguments {
  std::vector<core::storage::duplicates::DuplicateScanLocation> locations;
  std::uint64_t minimum_bytes = 0;
  std::vector<std::string> excluded_paths;
};

struct DuplicateGroupPageArguments {
  std::uint64_t scan_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

// The copies the page chose: each candidate's path is the text it was shown
// and, from a page that has them, the entries' keys in the same order name
// each copy even where two names display alike.
struct DeleteDuplicateFilesArguments {
  std::uint64_t scan_id = 0;
  std::vector<core::filesystem::permanent_delete::PermanentDeleteCandidate> candidates;
  std::optional<std::vector<std::string>> entry_keys;
};

struct DuplicateFileEntryArguments {
  std::uint64_t scan_id = 0;
  std::string selected_path;
  std::optional<std::string> entry_key;
};

// One listed copy as the page receives it: display texts made when it is
// sent, and the key written from the item's own bytes.
struct DuplicateFileEntryAnswer {
  std::string name;
  std::string path;
  std::string parent_path;
  std::uint64_t bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::optional<std::uint64_t> modified_at_ms;
  core::storage::duplicates::DuplicateDeletePolicy delete_policy =
      core::storage::duplicates::DuplicateDeletePolicy::cleanable;
  std::string entry_key;
};

struct DuplicateFileGroupAnswer {
  std::string id;
  std::string hash;
  core::storage::duplicates::DuplicateGroupKind kind = core::storage::duplicates::DuplicateGroupKind::file;
  std::uint64_t bytes_per_file = 0;
  std::uint64_t file_count_per_entry = 1;
  std::uint64_t reclaimable_bytes = 0;
  std::vector<DuplicateFileEntryAnswer> entries;
};

// How many file groups of the whole result have a first copy with this extension (after the
// name's last dot, ASCII lower case; "" for none, or for one no kind of file has), so that the
// page counts each kind over every group, not only those it has read.
struct DuplicateGroupExtensionCount {
  std::string extension;
  std::uint64_t group_count = 0;
};

struct DuplicateFileScanAnswer {
  std::uint64_t scan_id = 0;
  std::vector<std::string> roots;
  std::vector<std::string> protected_roots;
  std::uint64_t scanned_at_ms = 0;
  std::uint64_t scanned_file_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t duplicate_file_count = 0;
  std::uint64_t total_duplicate_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t total_group_count = 0;
  std::uint64_t returned_group_count = 0;
  bool truncated = false;
  // File groups by extension, most first; folder groups are the rest of `total_group_count`.
  std::vector<DuplicateGroupExtensionCount> group_extensions;
  std::vector<DuplicateFileGroupAnswer> groups;
};

struct DuplicateFileGroupPageAnswer {
  std::uint64_t scan_id = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t total_count = 0;
  std::vector<DuplicateFileGroupAnswer> groups;
};

struct DuplicateFileGroupsAnswer {
  std::uint64_t operation_id = 0;
  std::uint64_t sequence = 0;
  std::vector<DuplicateFileGroupAnswer> groups;
  std::uint64_t found_group_count = 0;
  std::uint64_t found_file_count = 0;
  std::uint64_t found_total_bytes = 0;
  std::uint64_t found_reclaimable_bytes = 0;
  std::uint64_t elapsed_ms = 0;
};

// The texts the page receives, written straight from the kept result (the
// same text the answer records above are written as): the scan's answer with
// its first groups, a batch of the preview, and the page of groups [offset, end).
[[nodiscard]] std::string write_duplicate_scan_answer(const core::storage::duplicates::DuplicateScanResult& result);
[[nodiscard]] std::string write_duplicate_groups_event(const core::storage::duplicates::DuplicateFileGroupsEvent& event);
[[nodiscard]] std::string write_duplicate_group_page(const core::storage::duplicates::DuplicateScanResult& result,
                                                     std::uint64_t offset, std::uint64_t end);

inline constexpr dispatch::Command<FindDuplicateFilesArguments, DuplicateFileScanAnswer> kFindDuplicateFiles{
    {"find_duplicate_files", "duplicate_files", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<DuplicateGroupPageArguments, DuplicateFileGroupPageAnswer> kGetDuplicateFileGroups{
    {"get_duplicate_file_groups", "duplicate_files", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<DeleteDuplicateFilesArguments, core::history::PermanentDeleteResult>
    kDeleteDuplicateFilesPermanently{{"delete_duplicate_files_permanently", "duplicate_files",
                                      dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<DuplicateFileEntryArguments, void> kOpenDuplicateFileEntry{
    {"open_duplicate_file_entry", "file_manager", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};
// What a kept result's scan skipped and why, by scan id (the same answer as the analysis's).
inline constexpr dispatch::Command<AnalysisSkippedEntriesArguments, AnalysisSkippedEntriesAnswer>
    kGetDuplicateFileSkippedEntries{{"get_duplicate_file_skipped_entries", "duplicate_files",
                                     dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

struct DuplicateFileCommandServices {
  // The current result the commands page, open and delete from: the program's; where empty the
  // group's commands share one of their own.
  std::shared_ptr<core::storage::duplicates::DuplicateSessions> sessions;
  // Its event callbacks are replaced per call by the emitters of the two scan events.
  core::storage::duplicates::DuplicateScanContext scan;
  core::storage::duplicates::DuplicateDeleteContext deletion;
  // A location typed as the presented Windows machine names it; none where empty.
  MachineFolderResolver machine_folders;
  // A folder left out of the scan, typed the same way; it need not exist yet. None where empty.
  MachineFolderResolver excluded_folders;
};

// The folders a duplicate scan never offers as copies: the user's `home` and the user folders of
// its "user-dirs.dirs" (that of the process's configuration folder when `home` is the process's
// own, else the one in "`home`/.config"), then `more` (the presented machine's counterparts),
// each as given and where it really is.
[[nodiscard]] std::vector<std::string> duplicate_kept_folders(const std::string& home,
                                                              const std::vector<std::string>& more = {});

// The deletions run on the program's `area` services and the desktop's opener programs are started
// through the program's `launcher`; both must outlive the registry.
void register_duplicate_file_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                                      platform::host::ProcessLauncher& launcher,
                                      DuplicateFileCommandServices services = {});

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<core::filesystem::permanent_delete::PermanentDeleteCandidate> {
  using T = core::filesystem::permanent_delete::PermanentDeleteCandidate;
  static constexpr std::string_view name = "PermanentDeleteCandidate";
  static constexpr auto fields = field_list(
      field("path", &T::path),
      field("expectedBytes", &T::expected_bytes),
      field("expectedModifiedAtMs", &T::expected_modified_at_ms));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<app::commands::FindDuplicateFilesArguments> {
  using T = app::commands::FindDuplicateFilesArguments;
  static constexpr std::string_view name = "FindDuplicateFilesArguments";
  static constexpr auto fields = field_list(
      field("locations", &T::locations),
      field("minimumBytes", &T::minimum_bytes),
      field("excludedPaths", &T::excluded_paths));
};

template <>
struct Record<app::commands::DuplicateGroupPageArguments> {
  using T = app::commands::DuplicateGroupPageArguments;
  static constexpr std::string_view name = "DuplicateGroupPageArguments";
  static constexpr auto fields =
      field_list(field("scanId", &T::scan_id), field("offset", &T::offset), field("limit", &T::limit));
};

template <>
struct Record<app::commands::DeleteDuplicateFilesArguments> {
  using T = app::commands::DeleteDuplicateFilesArguments;
  static constexpr std::string_view name = "DeleteDuplicateFilesArguments";
  static constexpr auto fields =
      field_list(field("scanId", &T::scan_id), field("candidates", &T::candidates), field("entryKeys", &T::entry_keys));
};

template <>
struct Record<app::commands::DuplicateFileEntryArguments> {
  using T = app::commands::DuplicateFileEntryArguments;
  static constexpr std::string_view name = "DuplicateFileEntryArguments";
  static constexpr auto fields = field_list(field("scanId", &T::scan_id), field("selectedPath", &T::selected_path),
                                            field("entryKey", &T::entry_key));
};

template <>
struct Record<app::commands::DuplicateFileEntryAnswer> {
  using T = app::commands::DuplicateFileEntryAnswer;
  static constexpr std::string_view name = "DuplicateFileEntry";
  static constexpr auto fields = field_list(
      field("name", &T::name),
      field("path", &T::path),
      field("parentPath", &T::parent_path),
      field("bytes", &T::bytes),
      field("allocatedBytes", &T::allocated_bytes),
      field("modifiedAtMs", &T::modified_at_ms),
      field("deletePolicy", &T::delete_policy),
      field("entryKey", &T::entry_key));
};

template <>
struct Record<app::commands::DuplicateFileGroupAnswer> {
  using T = app::commands::DuplicateFileGroupAnswer;
  static constexpr std::string_view name = "DuplicateFileGroup";
  static constexpr auto fields = field_list(
      field("id", &T::id),
      field("hash", &T::hash),
      field("kind", &T::kind),
      field("bytesPerFile", &T::bytes_per_file),
      field("fileCountPerEntry", &T::file_count_per_entry),
      field("reclaimableBytes", &T::reclaimable_bytes),
      field("entries", &T::entries));
};

template <>
struct Record<app::commands::DuplicateGroupExtensionCount> {
  using T = app::commands::DuplicateGroupExtensionCount;
  static constexpr std::string_view name = "DuplicateGroupExtensionCount";
  static constexpr auto fields = field_list(field("extension", &T::extension), field("groupCount", &T::group_count));
};

template <>
struct Record<app::commands::DuplicateFileScanAnswer> {
  using T = app::commands::DuplicateFileScanAnswer;
  static constexpr std::string_view name = "DuplicateFileScanResult";
  static constexpr auto fields = field_list(
      field("scanId", &T::scan_id),
      field("roots", &T::roots),
      field("protectedRoots", &T::protected_roots),
      field("scannedAtMs", &T::scanned_at_ms),
      field("scannedFileCount", &T::scanned_file_count),
      field("skippedCount", &T::skipped_count),
      field("duplicateFileCount", &T::duplicate_file_count),
      field("totalDuplicateBytes", &T::total_duplicate_bytes),
      field("reclaimableBytes", &T::reclaimable_bytes),
      field("totalGroupCount", &T::total_group_count),
      field("returnedGroupCount", &T::returned_group_count),
      field("truncated", &T::truncated),
      field("groupExtensions", &T::group_extensions),
      field("groups", &T::groups));
};

template <>
struct Record<app::commands::DuplicateFileGroupPageAnswer> {
  using T = app::commands::DuplicateFileGroupPageAnswer;
  static constexpr std::string_view name = "DuplicateFileGroupPage";
  static constexpr auto fields = field_list(
      field("scanId", &T::scan_id),         field("offset", &T::offset), field("nextOffset", &T::next_offset),
      field("totalCount", &T::total_count), field("groups", &T::groups));
};

template <>
struct Record<app::commands::DuplicateFileGroupsAnswer> {
  using T = app::commands::DuplicateFileGroupsAnswer;
  static constexpr std::string_view name = "DuplicateFileGroupsEvent";
  static constexpr auto fields = field_list(
      field("operationId", &T::operation_id),
      field("sequence", &T::sequence),
      field("groups", &T::groups),
      field("foundGroupCount", &T::found_group_count),
      field("foundFileCount", &T::found_file_count),
      field("foundTotalBytes", &T::found_total_bytes),
      field("foundReclaimableBytes", &T::found_reclaimable_bytes),
      field("elapsedMs", &T::elapsed_ms));
};

}  // namespace quillmere::base::json
