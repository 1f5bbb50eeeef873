#include "platform/windows/uninstall/registered_command.h"

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/text/hex.h"
#include "base/text/utf8_text.h"
#include "blake3.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/uninstall/trusted_programs.h"
#include "platform/windows/uninstall/uninstall_command_line.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows::uninstall {
namespace {

namespace fs = std::filesystem;
using platform::inventory::ascii_iequal;
using platform::inventory::ascii_lower_text;
using platform::inventory::trim_unicode_white_space;
using platform::inventory::unicode_white_space_at;
using CommandDiagnostic = UninstallDiagnostic;

UninstallCommandRejection command_reject(CommandDiagnostic diagnostic, std::string_view reason,
                                         std::string_view target_kind,
                                         std::optional<std::uint32_t> code = std::nullopt) {
  return {diagnostic, std::string(reason), std::string(target_kind), code};
}

std::optional<fs::path> command_host_of(const api::WindowsApi& windows, std::string_view windows_path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  return mapper->to_host(windows_path);
}

// A path outside every drive of the machine cannot be opened there: its folder is not found.
platform::error::IoError command_unmapped_error() {
  return platform::error::IoError{platform::error::IoErrorKind::NotFound, ENOTDIR, "no such drive"};
}

std::string command_file_name(std::string_view windows_path) {
  return base::text::lossy_utf8(path::WindowsPath(std::string(windows_path)).file_name());
}

void command_hash_text(blake3_hasher& hasher, std::string_view text) {
  blake3_hasher_update(&hasher, text.data(), text.size());
}

std::string command_hex_digest(blake3_hasher& hasher, std::size_t bytes) {
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return base::text::lower_hex(std::span(digest).first(bytes));
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCommandHosts{{
    {"cmd.exe", "host_cmd"},
    {"cscript.exe", "host_cscript"},
    {"mshta.exe", "host_mshta"},
    {"powershell.exe", "host_powershell"},
    {"pwsh.exe", "host_pwsh"},
    {"regsvr32.exe", "host_regsvr32"},
    {"wscript.exe", "host_wscript"},
}};

bool is_entry_point_character(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Decorated export names begin with "?"; they are accepted as the names they are.
  if (first) return letter || c == '_' || c == '?';
  return letter || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '?' || c == '@';
}

std::optional<std::string> command_canonical_windows(const api::WindowsApi& windows, std::string_view windows_path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  const auto host = mapper->to_host(windows_path);
  if (!host) return std::nullopt;
  std::error_code ec;
  const auto resolved = fs::canonical(*host, ec);
  if (ec) return std::nullopt;
  return mapper->to_windows(resolved);
}

// Options each at most once: -NoLogo, -NoProfile, -NonInteractive, "-ExecutionPolicy Bypass".
bool powershell_allowed_options(const std::vector<std::string_view>& options) {
  bool seen[4] = {false, false, false, false};
  for (std::size_t i = 0; i < options.size(); ++i) {
    int which = -1;
    if (ascii_iequal(options[i], "-NoLogo")) which = 0;
    if (ascii_iequal(options[i], "-NoProfile")) which = 1;
    if (ascii_iequal(options[i], "-NonInteractive")) which = 2;
    if (ascii_iequal(options[i], "-ExecutionPolicy")) {
      if (i + 1 >= options.size() || !ascii_iequal(options[i + 1], "Bypass")) return false;
      which = 3;
      ++i;
    }
    if (which < 0 || seen[which]) return false;
    seen[which] = true;
  }
  return true;
}

struct PowershellScriptForm {
  std::string script;
  std::vector<std::string> arguments;
};

std::optional<PowershellScriptForm> powershell_file_variant(const std::vector<std::string>& args) {
  std::size_t file = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (ascii_iequal(args[i], "-File")) {
      file = i;
      break;
    }
  }
  if (file == args.size() || file + 1 >= args.size()) return std::nullopt;
  const std::vector<std::string_view> options(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(file));
  if (!powershell_allowed_options(options)) return std::nullopt;
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(file + 2), args.end());
  if (!are_plain_script_arguments(rest)) return std::nullopt;
  return PowershellScriptForm{args[file + 1], std::move(rest)};
}

std::optional<PowershellScriptForm> powershell_command_variant(const std::vector<std::string>& args) {
  std::size_t at = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (ascii_iequal(args[i], "-Command") || ascii_iequal(args[i], "-c")) {
      at = i;
      break;
    }
  }
  if (at == args.size() || at + 1 >= args.size()) return std::nullopt;
  std::vector<std::string_view> options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != at && i != at + 1) options.push_back(args[i]);
  }
  if (!powershell_allowed_options(options)) return std::nullopt;
  std::string_view text = trim_unicode_white_space(args[at + 1]);
  if (text.empty() || text.front() != '&') return std::nullopt;
  text = trim_unicode_white_space(text.substr(1));
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::nullopt;
  const auto close = text.find(text.front(), 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto rest = split_quoted_arguments(trim_unicode_white_space(text.substr(close + 1)));
  if (!rest || !are_plain_script_arguments(*rest)) return std::nullopt;
  return PowershellScriptForm{std::string(text.substr(1, close - 1)), std::move(*rest)};
}

std::optional<UserPowershellScriptCommand> user_powershell_script(const api::WindowsApi& windows,
                                                                  std::string_view trimmed) {
  if (trimmed.find_first_of("<>;`|\n\r") != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (trimmed.front() == '"') {
    const auto close = trimmed.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    host = trim_unicode_white_space(trimmed.substr(1, close - 1));
    rest = trim_unicode_white_space(trimmed.substr(close + 1));
  } else {
    std::size_t end = 0;
    while (end < trimmed.size() && !unicode_white_space_at(trimmed, end)) ++end;
    host = trimmed.substr(0, end);
    rest = trim_unicode_white_space(trimmed.substr(end));
  }
  if (host.empty()) return std::nullopt;
  if (!ascii_iequal(host, "powershell") && !ascii_iequal(host, "powershell.exe") &&
      !ascii_iequal(command_file_name(host), "powershell.exe")) {
    return std::nullopt;
  }
  const auto args = split_quoted_arguments(rest);
  if (!args) return std::nullopt;
  auto form = powershell_file_variant(*args);
  if (!form) form = powershell_command_variant(*args);
  if (!form) return std::nullopt;
  const auto* system = windows.system;
  if (system == nullptr) return std::nullopt;
  const auto profile = system->known_folder_path(api::KnownFolder::Profile);
  if (!profile) return std::nullopt;
  const auto script = command_canonical_windows(windows, expand_command_environment(windows, form->script));
  const auto canonical_profile = command_canonical_windows(windows, *profile);
  if (!script || !canonical_profile) return std::nullopt;
  const auto host_script = command_host_of(windows, *script);
  std::error_code ec;
  if (!host_script || !fs::is_regular_file(*host_script, ec)) return std::nullopt;
  if (uninstall_target_kind(*script) != "ps1") return std::nullopt;
  if (!windows_path_is_within(windows, *script, *canonical_profile)) return std::nullopt;
  return UserPowershellScriptCommand{*script, std::move(form->arguments)};
}

}  // namespace

RegisteredCommandKind registered_command_kind(const RegisteredUninstallCommand& command) noexcept {
  return static_cast<RegisteredCommandKind>(command.index());
}

std::string uninstall_target_kind(std::string_view windows_path) {
  const std::string name = command_file_name(windows_path);
  const auto dot = name.rfind('.');
  if (name.empty() || name == ".." || dot == std::string::npos || dot == 0) return "none";
  const std::string extension = ascii_lower_text(std::string_view(name).substr(dot + 1));
  for (const std::string_view known : {"exe", "bat", "cmd", "ps1", "vbs", "dll", "msi"}) {
    if (extension == known) return extension;
  }
  return "other";
}

UninstallCommandRejection rejection_from_probe_error(std::string_view target_kind,
                                                     const platform::error::IoError& error) {
  CommandDiagnostic diagnostic = CommandDiagnostic::executable_probe_failed;
  if (error.kind == platform::error::IoErrorKind::NotFound ||
      error.kind == platform::error::IoErrorKind::NotADirectory) {
    diagnostic = CommandDiagnostic::executable_missing;
  } else if (error.kind == platform::error::IoErrorKind::PermissionDenied) {
    diagnostic = CommandDiagnostic::executable_access_denied;
  }
  return command_reject(diagnostic, "metadata", target_kind, windows_code_of_io_error(error));
}

std::optional<UninstallCommandRejection> probe_uninstall_file(const api::WindowsApi& windows,
                                                              std::string_view windows_path, std::string_view reason,
                                                              std::string_view target_kind) {
  const auto host = command_host_of(windows, windows_path);
  auto failed = [&](const platform::error::IoError& error) {
    auto rejection = rejection_from_probe_error(target_kind, error);
    rejection.reason = std::string(reason);
    return rejection;
  };
  if (!host) return failed(command_unmapped_error());
  std::error_code ec;
  const auto status = fs::symlink_status(*host, ec);
  if (ec || !fs::exists(status)) {
    return failed(ec ? platform::error::IoError::from_error_code(ec) : platform::error::IoError::from_errno(ENOENT));
  }
  if (fs::is_directory(status) || fs::is_symlink(status)) {
    return command_reject(CommandDiagnostic::invalid_executable, "target_not_regular_file", target_kind);
  }
  return std::nullopt;
}

bool is_nvi2_package_uninstall(std::string_view library, std::string_view entry_point) {
  return ascii_iequal(command_file_name(library), "nvi2.dll") && entry_point == "UninstallPackage";
}

std::expected<Rundll32UninstallCommand, UninstallCommandRejection> validate_rundll32_uninstall_command(
    const api::WindowsApi& windows, std::string_view host, std::string_view arguments) {
  const auto system = get_windows_system_directory(windows);
  if (!system) {
    return std::unexpected(command_reject(CommandDiagnostic::executable_probe_failed, "system_directory_query", "exe",
                                          system.error().native_code));
  }
  const path::WindowsPath system_path(*system);
  std::string host_kind;
  if (windows_paths_equal(windows, host, system_path.join("rundll32.exe").text())) {
    host_kind = "system32";
  } else if (const auto parent = system_path.parent();
             parent &&
             windows_paths_equal(windows, host, parent->join("SysWOW64").join("rundll32.exe").text())) {
    host_kind = "syswow64";
  } else {
    return std::unexpected(
        command_reject(CommandDiagnostic::unsupported_command_host, "untrusted_rundll32_host", "exe"));
  }
  if (auto refused = probe_uninstall_file(windows, host, "host_metadata", "exe"))
    return std::unexpected(std::move(*refused));

  std::string_view text = arguments;
  while (!text.empty() && unicode_white_space_at(text, 0)) text = trim_unicode_white_space(text);
  std::string_view library;
  std::string_view entry_text;
  if (!text.empty() && text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos)
      return std::unexpected(command_reject(CommandDiagnostic::invalid_command, "dll_unclosed_quote", "dll"));
    if (close + 1 >= text.size() || text[close + 1] != ',') {
      return std::unexpected(command_reject(CommandDiagnostic::invalid_command, "dll_missing_entry_separator", "dll"));
    }
    library = text.substr(1, close - 1);
    if (library.empty())
      return std::unexpected(command_reject(CommandDiagnostic::invalid_command, "dll_invalid_library_token", "dll"));
    entry_text = text.substr(close + 2);
  } else {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
      return std::unexpected(command_reject(CommandDiagnostic::invalid_command, "dll_missing_entry_separator", "dll"));
    }
    library = text.substr(0, comma);
    if (library.empty() || library.find('"') != std::string_view::npos) {
      return std::unexpected(command_reject(CommandDiagnostic::invalid_command, "dll_invalid_library_token", "dll"));
    }
    entry_text = text.substr(comma + 1);
  }
  std::size_t entry_end = 0;
  while (entry_end < entry_text.size() && !unicode_white_space_at(entry_text, entry_end)) ++entry_end;
  const std::string_view entry_point = entry_text.substr(0, entry_end);
  bool entry_ok = !entry_point.empty();
  for (std::size_t i = 0; entry_ok && i < entry_point.size(); ++i)
    entry_ok = is_entry_point_character(entry_point[i], i == 0);
  if (!entry_ok)
    return std::unexpected(command_reject(CommandDiagnostic::invalid_command, "dll_invalid_entry_point", "dll"));

  const std::string expanded = expand_command_environment(windows, library);
  if (expanded.find('%') != std::string::npos) {
    return std::unexpected(command_reject(CommandDiagnostic::unresolved_environment, "dll_environment", "dll"));
  }
  const path::WindowsPath library_path(expanded);
  bool shape_ok = library_path.prefix_kind() == path::WindowsPathPrefixKind::Drive && library_path.is_absolute();
  if (shape_ok) {
    for (const auto component : library_path.components()) {
      if (component == "." || component == ".." || component.find(':') != std::string_view::npos ||
          component.find('"') != std::string_view::npos) {
        shape_ok = false;
      }
    }
    shape_ok = shape_ok && uninstall_target_kind(expanded) == "dll";
  }
  if (!shape_ok)
    return std::unexpected(command_reject(CommandDiagnostic::invalid_executable, "invalid_dll_path", "dll"));
  if (auto refused = probe_uninstall_file(windows, expanded, "dll_metadata", "dll"))
    return std::unexpected(std::move(*refused));

  Rundll32UninstallCommand result;
  result.host = std::string(host);
  result.arguments = "\"" + expanded + "\"," + std::string(entry_text);
  result.host_kind = std::move(host_kind);
  result.entry_point_kind = entry_point == "UninstallPackage" ? "uninstall_package" : "named_export";
  result.parameters_present = !trim_unicode_white_space(entry_text.substr(entry_end)).empty();
  result.result_policy = is_nvi2_package_uninstall(expanded, entry_point) ? Rundll32ResultPolicy::nvidia_installer
                                                                          : Rundll32ResultPolicy::standard;
  return result;
}

std::optional<std::vector<std::string>> split_quoted_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current.push_back(c);
      }
      ++at;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++at;
      continue;
    }
    if (unicode_white_space_at(text, at)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      // Skip the whole white-space character.
      const auto rest = text.substr(at);
      const auto trimmed = trim_unicode_white_space(rest);
      at = trimmed.empty() ? text.size()
                           : text.size() - rest.size() + static_cast<std::size_t>(trimmed.data() - rest.data());
      continue;
    }
    current.push_back(c);
    ++at;
  }
  if (quote != 0) return std::nullopt;
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool are_plain_script_arguments(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument.empty()) return false;
    for (const char c : argument) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("-./:=\\_").find(c) != std::string_view::npos;
      if (!plain) return false;
    }
  }
  return true;
}

std::expected<RegisteredUninstallCommand, UninstallCommandRejection> classify_registered_uninstall_command(
    const api::WindowsApi& windows, std::string_view command, std::string_view key_name, bool machine_scope) {
  const std::string_view trimmed = trim_unicode_white_space(command);
  if (trimmed.empty()) return std::unexpected(command_reject(CommandDiagnostic::command_missing, "none", "unknown"));

  const auto pieces = platform::inventory::split_unicode_white_space(trimmed);
  if (pieces.size() == 4 && (ascii_iequal(pieces[0], "winget") || ascii_iequal(pieces[0], "winget.exe")) &&
      ascii_iequal(pieces[1], "uninstall") && ascii_iequal(pieces[2], "--product-code")) {
    if (!ascii_iequal(pieces[3], key_name)) {
      return std::unexpected(
          command_reject(CommandDiagnostic::unsupported_command_host, "winget_product_mismatch", "exe"));
    }
    if (!locate_trusted_winget(windows)) {
      return std::unexpected(
          command_reject(CommandDiagnostic::unsupported_command_host, "trusted_winget_unavailable", "exe"));
    }
    return WingetProductCommand{std::string(pieces[3])};
  }

  if (!machine_scope) {
    if (auto script = user_powershell_script(windows, trimmed)) return std::move(*script);
  }

  auto parsed = parse_uninstall_command_line(trimmed);
  if (!parsed) {
    return std::unexpected(command_reject(CommandDiagnostic::invalid_command,
                                          uninstall_command_parse_error_name(parsed.error()), "unknown"));
  }
  const std::string executable = expand_command_environment(windows, parsed->executable);
  if (std::ranges::count(executable, '%') >= 2) {
    return std::unexpected(command_reject(CommandDiagnostic::unresolved_environment, "none", "unknown"));
  }
  const path::WindowsPath path(executable);
  if (!path.is_absolute())
    return std::unexpected(command_reject(CommandDiagnostic::relative_executable, "none", "unknown"));
  const std::string name = command_file_name(executable);
  if (ascii_iequal(name, "rundll32.exe")) {
    auto rundll32 = validate_rundll32_uninstall_command(windows, executable, parsed->arguments);
    if (!rundll32) return std::unexpected(std::move(rundll32.error()));
    return std::move(*rundll32);
  }
  const std::string kind = uninstall_target_kind(executable);
  if (name.empty() || name == "..")
    return std::unexpected(command_reject(CommandDiagnostic::unsupported_command_host, "missing_host_name", kind));
  const std::string lowered = ascii_lower_text(name);
  for (const auto& [host, reason] : kCommandHosts) {
    if (lowered == host)
      return std::unexpected(command_reject(CommandDiagnostic::unsupported_command_host, reason, kind));
  }
  if (kind != "exe" && kind != "bat" && kind != "cmd") {
    return std::unexpected(command_reject(CommandDiagnostic::invalid_executable, "unsupported_target_extension", kind));
  }
  const auto host = command_host_of(windows, executable);
  if (!host) return std::unexpected(rejection_from_probe_error(kind, command_unmapped_error()));
  std::error_code ec;
  const auto followed = fs::status(*host, ec);
  if (ec || !fs::exists(followed)) {
    return std::unexpected(rejection_from_probe_error(
        kind, ec ? platform::error::IoError::from_error_code(ec) : platform::error::IoError::from_errno(ENOENT)));
  }
  // The name itself must not be a link: what is checked is what runs.
  const auto own = fs::symlink_status(*host, ec);
  if (fs::is_directory(followed) || ec || fs::is_symlink(own)) {
    return std::unexpected(command_reject(CommandDiagnostic::invalid_executable, "target_not_regular_file", kind));
  }
  if (kind == "exe") return ExecutableCommand{executable, parsed->arguments};
  return BatchScriptCommand{executable, parsed->arguments};
}

std::expected<RegisteredUninstallerDigest, UninstallCommandRejection> digest_registered_uninstaller(
    const api::WindowsApi& windows, std::string_view command, std::string_view key_name, bool machine_scope) {
  auto classified = classify_registered_uninstall_command(windows, command, key_name, machine_scope);
  if (!classified) return std::unexpected(std::move(classified.error()));
  const auto kind = registered_command_kind(*classified);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  command_hash_text(hasher, "quillmere-windows-registered-uninstaller-v2");
  command_hash_text(hasher, platform::inventory::registered_command_kind_name(kind));
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ExecutableCommand> || std::is_same_v<T, BatchScriptCommand>) {
          command_hash_text(hasher, normalize_windows_path(windows, c.path));
          command_hash_text(hasher, c.arguments);
        } else if constexpr (std::is_same_v<T, Rundll32UninstallCommand>) {
          command_hash_text(hasher, normalize_windows_path(windows, c.host));
          command_hash_text(hasher, c.arguments);
        } else if constexpr (std::is_same_v<T, UserPowershellScriptCommand>) {
          command_hash_text(hasher, normalize_windows_path(windows, c.script));
          for (const auto& argument : c.arguments) {
            blake3_hasher_update(&hasher, "\0", 1);
            command_hash_text(hasher, argument);
          }
        } else {
          command_hash_text(hasher, ascii_lower_text(c.product_code));
        }
      },
      *classified);
  return RegisteredUninstallerDigest{kind, command_hex_digest(hasher, 32)};
}

std::string derive_application_id(std::string_view identity_key) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  command_hash_text(hasher, "quillmere-application-uninstall-v2");
  command_hash_text(hasher, identity_key);
  return "application-" + command_hex_digest(hasher, 12);
}

std::string windows_registry_application_id(std::string_view key_name, bool machine_scope) {
  return derive_application_id(std::string("windows-registry:") + (machine_scope ? "machine" : "current-user") + ":" +
                               ascii_lower_text(key_name));
}

}  // namespace quillmere::platform::windows::uninstall
