#pragma once

// Permanent deletion of one entry of a disk-analysis result: the entry is
// looked up in its result session, validated against the analysed folder,
// deleted through the engine, and the session and the analysis index cache
// are brought in step with the disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/shared/error/core_error.h"
#include "core/shared/paths/entry_key.h"

namespace quillmere::core::operations {
class AreaServices;
}

namespace quillmere::core::filesystem::permanent_delete {

inline constexpr std::string_view kAnalysisServiceLogTarget = "quillmere_core::storage::analysis::service";

// What the deletion works with beyond the program's services: the sessions the entry is chosen from
// and the cache it keeps in step are the caller's and must be given.
struct AnalysisEntryDeleteContext {
  DeletedPathsCache* cache = nullptr;
  AnalysisEntrySessions* sessions = nullptr;
};

// The operation's error, and which refusal it was when the user is told of it in words of its own
// (the error's reason keeps its fixed set of values; the page's reasons are more).
struct AnalysisEntryDeleteError : shared::error::CoreError {
  std::optional<DeleteRefusal> refusal;
};

[[nodiscard]] std::expected<AnalysisEntryDeleteResult, AnalysisEntryDeleteError> permanently_delete_analysis_entry(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection, const AnalysisEntryDeleteContext& context,
    const operations::AreaServices& area);

// The command's blocking body: the deletion, and its warn line on failure.
[[nodiscard]] std::expected<AnalysisEntryDeleteResult, AnalysisEntryDeleteError> delete_analysis_entry_permanently(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection, const AnalysisEntryDeleteContext& context,
    const operations::AreaServices& area);

}  // namespace quillmere::core::filesystem::permanent_delete
