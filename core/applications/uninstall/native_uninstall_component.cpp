#include "core/applications/uninstall/native_uninstall_component.h"

#include <array>
#include <cstdint>

#include "base/text/hex.h"
#include "blake3.h"
#include "platform/windows/uninstall/native_uninstall_errors.h"

namespace quillmere::core::applications::uninstall {

std::string native_uninstall_component_id(std::string_view application_id, std::string_view identity_text) {
  constexpr std::string_view kLabel = "quillmere-windows-native-component-id-v2";
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kLabel.data(), kLabel.size());
  blake3_hasher_update(&hasher, application_id.data(), application_id.size());
  blake3_hasher_update(&hasher, identity_text.data(), identity_text.size());
  std::array<std::uint8_t, 12> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return "component-" + base::text::lower_hex(digest);
}

NativeUninstallComponents build_native_uninstall_component(const ApplicationUninstallCandidate& candidate) {
  NativeUninstallComponents out;
  if (!candidate.uninstall_method) return out;
  namespace native = platform::windows::uninstall;
  out.components.push_back(ApplicationUninstallComponent{
      .component_id = native_uninstall_component_id(
          candidate.application_id, native::native_uninstall_identity_text(*candidate.uninstall_method)),
      .kind = ApplicationUninstallComponentKind::nativeInstaller,
      .risk = ApplicationComponentRisk::required,
      .path = std::nullopt,
      .bytes = native::native_uninstall_estimated_bytes(*candidate.uninstall_method),
      .file_count = 1,
      .default_selected = true,
  });
  return out;
}

}  // namespace quillmere::core::applications::uninstall
