#pragma once

// The JSON form of the answer to a deletion of selected files:
// {"removedPaths": [...], "failed": [{"path": ..., "message": ...}], "releasedBytes": n}.
// Include this header wherever the records are read or written through the kernel.

#include <string_view>
#include <tuple>

#include "base/json/record.h"
#include "core/history/permanent_delete_result.h"

namespace quillmere::base::json {

template <>
struct Record<core::history::PermanentDeleteFailure> {
  using T = core::history::PermanentDeleteFailure;
  static constexpr std::string_view name = "PermanentDeleteFailure";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("message", &T::message)};
};

template <>
struct Record<core::history::PermanentDeleteResult> {
  using T = core::history::PermanentDeleteResult;
  static constexpr std::string_view name = "PermanentDeleteResult";
  static constexpr auto fields = std::tuple{
      field("removedPaths", &T::removed_paths),
      field("failed", &T::failed),
      field("releasedBytes", &T::released_bytes),
  };
};

}  // namespace quillmere::base::json
