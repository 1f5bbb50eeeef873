#include "core/filesystem/file_manager/file_manager_commands.h"

#include "base/text/utf8_text.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/file_content.h"
#include "platform/host/file_system.h"

namespace quillmere::core::filesystem::file_manager {
namespace {

namespace log = shared::log;
using shared::paths::bounded_display_path;

// A warning line that ends in the failure text as it is ("opener_open_failed error=...").
void warn_with_failure(std::string_view event, std::initializer_list<log::Field> fields, std::string_view failure) {
  base::log::write(log::Level::Warn, kLogTarget,
                   log::format_event(event, std::span<const log::Field>(fields.begin(), fields.size())) + " " +
                       std::string(failure));
}

// Whether this process may read what the path leads to: a default handler started on an item it
// cannot read only fails later, in another program, where the user cannot tell why.
std::expected<void, platform::error::IoError> readable(const std::filesystem::path& path,
                                                       const platform::host::EntryStatus& status) {
  if (status.is_directory()) {
    auto folder = platform::host::open_directory(path, platform::host::FinalLink::follow);
    if (!folder) return std::unexpected(std::move(folder.error()));
  } else if (status.is_regular_file()) {
    auto file = platform::host::open_file_for_content_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
  }
  return {};
}

shared::error::CoreError open_failure(std::string text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::move(text));
}

shared::error::CoreError log_directory_failure(std::string_view text) {
  return open_failure("application_log_directory_open_failed error=" + log::bounded_error_text(text));
}

}  // namespace

std::expected<std::string, shared::error::CoreError> resolve_open_analysis_entry(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection,
    permanent_delete::AnalysisEntrySessions* sessions) {
  if (sessions == nullptr) {
    return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed,
                                                          "no analysis result sessions were given"));
  }
  auto item = sessions->resolve(scan_id, selection);
  if (!item) return std::unexpected(std::move(item.error()));
  return std::move(item->path);
}

std::expected<void, shared::error::CoreError> open_storage_entry(const std::filesystem::path& path,
                                                                 std::string_view domain, std::uint64_t scan_id,
                                                                 FileManagerOpener& opener) {
  const std::string log_path = bounded_display_path(path);
  log::info(kLogTarget, "storage_entry_open_requested", {{"domain", domain}, {"scan_id", scan_id}, {"path", log_path}});
  std::expected<void, std::string> opened;
  if (const auto status = platform::host::status(path); !status) {
    opened = std::unexpected(permanent_delete::system_error_text(status.error()));
  } else if (auto allowed = readable(path, *status); !allowed) {
    opened = std::unexpected(permanent_delete::system_error_text(allowed.error()));
  } else {
    if (auto handed = opener.open_path(path); !handed) opened = std::unexpected(std::move(handed.error().diagnostic));
  }
  if (!opened) {
    const std::string failure = "opener_open_failed error=" + log::bounded_error_text(opened.error());
    warn_with_failure("storage_entry_open_failed", {{"domain", domain}, {"scan_id", scan_id}, {"path", log_path}},
                      failure);
    return std::unexpected(open_failure(failure));
  }
  log::info(kLogTarget, "storage_entry_open_dispatched",
            {{"domain", domain}, {"scan_id", scan_id}, {"path", log_path}});
  return {};
}

std::expected<void, shared::error::CoreError> reveal_in_file_manager_blocking(const std::filesystem::path& path,
                                                                              FileManagerOpener& opener) {
  const std::string log_path = bounded_display_path(path);
  log::info(kLogTarget, "file_manager_reveal_requested", {{"path", log_path}});
  // The file manager would show the nearest folder for a missing item and the
  // answer would claim success: the item itself must exist (a dangling link is
  // an item of its folder too).
  std::expected<void, std::string> revealed;
  if (const auto status = platform::host::symlink_status(path); !status) {
    revealed = std::unexpected(permanent_delete::system_error_text(status.error()));
  } else {
    if (auto shown = opener.reveal_item(path); !shown) revealed = std::unexpected(std::move(shown.error().diagnostic));
  }
  if (!revealed) {
    const std::string failure = "opener_reveal_failed error=" + log::bounded_error_text(revealed.error());
    warn_with_failure("file_manager_reveal_failed", {{"path", log_path}}, failure);
    return std::unexpected(open_failure(failure));
  }
  log::info(kLogTarget, "file_manager_reveal_finished", {{"path", log_path}});
  return {};
}

OpenFailureReason open_failure_reason(const std::filesystem::path& path, const FileManagerOpener& opener) {
  using platform::error::IoErrorKind;
  // A dangling link is an item of its folder: it can be shown, so it is not "not found".
  if (!platform::host::entry_exists(path)) {
    const auto status = platform::host::symlink_status(path);
    const bool denied = !status && status.error().kind == IoErrorKind::PermissionDenied;
    return denied ? OpenFailureReason::accessDenied : OpenFailureReason::itemNotFound;
  }
  if (!opener.can_open()) return OpenFailureReason::openerUnavailable;
  if (const auto status = platform::host::status(path); status) {
    if (auto allowed = readable(path, *status); !allowed && allowed.error().kind == IoErrorKind::PermissionDenied) {
      return OpenFailureReason::accessDenied;
    }
  }
  return OpenFailureReason::openerFailed;
}

std::string_view open_failure_reason_name(OpenFailureReason reason) noexcept {
  switch (reason) {
    case OpenFailureReason::itemNotFound:
      return "itemNotFound";
    case OpenFailureReason::accessDenied:
      return "accessDenied";
    case OpenFailureReason::openerUnavailable:
      return "openerUnavailable";
    case OpenFailureReason::openerFailed:
      return "openerFailed";
  }
  return "openerFailed";
}

std::expected<void, shared::error::CoreError> open_application_log_directory(
    const shared::storage_paths::StoragePaths& storage, FileManagerOpener& opener) {
  auto directory = storage.log_directory();
  if (!directory) return std::unexpected(log_directory_failure(directory.error().diagnostic));
  if (!base::text::is_valid_utf8(directory->native())) {
    return std::unexpected(
        log_directory_failure("non-unicode path: " + shared::paths::platform_strip_verbatim_prefix(*directory)));
  }
  log::info(kLogTarget, "application_log_directory_open_requested");
  if (auto opened = opener.open_path(*directory); !opened)
    return std::unexpected(log_directory_failure(opened.error().diagnostic));
  log::info(kLogTarget, "application_log_directory_open_finished");
  return {};
}

}  // namespace quillmere::core::filesystem::file_manager
