#pragma once

// The narrowing of a cleanup request to some sources of each rule: checked
// once at the start of an execution, then asked source by source. Also the
// request's fingerprint.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/special_cleaners.h"

namespace quillmere::core::cleanup {

inline constexpr std::size_t kMaximumSourceSelections = 256;
inline constexpr std::uint64_t kMaximumSourceSelectionPaths = 4096;

using ValidatedSourceSelections = std::map<std::string, ValidatedSourceSelection, std::less<>>;

[[nodiscard]] std::string cleanup_source_key(std::string_view path);

[[nodiscard]] std::expected<ValidatedSourceSelections, shared::error::CoreError> validate_cleanup_source_selections(
    std::span<const std::string> rule_ids, std::span<const CleanupSourceSelection> selections);
[[nodiscard]] const ValidatedSourceSelection* cleanup_source_selection_for_rule(
    const ValidatedSourceSelections& selections, std::string_view rule_id);
[[nodiscard]] bool cleanup_source_selected(const ValidatedSourceSelection& selection, std::string_view path);
// Every selected key, whatever the mode, must still be a current source.
[[nodiscard]] std::expected<void, shared::error::CoreError> ensure_selected_sources_available(
    const ValidatedSourceSelection& selection, std::span<const std::string> current_sources);
[[nodiscard]] std::string compute_cleanup_plan_hash(std::string_view plan_id, std::span<const std::string> rule_ids,
                                                    std::span<const std::string> project_roots,
                                                    std::span<const CleanupSourceSelection> selections, bool dry_run);

}  // namespace quillmere::core::cleanup
