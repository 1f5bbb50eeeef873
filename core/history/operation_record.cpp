#include "core/history/operation_record.h"

namespace quillmere::core::history {

OperationDetails OperationDetails::file_cleanup(OperationCategory category, FileCleanupOperationDetails details) {
  if (category == OperationCategory::duplicateFileCleanup) {
    return OperationDetails{std::in_place_index<2>, std::move(details)};
  }
  return OperationDetails{std::in_place_index<1>, std::move(details)};
}

const FileCleanupOperationDetails* OperationDetails::file_cleanup_details() const {
  if (const auto* large = std::get_if<1>(this)) return large;
  return std::get_if<2>(this);
}

}  // namespace quillmere::core::history
