#include "platform/windows/startup/startup_records.h"

#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::startup {

bool startup_paths_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  const path::WindowsPath left(*a);
  const path::WindowsPath right(*b);
  return left.root() == right.root() && left.components() == right.components();
}

bool startup_target_equal(const PlatformStartupTarget& a, const PlatformStartupTarget& b) {
  return a.kind == b.kind && a.identity_key == b.identity_key && startup_paths_equal(a.path, b.path) &&
         a.executable_name == b.executable_name && a.arguments == b.arguments;
}

bool startup_identity_equal(const PlatformStartupIdentity& a, const PlatformStartupIdentity& b) {
  return a.owner_key == b.owner_key && a.owner_name == b.owner_name && a.publisher == b.publisher &&
         a.summary == b.summary && a.summary_source == b.summary_source && a.version == b.version &&
         startup_paths_equal(a.icon_path, b.icon_path) && a.confidence == b.confidence;
}

bool startup_items_equal(const PlatformStartupItem& a, const PlatformStartupItem& b) {
  return a.provider_item_id == b.provider_item_id && a.source_kind == b.source_kind && a.scope == b.scope &&
         a.triggers == b.triggers && a.display_name == b.display_name &&
         startup_paths_equal(a.configuration_path, b.configuration_path) && startup_target_equal(a.target, b.target) &&
         startup_identity_equal(a.identity, b.identity) && a.configured_state == b.configured_state &&
         a.runtime_state == b.runtime_state && a.trust == b.trust && a.control_capability == b.control_capability &&
         a.diagnostics == b.diagnostics && a.modified_at_ms == b.modified_at_ms;
}

}  // namespace quillmere::platform::windows::startup
