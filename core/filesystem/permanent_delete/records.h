#pragma once

// The JSON form of the answer to a deletion of selected files:
// {"removedPaths": [...], "failed": [{"path": ..., "message": ...}], "releasedBytes": n}.
// Include this header wherever the records are read or written through the kernel.

#include <string_view>
#include <tuple>

#include "core/history/permanent_delete_result.h"
#include "core/shared/json/record.h"

namespace quillmere::core::shared::json {

template <>
struct Record<history::PermanentDeleteFailure> {
  using T = history::PermanentDeleteFailure;
  static constexpr std::string_view name = "PermanentDeleteFailure";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("message", &T::message)};
};

template <>
struct Record<history::PermanentDeleteResult> {
  using T = history::PermanentDeleteResult;
  static constexpr std::string_view name = "PermanentDeleteResult";
  static constexpr auto fields = std::tuple{
      field("removedPaths", &T::removed_paths),
      field("failed", &T::failed),
      field("releasedBytes", &T::released_bytes),
  };
};

}  // namespace quillmere::core::shared::json
