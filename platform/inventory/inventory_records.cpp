#include "platform/inventory/inventory_records.h"

namespace quillmere::platform::inventory {

std::string_view application_identity_source_name(ApplicationIdentitySource source) noexcept {
  static constexpr std::array<std::string_view, 12> names{
      "macosBundle", "windowsRegistry", "windowsMsi", "windowsAppx", "winget",       "steam",
      "scoop",       "chocolatey",      "linuxApt",   "linuxSnap",   "linuxFlatpak", "linuxPacman"};
  return names[static_cast<std::size_t>(source)];
}

std::string_view registered_command_kind_name(RegisteredCommandKind kind) noexcept {
  static constexpr std::array<std::string_view, 5> names{"executable", "batch-script", "rundll32",
                                                         "user-powershell-script", "winget-product"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view uninstall_diagnostic_name(UninstallDiagnostic diagnostic) noexcept {
  static constexpr std::array<std::string_view, 11> names{
      "command_missing",        "command_unreadable",       "invalid_command",          "relative_executable",
      "unresolved_environment", "executable_missing",       "executable_access_denied", "executable_probe_failed",
      "invalid_executable",     "unsupported_command_host", "registration_conflict"};
  return names[static_cast<std::size_t>(diagnostic)];
}

}  // namespace quillmere::platform::inventory
