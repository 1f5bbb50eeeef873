#pragma once

// The uninstall commands that registrations carry: which program a command
// line runs, whether it can be trusted to be run later, and the digest the
// uninstaller recomputes to make sure the command did not change meanwhile.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inventory/inventory_records.h"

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

// The end of the executable in an unquoted command: the smallest end of a
// ".exe", ".bat" or ".cmd" (found in `lowered`) followed by white space or the end.
[[nodiscard]] std::optional<std::size_t> find_uninstall_executable_end(std::string_view command,
                                                                       std::string_view lowered);
// The text split at runs of Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_command_tokens(std::string_view command);

// Classifies a registered uninstall command. The executable must be an
// absolute path to an existing file once environment references are expanded.
[[nodiscard]] std::expected<RecognisedUninstaller, UninstallCommandRejection> digest_registered_uninstaller(
    std::string_view command, std::string_view key_name, bool machine_scope);

// "application-" and 24 hex digits of the identity key's digest.
[[nodiscard]] std::string derive_application_id(std::string_view identity_key);

}  // namespace quillmere::platform::windows::inventory
