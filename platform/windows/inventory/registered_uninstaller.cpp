#include "platform/windows/inventory/registered_uninstaller.h"

#include "platform/windows/uninstall/registered_command.h"

namespace quillmere::platform::windows::inventory {

std::expected<RecognisedUninstaller, UninstallCommandRejection> digest_registered_uninstaller(const api::WindowsApi& windows,
                                                                                              std::string_view command,
                                                                                              std::string_view key_name,
                                                                                              bool machine_scope) {
  auto digest = uninstall::digest_registered_uninstaller(windows, command, key_name, machine_scope);
  if (!digest) {
    const auto& rejection = digest.error();
    std::optional<std::int32_t> code;
    if (rejection.native_code) code = static_cast<std::int32_t>(*rejection.native_code);
    return std::unexpected(
        UninstallCommandRejection{rejection.diagnostic, rejection.reason, rejection.target_kind, code});
  }
  return RecognisedUninstaller{digest->kind, std::move(digest->digest)};
}

std::string derive_application_id(std::string_view identity_key) {
  return uninstall::derive_application_id(identity_key);
}

}  // namespace quillmere::platform::windows::inventory
