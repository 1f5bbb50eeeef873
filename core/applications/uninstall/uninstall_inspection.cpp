#include "core/applications/uninstall/uninstall_inspection.h"

#include "core/applications/uninstall/native_uninstall_component.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::applications::uninstall {

namespace {

namespace native = platform::windows::uninstall;
namespace inspected_inventory = platform::inventory;

std::string_view inspection_scope_text(bool machine) { return machine ? "machine" : "current-user"; }

void inspection_append_le64(std::string& bytes, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The fields follow each other without lengths: the fingerprint is only ever
// compared with another fingerprint of the same target kind.
std::string inspection_kind_part(const NativeUninstallCommand& target) {
  std::string part;
  const auto add = [&part](std::string_view text) { part.append(text); };
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, inspected_inventory::MsiUninstall>) {
          add("msi");
          add(t.product_code);
          add(inspection_scope_text(t.machine_context));
        } else if constexpr (std::is_same_v<T, inspected_inventory::PackagedUninstall>) {
          add("appx");
          add(t.package_family_name);
          add(t.package_full_name);
        } else if constexpr (std::is_same_v<T, inspected_inventory::ScoopUninstall>) {
          add("scoop");
          add(t.app_name);
          add(inspection_scope_text(t.global));
          add(platform::windows::path::normalize_windows_path(t.install_root));
          add(t.marker_digest);
          add(t.script_digest);
        } else if constexpr (std::is_same_v<T, inspected_inventory::ChocolateyUninstall>) {
          add("chocolatey");
          add(t.target.package_name);
          add(platform::windows::path::normalize_windows_path(t.target.install_root));
          add(t.target.marker_digest);
        } else {
          add("registered");
          add(t.key_name);
          add(inspection_scope_text(t.machine_scope));
          add(t.registry64 ? "registry-64" : "registry-32");
          add(inspected_inventory::registered_command_kind_name(t.command_kind));
          add(t.uninstaller_digest);
        }
      },
      target);
  return part;
}

}  // namespace

std::string native_component_snapshot_fingerprint(std::string_view application_id,
                                                  const NativeUninstallCommand& target) {
  std::string bytes = "quillmere-windows-native-component-v2";
  bytes.append(application_id);
  bytes.append(inspection_kind_part(target));
  inspection_append_le64(bytes, native::native_uninstall_estimated_bytes(target));
  return shared::hash::to_hex(shared::hash::blake3(bytes));
}

std::expected<NativeComponentInspection, std::string> inspect_native_uninstall_component(
    const ApplicationUninstallCandidate& candidate, std::string_view catalog_revision,
    const RegistrationStateQuery& query_state, std::uint64_t created_at_ms) {
  if (!is_actionable(candidate.capability)) {
    return std::unexpected(std::string("Windows application is not ready for uninstall inspection"));
  }
  if (!candidate.uninstall_method) return std::unexpected(std::string("Windows uninstall registration is unavailable"));
  const auto& target = *candidate.uninstall_method;
  const auto state = query_state(target);
  if (!state) {
    return std::unexpected("Windows Installer state query failed: " +
                           std::string(native::native_uninstall_error_name(state.error().kind)));
  }
  if (*state != native::NativeRegistrationState::installed) {
    return std::unexpected(std::string("Windows uninstall registration changed during inspection"));
  }
  NativeComponentInspection inspection;
  inspection.capability = candidate.capability;
  inspection.application_id = candidate.application_id;
  inspection.catalog_revision = std::string(catalog_revision);
  inspection.display_name = candidate.name;
  inspection.primary_identifier = candidate.primary_identifier;
  inspection.platform = candidate.platform;
  inspection.target = target;
  inspection.created_at_ms = created_at_ms;
  const std::uint64_t bytes = native::native_uninstall_estimated_bytes(target);
  inspection.components.push_back(
      {native_uninstall_component_id(candidate.application_id, native::native_uninstall_identity_text(target)),
       ApplicationUninstallComponentKind::nativeInstaller, bytes, 1,
       native_component_snapshot_fingerprint(candidate.application_id, target)});
  return inspection;
}

}  // namespace quillmere::core::applications::uninstall
