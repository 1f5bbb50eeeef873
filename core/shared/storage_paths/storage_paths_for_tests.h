#pragma once

// The application folders of one test, below a folder the test owns, so that no test shares its
// files with another or with the user's own folders.

#include <filesystem>

#include "core/shared/storage_paths/storage_paths.h"

namespace quillmere::core::shared::storage_paths {

// "<folder>/base/data", "<folder>/cache/cache", "<folder>/base/runtime" and so on; `folder` must be
// absolute (a test_support::TempFolder's path is).
[[nodiscard]] inline StoragePaths storage_paths_below(const std::filesystem::path& folder) {
  return StoragePaths::configure(build_application_storage_paths(folder / "base", folder / "cache").value()).value();
}

}  // namespace quillmere::core::shared::storage_paths
