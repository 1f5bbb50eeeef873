#include "platform/windows/inventory/registered_uninstaller.h"

#include <blake3.h>

#include "platform/inventory/inventory_text.h"
#include "platform/windows/inventory_common/registry_text.h"
#include "platform/windows/package_sources/package_locations.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows::inventory {
namespace {

using platform::inventory::RegisteredCommandKind;
using platform::inventory::UninstallDiagnostic;

constexpr std::string_view kUninstallerLabel = "quillmere-registered-uninstaller-v1";

std::string uninstaller_hex(const std::uint8_t* digest, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

UninstallCommandRejection uninstaller_reject(UninstallDiagnostic diagnostic, std::string detail,
                                             std::string target_kind = "unknown") {
  return {diagnostic, std::move(detail), std::move(target_kind), std::nullopt};
}

}  // namespace

std::optional<std::size_t> find_uninstall_executable_end(std::string_view command, std::string_view lowered) {
  std::optional<std::size_t> best;
  for (const std::string_view suffix : {".exe", ".bat", ".cmd"}) {
    for (auto at = lowered.find(suffix); at != std::string_view::npos; at = lowered.find(suffix, at + 1)) {
      const std::size_t end = at + 4;
      if (end == command.size() || platform::inventory::unicode_white_space_at(command, end)) {
        if (!best || end < *best) best = end;
      }
    }
  }
  return best;
}

std::vector<std::string_view> split_command_tokens(std::string_view command) {
  return platform::inventory::split_unicode_white_space(command);
}

std::expected<RecognisedUninstaller, UninstallCommandRejection> digest_registered_uninstaller(std::string_view command,
                                                                                              std::string_view key_name,
                                                                                              bool machine_scope) {
  (void)key_name;
  (void)machine_scope;
  const std::string_view trimmed = platform::inventory::trim_unicode_white_space(command);
  if (trimmed.empty())
    return std::unexpected(uninstaller_reject(UninstallDiagnostic::command_missing, "empty_command"));
  const auto tokens = split_command_tokens(trimmed);
  if (tokens.size() == 4 &&
      (platform::inventory::ascii_iequal(tokens[0], "winget") ||
       platform::inventory::ascii_iequal(tokens[0], "winget.exe")) &&
      platform::inventory::ascii_iequal(tokens[1], "uninstall") &&
      platform::inventory::ascii_iequal(tokens[2], "--product-code")) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, kUninstallerLabel.data(), kUninstallerLabel.size());
    blake3_hasher_update(&hasher, "winget-product", 14);
    blake3_hasher_update(&hasher, tokens[3].data(), tokens[3].size());
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    return RecognisedUninstaller{RegisteredCommandKind::wingetProduct, uninstaller_hex(digest, sizeof digest)};
  }
  std::string executable;
  std::string arguments;
  if (trimmed.front() == '"') {
    const auto close = trimmed.find('"', 1);
    if (close == std::string_view::npos) {
      return std::unexpected(uninstaller_reject(UninstallDiagnostic::invalid_command, "unterminated_quote"));
    }
    executable = std::string(trimmed.substr(1, close - 1));
    arguments = std::string(platform::inventory::trim_unicode_white_space(trimmed.substr(close + 1)));
  } else {
    const std::string lowered = platform::inventory::ascii_lower_text(trimmed);
    const auto end = find_uninstall_executable_end(trimmed, lowered);
    if (!end)
      return std::unexpected(uninstaller_reject(UninstallDiagnostic::invalid_command, "missing_executable_suffix"));
    executable = std::string(trimmed.substr(0, *end));
    arguments = std::string(platform::inventory::trim_unicode_white_space(trimmed.substr(*end)));
  }
  executable = expand_registry_environment_text(executable);
  if (executable.find('%') != std::string::npos) {
    return std::unexpected(uninstaller_reject(UninstallDiagnostic::unresolved_environment, "environment_reference"));
  }
  const path::WindowsPath path(executable);
  if (!path.is_absolute()) {
    // Msiexec and the system tools are named bare; they live in the system folder.
    return std::unexpected(uninstaller_reject(UninstallDiagnostic::relative_executable, "relative_path", "file"));
  }
  if (!package_sources::windows_file_exists(executable)) {
    return std::unexpected(uninstaller_reject(UninstallDiagnostic::executable_missing, "missing_file", "file"));
  }
  const std::string name = platform::inventory::ascii_lower_text(path.file_name());
  RegisteredCommandKind kind = RegisteredCommandKind::executable;
  if (name.ends_with(".bat") || name.ends_with(".cmd")) {
    kind = RegisteredCommandKind::batchScript;
  } else if (name == "rundll32.exe") {
    kind = RegisteredCommandKind::rundll32;
  } else if (name == "powershell.exe" || name == "pwsh.exe") {
    kind = RegisteredCommandKind::userPowershellScript;
  } else if (!name.ends_with(".exe")) {
    return std::unexpected(
        uninstaller_reject(UninstallDiagnostic::unsupported_command_host, "unsupported_extension", "file"));
  }
  const auto kind_text = platform::inventory::registered_command_kind_name(kind);
  const std::string normalized = normalize_windows_path(canonical_windows_path(executable));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kUninstallerLabel.data(), kUninstallerLabel.size());
  blake3_hasher_update(&hasher, kind_text.data(), kind_text.size());
  blake3_hasher_update(&hasher, normalized.data(), normalized.size());
  blake3_hasher_update(&hasher, "\0", 1);
  blake3_hasher_update(&hasher, arguments.data(), arguments.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  return RecognisedUninstaller{kind, uninstaller_hex(digest, sizeof digest)};
}

std::string derive_application_id(std::string_view identity_key) {
  constexpr std::string_view kLabel = "quillmere-application-uninstall-v2";
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kLabel.data(), kLabel.size());
  blake3_hasher_update(&hasher, identity_key.data(), identity_key.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  return "application-" + uninstaller_hex(digest, 12);
}

}  // namespace quillmere::platform::windows::inventory
