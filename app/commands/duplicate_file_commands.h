#pragma once

// The commands of the duplicate finder: scanning locations for identical files
// and folders ("find_duplicate_files"), reading further groups of the current
// result ("get_duplicate_file_groups"), deleting chosen copies
// ("delete_duplicate_files_permanently") and opening one listed item
// ("open_duplicate_file_entry"). "cancel_duplicate_files" is an inline
// cancellation. Each body reads its arguments, calls its service and answers
// once; every check of the values belongs to the services.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/large_file_commands.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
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

struct DeleteDuplicateFilesArguments {
  std::uint64_t scan_id = 0;
  std::vector<core::filesystem::permanent_delete::PermanentDeleteCandidate> candidates;
};

struct DuplicateFileEntryArguments {
  std::uint64_t scan_id = 0;
  std::string selected_path;
};

inline constexpr dispatch::Command<FindDuplicateFilesArguments, core::storage::duplicates::DuplicateFileScanResult>
    kFindDuplicateFiles{{"find_duplicate_files", "duplicate_files", dispatch::CommandMode::PooledTask,
                         dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<DuplicateGroupPageArguments, core::storage::duplicates::DuplicateFileGroupPage>
    kGetDuplicateFileGroups{{"get_duplicate_file_groups", "duplicate_files", dispatch::CommandMode::PooledTask,
                             dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<DeleteDuplicateFilesArguments, FilesDeleteAnswer> kDeleteDuplicateFilesPermanently{
    {"delete_duplicate_files_permanently", "duplicate_files", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<DuplicateFileEntryArguments, void> kOpenDuplicateFileEntry{
    {"open_duplicate_file_entry", "file_manager", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};

struct DuplicateFileCommandServices {
  // Its event callbacks are replaced per call by the emitters of the two scan events.
  core::storage::duplicates::DuplicateScanContext scan;
  core::storage::duplicates::DuplicateDeleteContext deletion;
  // Starts the desktop's opener programs; the host's when null. Must outlive the registry.
  platform::linux::file_manager::ProcessLauncher* launcher = nullptr;
};

void register_duplicate_file_commands(dispatch::CommandRegistry& registry, DuplicateFileCommandServices services = {});

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<core::filesystem::permanent_delete::PermanentDeleteCandidate> {
  using T = core::filesystem::permanent_delete::PermanentDeleteCandidate;
  static constexpr std::string_view name = "PermanentDeleteCandidate";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),
      field("expectedBytes", &T::expected_bytes),
      field("expectedModifiedAtMs", &T::expected_modified_at_ms),
  };
};

template <>
struct Record<app::commands::FindDuplicateFilesArguments> {
  using T = app::commands::FindDuplicateFilesArguments;
  static constexpr std::string_view name = "FindDuplicateFilesArguments";
  static constexpr auto fields = std::tuple{
      field("locations", &T::locations),
      field("minimumBytes", &T::minimum_bytes),
      field("excludedPaths", &T::excluded_paths),
  };
};

template <>
struct Record<app::commands::DuplicateGroupPageArguments> {
  using T = app::commands::DuplicateGroupPageArguments;
  static constexpr std::string_view name = "DuplicateGroupPageArguments";
  static constexpr auto fields =
      std::tuple{field("scanId", &T::scan_id), field("offset", &T::offset), field("limit", &T::limit)};
};

template <>
struct Record<app::commands::DeleteDuplicateFilesArguments> {
  using T = app::commands::DeleteDuplicateFilesArguments;
  static constexpr std::string_view name = "DeleteDuplicateFilesArguments";
  static constexpr auto fields = std::tuple{field("scanId", &T::scan_id), field("candidates", &T::candidates)};
};

template <>
struct Record<app::commands::DuplicateFileEntryArguments> {
  using T = app::commands::DuplicateFileEntryArguments;
  static constexpr std::string_view name = "DuplicateFileEntryArguments";
  static constexpr auto fields = std::tuple{field("scanId", &T::scan_id), field("selectedPath", &T::selected_path)};
};

}  // namespace quillmere::base::json
