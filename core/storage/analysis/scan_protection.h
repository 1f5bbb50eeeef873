#pragma once

// The protected places a disk analysis must not measure, and the directories
// in which the walk needs to look for them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/shared/protected_paths/protected_paths.h"

namespace quillmere::core::storage::analysis {

class ScanProtection {
 public:
  ScanProtection(shared::protected_paths::HostProtectionContext context, std::string root);

  // Whether the entry is protected in the mode (item: analysis items, file: large files).
  [[nodiscard]] bool is_protected(std::string_view path, shared::protected_paths::ProtectionMode mode) const;

  // Whether an entry of the directory can be protected in item mode. Protected
  // places are volume roots and what lies at most two levels below "/" or one
  // level below a volume root, the home folder and the user folders; anything
  // deeper is protected only through such an ancestor, which the walk never
  // enters. Unless the scan root itself lies in a protected place, entries of
  // other directories need no (costly) check.
  [[nodiscard]] bool may_hold_protected(std::string_view directory) const;

 private:
  shared::protected_paths::HostProtectionContext context_;
  std::filesystem::path root_;
  bool root_inside_protected_place_ = false;
  // Volume roots and the parents of the home and user folders, in comparison form.
  std::unordered_set<std::string> directories_to_check_;
  // Their lengths.
  std::vector<std::size_t> lengths_to_check_;
};

}  // namespace quillmere::core::storage::analysis
