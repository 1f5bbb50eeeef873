#pragma once

// The application's own folders hold the log, the history and the stand-in
// machine: texts that name the user's files. They are made owner-only.

#include <filesystem>
#include <system_error>

namespace quillmere::platform::linux::fs {

// Creates `folder` and any missing parents with mode 0700; folders that already
// exist are left as they are. Answers the error of a folder that could not be
// created or a non-folder in the way; an empty code when `folder` is a folder
// afterwards.
[[nodiscard]] std::error_code create_owner_only_directories(const std::filesystem::path& folder);

// As above, and `folder` itself (one of the application's own) loses group and
// other access when an earlier run left it more open. Parents are never changed.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& folder);

}  // namespace quillmere::platform::linux::fs
