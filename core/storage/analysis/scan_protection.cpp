#include "core/storage/analysis/scan_protection.h"

#include <algorithm>

#include "core/shared/paths/host_path.h"

namespace quillmere::core::storage::analysis {

namespace pp = shared::protected_paths;

ScanProtection::ScanProtection(pp::HostProtectionContext context, std::string root)
    : context_(std::move(context)), root_(std::move(root)) {
  const auto root_class = pp::classify_protected_system_path(root_, root_, pp::ProtectionMode::item, context_);
  root_inside_protected_place_ =
      root_class != pp::ProtectedPathClass::unprotected && root_class != pp::ProtectedPathClass::volume_root;
}

bool ScanProtection::is_protected(std::string_view path, std::uint8_t mode) const {
  return pp::classify_protected_system_path(std::filesystem::path(path), root_, static_cast<pp::ProtectionMode>(mode),
                                            context_) != pp::ProtectedPathClass::unprotected;
}

bool ScanProtection::may_hold_protected(std::string_view directory) const {
  if (root_inside_protected_place_) return true;
  const std::filesystem::path dir(directory);
  std::size_t depth = 0;
  for (const auto& part : dir.relative_path()) {
    if (!part.empty()) ++depth;
  }
  if (depth <= 1) return true;
  const auto is_dir = [&](const std::filesystem::path& p) { return shared::paths::platform_paths_equal(p, dir); };
  const auto is_parent = [&](const std::filesystem::path& p) {
    return !p.empty() && shared::paths::platform_paths_equal(p.parent_path(), dir);
  };
  return std::any_of(context_.volume_roots.begin(), context_.volume_roots.end(), is_dir) || is_parent(context_.home) ||
         std::any_of(context_.user_folders.begin(), context_.user_folders.end(), is_parent);
}

}  // namespace quillmere::core::storage::analysis
