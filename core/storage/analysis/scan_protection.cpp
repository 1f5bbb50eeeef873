#include "core/storage/analysis/scan_protection.h"

#include "core/shared/paths/host_path.h"

#include <algorithm>

namespace quillmere::core::storage::analysis {

namespace pp = shared::protected_paths;

ScanProtection::ScanProtection(pp::HostProtectionContext context, std::string root)
    : context_(std::move(context)), root_(std::move(root)) {
  const auto root_class = pp::classify_protected_system_path(root_, root_, pp::ProtectionMode::item, context_);
  root_inside_protected_place_ =
      root_class != pp::ProtectedPathClass::unprotected && root_class != pp::ProtectedPathClass::volume_root;
  for (const auto& v : context_.volume_roots) directories_to_check_.insert(shared::paths::platform_normalize_path(v));
  const auto add_parent = [&](const std::filesystem::path& p) {
    if (!p.empty()) directories_to_check_.insert(shared::paths::platform_normalize_path(p.parent_path()));
  };
  add_parent(context_.home);
  for (const auto& u : context_.user_folders) add_parent(u);
  for (const auto& d : directories_to_check_) lengths_to_check_.push_back(d.size());
}

bool ScanProtection::is_protected(std::string_view path, pp::ProtectionMode mode) const {
  return pp::classify_protected_system_path(std::filesystem::path(path), root_, mode, context_) !=
         pp::ProtectedPathClass::unprotected;
}

bool ScanProtection::may_hold_protected(std::string_view directory) const {
  if (root_inside_protected_place_) return true;
  // Called once per directory of a walk: count the components by hand and
  // normalise only texts that need it.
  std::size_t depth = 0;
  bool in_name = false;
  for (char c : directory) {
    if (c != '/' && !in_name && ++depth > 1) break;  // only "at most one" matters
    in_name = c != '/';
  }
  if (depth <= 1) return true;
  const bool normal = directory.find("//") == std::string_view::npos && !directory.ends_with('/') &&
                      directory.find("/./") == std::string_view::npos && !directory.ends_with("/.");
  // Nearly every folder of a deep walk has a length none of the few places
  // has: it needs no copy or hash.
  if (normal && std::find(lengths_to_check_.begin(), lengths_to_check_.end(), directory.size()) ==
                    lengths_to_check_.end())
    return false;
  const std::string key = normal ? std::string(directory) : shared::paths::platform_normalize_path(directory);
  return directories_to_check_.contains(key);
}

}  // namespace quillmere::core::storage::analysis
