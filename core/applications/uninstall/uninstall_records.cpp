#include "core/applications/uninstall/uninstall_records.h"

#include <algorithm>

namespace quillmere::core::applications::uninstall {

std::string_view capability_debug_name(ApplicationUninstallCapability capability) noexcept {
  static constexpr std::array<std::string_view, 6> kNames{"Ready",          "ApplicationRunning", "RequiresElevation",
                                                          "ProtectedApplication", "ViewOnly", "UninstallerRunning"};
  return kNames[static_cast<std::size_t>(capability)];
}

std::string_view record_state_debug_name(ApplicationRecordState state) noexcept {
  return state == ApplicationRecordState::installed ? "Installed" : "OrphanedRegistration";
}

std::string_view system_kind_debug_name(ApplicationSystemKind kind) noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"Unclassified", "WindowsSystemPackage", "WindowsBuiltinApp",
                                                          "WindowsSharedPackage", "SharedRuntime"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view system_kind_log_name(ApplicationSystemKind kind) noexcept {
  static constexpr std::array<std::string_view, 5> kNames{
      "unclassified", "windows_system_package", "windows_builtin_app", "windows_shared_package", "shared_runtime"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view diagnostic_log_name(std::optional<UninstallDiagnostic> diagnostic) noexcept {
  return diagnostic ? platform::inventory::uninstall_diagnostic_name(*diagnostic) : "none";
}

void recount_uninstall_catalog(ApplicationUninstallCatalog& catalog) noexcept {
  catalog.ready_count = static_cast<std::uint64_t>(std::ranges::count_if(
      catalog.candidates, [](const ApplicationUninstallCandidate& c) { return is_actionable(c.capability); }));
  catalog.blocked_count = catalog.candidates.size() - catalog.ready_count;
}

}  // namespace quillmere::core::applications::uninstall
