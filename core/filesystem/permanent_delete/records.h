#pragma once

// The JSON form of the answer to a deletion of selected files:
// {"removedPaths": [...], "failed": [{"path": ..., "message": ..., "refusal": ...}], "releasedBytes": n,
// "removedKeys": [...], "historySaved": b}.
// The removed files are kept as their own bytes: the page gets each as the
// text it listed and, beside it, the key that names it without loss.
// Include this header wherever the records are written through the kernel.

#include <array>
#include <string_view>

#include "base/json/record.h"
#include "core/filesystem/display_path.h"
#include "core/history/permanent_delete_result.h"

namespace quillmere::base::json {

// Why the user may not delete a file: the page's words for it, beside the file.
template <>
struct Enum<platform::host::RemovalRefusal> {
  static constexpr std::string_view name = "RemovalRefusal";
  static constexpr std::array<std::string_view, 2> names{"otherUsersFile", "noPermission"};
};

template <>
struct Record<core::history::PermanentDeleteFailure> {
  using T = core::history::PermanentDeleteFailure;
  static constexpr std::string_view name = "PermanentDeleteFailure";
  static constexpr auto fields =
      field_list(field("path", &T::path), field("message", &T::message), field("refusal", &T::refusal));
};

template <>
struct Record<core::history::PermanentDeleteResult> {
  using T = core::history::PermanentDeleteResult;
  static constexpr std::string_view name = "PermanentDeleteResult";
  static constexpr auto removed = shown_path_list(&T::removed_paths, &core::filesystem::display_path_text);
  static constexpr auto fields = field_list(
      removed.text("removedPaths"),
      field("failed", &T::failed),
      field("releasedBytes", &T::released_bytes),
      removed.key("removedKeys"),
      field("historySaved", &T::history_saved, defaulted));
};

}  // namespace quillmere::base::json
