#pragma once

// The bodies behind the file-manager commands: open an entry of a scan
// result with its default handler, reveal a path in its folder, open the
// application's log folder. Nothing here changes the disk. Each answers
// success or a failure text for the command error; texts go to the log only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/filesystem/permanent_delete/scan_result_updates.h"
#include "core/shared/error/core_error.h"
#include "core/shared/paths/entry_key.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/file_manager_opener.h"

namespace quillmere::core::filesystem::file_manager {

inline constexpr std::string_view kLogTarget = "quillmere_lib::commands::file_manager";

// The result view an entry comes from, as it appears in the log.
inline constexpr std::string_view kAnalysisDomain = "analysis";
inline constexpr std::string_view kLargeFilesDomain = "large_files";
inline constexpr std::string_view kDuplicateFilesDomain = "duplicate_files";

using platform::host::FileManagerOpener;

// The native path under which the disk-analysis session holds the selected
// entry; the session's own copy is what gets opened, never the text the front
// end sent.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> resolve_open_analysis_entry(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection,
    permanent_delete::AnalysisEntrySessions* sessions);

// Opens an entry already matched against its session: the path must still be
// readable, then it goes to the default handler. The open, the reveal and the log folder fail with
// OperationFailed and the failure text the log line ends in; open_failure_reason tells the kinds apart.
[[nodiscard]] std::expected<void, shared::error::CoreError> open_storage_entry(const std::filesystem::path& path,
                                                                               std::string_view domain,
                                                                               std::uint64_t scan_id,
                                                                               FileManagerOpener& opener);

// Shows the item selected in its folder; the path is handed on as received
// once it is known to exist.
[[nodiscard]] std::expected<void, shared::error::CoreError> reveal_in_file_manager_blocking(
    const std::filesystem::path& path, FileManagerOpener& opener);

// Why an open or a reveal failed, as far as the item and the desktop tell: the page says which
// (a bare "failed" leaves the user guessing whether to look for the file, its rights or a program).
enum class OpenFailureReason : std::uint8_t { itemNotFound, accessDenied, openerUnavailable, openerFailed };

// Looked up after the failure, in the order that decides what the user can do about it.
[[nodiscard]] OpenFailureReason open_failure_reason(const std::filesystem::path& path, const FileManagerOpener& opener);
// "itemNotFound", "accessDenied", "openerUnavailable", "openerFailed".
[[nodiscard]] std::string_view open_failure_reason_name(OpenFailureReason reason) noexcept;

// Opens the program's log folder (not created when missing).
[[nodiscard]] std::expected<void, shared::error::CoreError> open_application_log_directory(
    const shared::storage_paths::StoragePaths& storage, FileManagerOpener& opener);

}  // namespace quillmere::core::filesystem::file_manager
