#pragma once

// The uninstall commands that registrations carry, as the inventory records
// them: the classification and digest of platform/windows/uninstall, in the
// inventory's terms.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/inventory/inventory_records.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::inventory {

struct UninstallCommandRejection {
  platform::inventory::UninstallDiagnostic diagnostic = platform::inventory::UninstallDiagnostic::invalid_command;
  std::string detail;
  std::string target_kind;
  std::optional<std::int32_t> native_code;
};

struct RecognisedUninstaller {
  platform::inventory::RegisteredCommandKind kind = platform::inventory::RegisteredCommandKind::executable;
  std::string digest;
};

[[nodiscard]] std::expected<RecognisedUninstaller, UninstallCommandRejection> digest_registered_uninstaller(
    const api::WindowsApi& windows, std::string_view command, std::string_view key_name, bool machine_scope);

// "application-" and 24 hex digits of the identity key's digest.
[[nodiscard]] std::string derive_application_id(std::string_view identity_key);

}  // namespace quillmere::platform::windows::inventory
