#pragma once

// The commands of disk analysis and what the user does with its result:
// analysing a folder ("analyze_path"), listing the disks ("list_disks",
// "get_system_disk"), filtering picked folders ("filter_directory_paths"),
// deleting an analysed entry ("delete_analysis_entry_permanently"), and opening
// or revealing items in the file manager ("open_analysis_entry",
// "reveal_in_file_manager"). Each body reads its arguments, calls its service
// and answers once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_error.h"
#include "app/commands/machine_folders.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/operations/area_services.h"
#include "core/storage/analysis/service.h"
#include "core/storage/deletion/analysis_entry_delete.h"
#include "core/storage/duplicates/duplicate_session.h"
#include "core/storage/large_files/large_file_session.h"
#include "platform/host/file_manager_opener.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::app::commands {

using dispatch::Command;
using dispatch::CommandMode;
using dispatch::NoArguments;
using dispatch::Rejection;

struct AnalyzePathArguments {
  std::optional<std::string> path;
  std::optional<std::string> path_key;
  bool refresh = false;
  std::vector<std::string> excluded_paths;
};

// An analysis answers its kept result as it stands: the record's declaration
// writes each path as its display text and its key.
[[nodiscard]] inline const core::storage::analysis::StorageAnalysisResult& analysis_answer(
    const core::storage::analysis::StorageAnalysisResult& result) {
  return result;
}

struct AnalysisSkippedEntriesArguments {
  std::uint64_t scan_id = 0;
};

// One entry the analysis left unmeasured: its display text, its key, and why
// ("protected", "unreadable", "link", "mountPoint", "noTimestamp"; the duplicate scan also
// "hiddenFolder", "skippedName" and "repository").
struct AnalysisSkippedEntryAnswer {
  std::string path;
  std::string entry_key;
  std::string reason;
};

// The first skipped entries of a session; `totalCount` is the result's exact
// skipped count, which may exceed what was kept.
struct AnalysisSkippedEntriesAnswer {
  std::uint64_t scan_id = 0;
  std::uint64_t total_count = 0;
  std::vector<AnalysisSkippedEntryAnswer> entries;
};

struct FilterDirectoryPathsArguments {
  std::vector<std::string> paths;
};

// An entry of an analysis the page names: the path text it was shown and the
// key it was given (optional for pages that predate it).
struct AnalysisEntryArguments {
  std::uint64_t scan_id = 0;
  std::string selected_path;
  std::optional<std::string> entry_key;
};

// The result a revealed entry belongs to; an analysis when the page does not say. `monitoring`
// is a program file of the applications the resident monitor last listed.
enum class RevealSource : std::uint8_t { analysis, largeFiles, duplicateFiles, monitoring };

// The program files of the applications in the resident monitor's latest reading, managed while
// the monitor runs: a reveal from its panel names one of these, never a path of its own.
struct MonitoredProgramFiles {
  std::function<std::vector<std::string>()> list;
};

// An entry of a result the page shows: the text it was shown, the key it was given and the
// result's scan id. Like opening and deleting, revealing takes the session's own path, never the text.
struct RevealArguments {
  std::string path;
  std::optional<std::string> entry_key;
  std::uint64_t scan_id = 0;
  std::optional<RevealSource> source;
};

inline constexpr Command<AnalyzePathArguments, core::storage::analysis::StorageAnalysisResult> kAnalyzePath{
    {"analyze_path", "analysis", CommandMode::PooledTask, Rejection::CommandError}};
inline constexpr Command<AnalysisSkippedEntriesArguments, AnalysisSkippedEntriesAnswer> kGetAnalysisSkippedEntries{
    {"get_analysis_skipped_entries", "analysis", CommandMode::PooledTask, Rejection::CommandError}};
inline constexpr Command<NoArguments, std::vector<core::storage::analysis::DiskInfo>> kListDisks{
    {"list_disks", "disk", CommandMode::PooledTask, Rejection::CommandError}};
inline constexpr Command<NoArguments, core::storage::analysis::DiskInfo> kGetSystemDisk{
    {"get_system_disk", "disk", CommandMode::PooledTask, Rejection::CommandError}};
inline constexpr Command<FilterDirectoryPathsArguments, core::storage::analysis::DirectoryFilterResult>
    kFilterDirectoryPaths{
        {"filter_directory_paths", "folder_selection", CommandMode::PooledTask, Rejection::CommandError}};
inline constexpr Command<AnalysisEntryArguments, core::storage::analysis::AnalysisEntryDeleteResult>
    kDeleteAnalysisEntryPermanently{
        {"delete_analysis_entry_permanently", "permanent_delete", CommandMode::PooledTask, Rejection::CommandError}};
inline constexpr Command<AnalysisEntryArguments, void> kOpenAnalysisEntry{
    {"open_analysis_entry", "file_manager", CommandMode::PooledTask, Rejection::CommandError}};
inline constexpr Command<RevealArguments, void> kRevealInFileManager{
    {"reveal_in_file_manager", "file_manager", CommandMode::PooledTask, Rejection::CommandError}};

// What the bodies work with; the program hands its own.
struct StorageCommandServices {
  // The finished analyses the analysis fills and the later commands check entries against: the
  // program's; where it is empty the group's commands share one of their own.
  std::shared_ptr<core::storage::analysis::AnalysisResultSessionStore> sessions;
  // Its progress callback is replaced per call by the "analysis-progress" emitter; its sessions
  // are `sessions` where null.
  core::storage::analysis::AnalysisServiceContext analysis;
  core::filesystem::permanent_delete::AnalysisEntryDeleteContext deletion;
  // The large-file results an entry is revealed from: the program's; none where empty.
  std::shared_ptr<core::storage::large_files::LargeFileSessions> large_file_sessions;
  // The duplicate result an entry is revealed from: the program's; none where empty.
  std::shared_ptr<core::storage::duplicates::DuplicateSessions> duplicate_sessions;
  // A folder typed as the presented Windows machine names it; none where empty.
  MachineFolderResolver machine_folders;
  // A folder left out of the scan, typed the same way; it need not exist yet. None where empty.
  MachineFolderResolver excluded_folders;
  // The Windows machine the program presents, whose drives the disk listing shows; this host's
  // disks where null. Must outlive the registry.
  const platform::windows::api::WindowsApi* presented_machine = nullptr;
};

// The answer listing what a scan skipped: each kept entry's display text, key and reason.
[[nodiscard]] AnalysisSkippedEntriesAnswer skipped_entries_answer(
    std::uint64_t scan_id, std::uint64_t total_count, const std::vector<core::filesystem::SkippedEntry>& skipped);

// The services with `sessions` filled in (a store of the group's own where empty) and handed to the
// analysis and the deletion where they have none.
[[nodiscard]] StorageCommandServices with_analysis_sessions(StorageCommandServices services);

// "analyze_path": the folder by "path" (text the user typed) or by "pathKey"
// (the key a result gave it; a "path" sent beside it must be its display text).
// "get_analysis_skipped_entries": what a kept analysis left unmeasured, by scan id.
void register_analysis_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                                const StorageCommandServices& services);
// "list_disks", "get_system_disk": the drives of `presented_machine` where one is given (it must
// outlive the registry), else this host's disks.
void register_disk_commands(dispatch::CommandRegistry& registry,
                            const platform::windows::api::WindowsApi* presented_machine = nullptr);
// "filter_directory_paths"; `clock` is the program's, which its log line is timed by.
void register_folder_selection_commands(dispatch::CommandRegistry& registry, const platform::host::Clock& clock);
// "delete_analysis_entry_permanently".
void register_permanent_delete_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                                        const StorageCommandServices& services = {});
// "open_analysis_entry", "reveal_in_file_manager", which start the desktop's opener programs
// through the program's `launcher` (it must outlive the registry).
void register_file_manager_commands(dispatch::CommandRegistry& registry, platform::host::ProcessLauncher& launcher,
                                    const StorageCommandServices& services = {});

// All of the above; the deletions run on the program's `area` services and the openers are started
// through its `launcher`, both of which must outlive the registry.
void register_storage_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                               platform::host::ProcessLauncher& launcher, const StorageCommandServices& services = {});

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::AnalyzePathArguments> {
  using T = app::commands::AnalyzePathArguments;
  static constexpr std::string_view name = "AnalyzePathArguments";
  static constexpr auto fields = field_list(
      field("path", &T::path),
      field("pathKey", &T::path_key),
      field("refresh", &T::refresh),
      field("excludedPaths", &T::excluded_paths));
};

// One entry of an analysis as the page receives it: display texts, and the key
// written from the entry's own bytes that names it when the page acts on it.
template <>
struct Record<core::storage::analysis::StorageAnalysisEntry> {
  using T = core::storage::analysis::StorageAnalysisEntry;
  static constexpr std::string_view name = "AnalysisEntry";
  static constexpr auto path = shown_path(&T::path, &core::storage::analysis::native_path_of);
  static constexpr auto fields = field_list(
      field("name", &T::name),
      path.text("path"),
      field("bytes", &T::bytes),
      field("fileCount", &T::file_count),
      field("isDirectory", &T::is_directory),
      field("modifiedAtMs", &T::modified_at_ms),
      field("contentFingerprint", &T::content_fingerprint),
      path.key("entryKey"));
};

template <>
struct Record<core::storage::analysis::StorageAnalysisResult> {
  using T = core::storage::analysis::StorageAnalysisResult;
  static constexpr std::string_view name = "AnalysisResult";
  static constexpr auto root = shown_path(&T::root, &core::storage::analysis::native_root_of);
  // The record's own fields first, in their order; the counts and the root's key follow them.
  // The page opens the root's folders (and their parents) by key, never by display text.
  static constexpr auto fields = field_list(
      field("scanId", &T::scan_id),
      root.text("root"),
      field("scannedAtMs", &T::scanned_at_ms),
      field("totalBytes", &T::total_bytes),
      field("skippedCount", &T::skipped_count),
      field("entries", &T::entries),
      field("childCount", &T::child_count),
      field("fileCount", &T::file_count),
      root.key("rootKey"));
};

template <>
struct Record<app::commands::AnalysisSkippedEntriesArguments> {
  using T = app::commands::AnalysisSkippedEntriesArguments;
  static constexpr std::string_view name = "AnalysisSkippedEntriesArguments";
  static constexpr auto fields = field_list(field("scanId", &T::scan_id));
};

template <>
struct Record<app::commands::AnalysisSkippedEntryAnswer> {
  using T = app::commands::AnalysisSkippedEntryAnswer;
  static constexpr std::string_view name = "AnalysisSkippedEntry";
  static constexpr auto fields = field_list(
      field("path", &T::path),
      field("entryKey", &T::entry_key),
      field("reason", &T::reason));
};

template <>
struct Record<app::commands::AnalysisSkippedEntriesAnswer> {
  using T = app::commands::AnalysisSkippedEntriesAnswer;
  static constexpr std::string_view name = "AnalysisSkippedEntries";
  static constexpr auto fields = field_list(
      field("scanId", &T::scan_id),
      field("totalCount", &T::total_count),
      field("entries", &T::entries));
};

template <>
struct Record<app::commands::FilterDirectoryPathsArguments> {
  using T = app::commands::FilterDirectoryPathsArguments;
  static constexpr std::string_view name = "FilterDirectoryPathsArguments";
  static constexpr auto fields = field_list(field("paths", &T::paths));
};

// Read in this order, so the first refusal is the one a page has always been given.
template <>
struct Record<app::commands::AnalysisEntryArguments> {
  using T = app::commands::AnalysisEntryArguments;
  static constexpr std::string_view name = "AnalysisEntryArguments";
  static constexpr auto fields = field_list(
      field("scanId", &T::scan_id),
      field("selectedPath", &T::selected_path),
      field("entryKey", &T::entry_key));
};

template <>
struct Enum<app::commands::RevealSource> {
  static constexpr std::string_view name = "RevealSource";
  static constexpr std::array<std::string_view, 4> names{"analysis", "largeFiles", "duplicateFiles", "monitoring"};
};

template <>
struct Record<app::commands::RevealArguments> {
  using T = app::commands::RevealArguments;
  static constexpr std::string_view name = "RevealArguments";
  static constexpr auto fields = field_list(
      field("path", &T::path),
      field("entryKey", &T::entry_key),
      field("scanId", &T::scan_id),
      field("source", &T::source));
};

}  // namespace quillmere::base::json
