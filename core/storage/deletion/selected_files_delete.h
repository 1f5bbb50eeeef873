#pragma once

// Permanent deletion of files the user selected from a large-file result, as
// steps of the operation runner: each file re-checked against what the scan
// saw and deleted on its own, failures collected without stopping, the
// analysis index cache kept in step, and the batch written to the history.
//
// The owner of the result session checks the selection against it first and
// hands over one candidate per selected path; it corrects its session in the
// callback.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/scan_result_updates.h"
#include "core/history/operation_record.h"
#include "core/history/permanent_delete_result.h"
#include "core/history/record_builders.h"
#include "core/shared/error/core_error.h"
#include "platform/host/entry_owner.h"

namespace quillmere::core::operations {
class AreaServices;
}

namespace quillmere::core::filesystem::permanent_delete {

struct SelectedFilesBatch {
  std::uint64_t scan_id = 0;
  std::vector<PermanentDeleteCandidate> candidates;  // in selection order
  // The allocated sizes the result showed for the selection: the history's
  // expected bytes, and the log's.
  std::uint64_t selected_allocated_bytes = 0;
  // The history category the batch is recorded under.
  history::FileCleanupKind kind = history::FileCleanupKind::large_files;
  // Removes the deleted paths from the result session; its error ends the batch as failed.
  std::function<std::expected<void, shared::error::CoreError>(const std::vector<std::string>& removed_paths)>
      update_session;
};

// What the deletion keeps in step beyond the program's services (the operation, the history and
// the clock come from `AreaServices`).
struct SelectedFilesDeleteContext {
  // The cached scan sizes to keep in step; none when null.
  DeletedPathsCache* cache = nullptr;
  // Whom the deletion is done for; the account this process acts as when absent. A file its
  // folder does not let this user remove is refused with the reason, not tried.
  std::optional<platform::host::ActingUser> user;
};

[[nodiscard]] std::expected<history::PermanentDeleteResult, shared::error::CoreError> delete_selected_files(
    const SelectedFilesBatch& batch, const SelectedFilesDeleteContext& context, const operations::AreaServices& area);

}  // namespace quillmere::core::filesystem::permanent_delete
