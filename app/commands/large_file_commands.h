#pragma once

// The commands of the large-file finder: scanning folders for files of at least
// a size ("find_large_files"), narrowing a kept result ("filter_large_files"),
// deleting listed files ("delete_files_permanently") and opening one
// ("open_large_file_entry"). "cancel_large_files" is an inline cancellation.
// Each body reads its arguments, calls its service and answers once; every
// check of the values belongs to the services.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_error.h"
#include "app/commands/storage_commands.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/filesystem/permanent_delete/records.h"
#include "core/operations/area_services.h"
#include "core/storage/deletion/selected_files_delete.h"
#include "core/storage/large_files/large_file_scan.h"
#include "core/storage/large_files/large_file_session.h"
#include "platform/host/file_manager_opener.h"

namespace quillmere::app::commands {

struct FindLargeFilesArguments {
  std::vector<std::string> roots;
  std::uint64_t minimum_bytes = 0;
  core::storage::large_files::LargeFileScanMode scan_mode = core::storage::large_files::LargeFileScanMode::complete;
  std::vector<std::string> excluded_paths;
};

struct FilterLargeFilesArguments {
  std::uint64_t scan_id = 0;
  std::uint64_t minimum_bytes = 0;
};

// The files the page selected: the paths it was shown and, from a page that
// has them, the entries' keys in the same order, which name each file even
// where two names display alike.
struct SelectedFilesArguments {
  std::uint64_t scan_id = 0;
  std::vector<std::string> selected_paths;
  std::optional<std::vector<std::string>> entry_keys;
};

struct LargeFileEntryArguments {
  std::uint64_t scan_id = 0;
  std::string selected_path;
  std::optional<std::string> entry_key;
};

inline constexpr dispatch::Command<FindLargeFilesArguments, core::storage::large_files::LargeFileScanResult>
    kFindLargeFiles{
        {"find_large_files", "large_files", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<FilterLargeFilesArguments, core::storage::large_files::LargeFileScanResult>
    kFilterLargeFiles{
        {"filter_large_files", "large_files", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<SelectedFilesArguments, core::history::PermanentDeleteResult>
    kDeleteFilesPermanently{{"delete_files_permanently", "permanent_delete", dispatch::CommandMode::PooledTask,
                             dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<LargeFileEntryArguments, void> kOpenLargeFileEntry{
    {"open_large_file_entry", "file_manager", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
// What a kept result's scan skipped and why, by scan id (the same answer as the analysis's).
inline constexpr dispatch::Command<AnalysisSkippedEntriesArguments, AnalysisSkippedEntriesAnswer>
    kGetLargeFileSkippedEntries{{"get_large_file_skipped_entries", "large_files", dispatch::CommandMode::PooledTask,
                                 dispatch::Rejection::CommandError}};

// Where the finder looks while the user has chosen no folder: the home of an ordinary user, whose
// files are theirs to delete (on the system disk most files listed are other users', which they may
// not delete), and the system disk for the superuser, or where the home is no folder the page can
// name. Empty when neither is known.
struct LargeFileDefaultLocations {
  std::vector<std::string> roots;
};

// `home` as the program resolved it, `user_id` the account it acts as; `system_disk` reads the
// system disk's mount point (empty when unknown), only where the home is not the answer.
[[nodiscard]] LargeFileDefaultLocations large_file_default_locations(std::string_view home, std::uint32_t user_id,
                                                                     const std::function<std::string()>& system_disk);

// A command of this build's own host, outside the product's table: the page asks it before its
// first scan and whenever no location is chosen.
inline constexpr dispatch::Command<dispatch::NoArguments, LargeFileDefaultLocations> kGetLargeFileDefaultLocations{
    {"get_large_file_default_locations", "large_files", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};

struct LargeFileCommandServices {
  // The kept results the commands narrow, open and delete from: the program's; where empty the
  // group's commands share one of their own.
  std::shared_ptr<core::storage::large_files::LargeFileSessions> sessions;
  // Its progress callback is replaced per call by the "large-files-progress" emitter.
  core::storage::large_files::LargeFileScanContext scan;
  core::filesystem::permanent_delete::SelectedFilesDeleteContext deletion;
  // A root typed as the presented Windows machine names it; none where empty.
  MachineFolderResolver machine_folders;
  // A folder left out of the scan, typed the same way; it need not exist yet. None where empty.
  MachineFolderResolver excluded_folders;
  // The Windows machine the program presents: the finder starts in its user's profile folder (its
  // system drive where there is none). Must outlive the registry; this host's home where null.
  const platform::windows::api::WindowsApi* presented_machine = nullptr;
  // The home of the user the program runs for, the default location of an ordinary user (its
  // account is `scan.user`'s); none where empty.
  std::string home;
};

// The deletions run on the program's `area` services and the desktop's opener programs are started
// through the program's `launcher`; both must outlive the registry.
void register_large_file_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                                  platform::host::ProcessLauncher& launcher, LargeFileCommandServices services = {});

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Enum<core::storage::large_files::LargeFileScanMode> {
  static constexpr std::string_view name = "LargeFileScanMode";
  static constexpr std::array<std::string_view, 2> names{"quick", "complete"};
};

template <>
struct Record<app::commands::FindLargeFilesArguments> {
  using T = app::commands::FindLargeFilesArguments;
  static constexpr std::string_view name = "FindLargeFilesArguments";
  static constexpr auto fields = field_list(
      field("roots", &T::roots),
      field("minimumBytes", &T::minimum_bytes),
      field("scanMode", &T::scan_mode),
      field("excludedPaths", &T::excluded_paths));
};

template <>
struct Record<app::commands::LargeFileDefaultLocations> {
  using T = app::commands::LargeFileDefaultLocations;
  static constexpr std::string_view name = "LargeFileDefaultLocations";
  static constexpr auto fields = field_list(field("roots", &T::roots));
};

template <>
struct Record<app::commands::FilterLargeFilesArguments> {
  using T = app::commands::FilterLargeFilesArguments;
  static constexpr std::string_view name = "FilterLargeFilesArguments";
  static constexpr auto fields = field_list(field("scanId", &T::scan_id), field("minimumBytes", &T::minimum_bytes));
};

// One listed file as the page receives it; the key is written from the file's
// own bytes, since two names can share a display text.
template <>
struct Record<core::storage::analysis::LargeFileEntry> {
  using T = core::storage::analysis::LargeFileEntry;
  static constexpr std::string_view name = "LargeFileEntry";
  static constexpr auto path = shown_path(&T::path, &core::storage::analysis::native_path_of);
  static constexpr auto fields = field_list(
      field("name", &T::name),
      path.text("path"),
      field("parentPath", &T::parent_path),
      field("bytes", &T::bytes),
      field("modifiedAtMs", &T::modified_at_ms),
      path.key("entryKey"),
      field("deleteRefusal", &T::delete_refusal));
};

// The visible part of a kept result; the full list stays in the session.
template <>
struct Record<core::storage::large_files::LargeFileScanResult> {
  using T = core::storage::large_files::LargeFileScanResult;
  static constexpr std::string_view name = "LargeFileScanResult";
  static constexpr auto fields = field_list(
      field("scanId", &T::scan_id),
      field("roots", &T::roots),
      field("scannedAtMs", &T::scanned_at_ms),
      field("scanMode", &T::scan_mode),
      field("minimumBytes", &T::minimum_bytes),
      field("totalBytes", &T::total_bytes),
      field("totalCount", &T::total_count),
      field("returnedCount", &T::returned_count),
      field("truncated", &T::truncated),
      field("skippedCount", &T::skipped_count),
      field("entries", &T::entries));
};

template <>
struct Record<app::commands::SelectedFilesArguments> {
  using T = app::commands::SelectedFilesArguments;
  static constexpr std::string_view name = "SelectedFilesArguments";
  static constexpr auto fields = field_list(
      field("scanId", &T::scan_id),
      field("selectedPaths", &T::selected_paths),
      field("entryKeys", &T::entry_keys));
};

template <>
struct Record<app::commands::LargeFileEntryArguments> {
  using T = app::commands::LargeFileEntryArguments;
  static constexpr std::string_view name = "LargeFileEntryArguments";
  static constexpr auto fields = field_list(
      field("scanId", &T::scan_id),
      field("selectedPath", &T::selected_path),
      field("entryKey", &T::entry_key));
};

}  // namespace quillmere::base::json
