#include "platform/windows/startup/startup_helpers.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/windows/api/facilities_time.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/version_info/version_info.h"

namespace quillmere::platform::windows::startup {
namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::optional<std::filesystem::path> host_path(const api::WindowsApi& windows, std::string_view windows_path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  return mapper->to_host(windows_path);
}

std::optional<struct stat> stat_following(const api::WindowsApi& windows, std::string_view windows_path) {
  const auto host = host_path(windows, windows_path);
  if (!host) return std::nullopt;
  struct stat info {};
  if (::stat(host->c_str(), &info) != 0) return std::nullopt;
  return info;
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::vector<std::string> split_windows_command_line(std::string_view text) {
  std::vector<std::string> tokens;
  if (text.empty()) return tokens;
  bool blank = true;
  for (const char c : text) {
    if (!is_space_or_tab(c)) blank = false;
  }
  if (blank) return tokens;

  std::size_t i = 0;
  // The program name: quoted up to the next quote, else up to white space.
  std::string program;
  if (text[0] == '"') {
    i = 1;
    while (i < text.size() && text[i] != '"') program.push_back(text[i++]);
    if (i < text.size()) ++i;
  } else {
    while (i < text.size() && !is_space_or_tab(text[i])) program.push_back(text[i++]);
  }
  tokens.push_back(std::move(program));

  while (true) {
    while (i < text.size() && is_space_or_tab(text[i])) ++i;
    if (i >= text.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < text.size()) {
      const char c = text[i];
      if (!quoted && is_space_or_tab(c)) break;
      if (c == '\\') {
        std::size_t count = 0;
        while (i < text.size() && text[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < text.size() && text[i] == '"') {
          argument.append(count / 2, '\\');
          if (count % 2 == 1) {
            argument.push_back('"');
            ++i;
          }
        } else {
          argument.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          argument.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument.push_back(c);
      ++i;
    }
    tokens.push_back(std::move(argument));
  }
  return tokens;
}

EnvironmentLookup machine_environment(const api::WindowsApi& windows) {
  return [system = windows.system](std::string_view name) -> std::optional<std::string> {
    if (system == nullptr) return std::nullopt;
    return system->environment_variable(name);
  };
}

std::string expand_percent_environment_variables(std::string_view text, const EnvironmentLookup& environment) {
  std::string out;
  std::size_t position = 0;
  while (position < text.size()) {
    const auto open = text.find('%', position);
    if (open == std::string_view::npos) {
      out.append(text.substr(position));
      break;
    }
    out.append(text.substr(position, open - position));
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const auto name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    if (!name.empty() && environment) value = environment(name);
    if (value) {
      out.append(*value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    position = close + 1;
  }
  return out;
}

std::string expand_percent_environment_variables(const api::WindowsApi& windows, std::string_view text) {
  return expand_percent_environment_variables(text, machine_environment(windows));
}

std::optional<std::string> windows_path_file_name(std::string_view path) {
  const path::WindowsPath parsed{std::string(path)};
  const auto name = parsed.file_name();
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<std::string> windows_path_extension(std::string_view path) {
  const auto name = windows_path_file_name(path);
  if (!name || *name == ".") return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

StartupTargetKind classify_startup_target_kind(const std::optional<std::string>& path) {
  if (!path) return StartupTargetKind::unknown;
  const auto extension = windows_path_extension(*path);
  if (!extension) return StartupTargetKind::unknown;
  if (extension->empty()) return StartupTargetKind::other;
  const auto lower = ascii_lowercase(*extension);
  if (lower == "exe" || lower == "com") return StartupTargetKind::executable;
  if (lower == "js" || lower == "cmd" || lower == "bat" || lower == "ps1" || lower == "vbs") {
    return StartupTargetKind::script;
  }
  return StartupTargetKind::other;
}

std::optional<std::uint64_t> path_modified_unix_millis(const api::WindowsApi& windows, std::string_view path) {
  const auto info = stat_following(windows, path);
  if (!info || info->st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info->st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(info->st_mtim.tv_nsec) / 1'000'000u;
}

bool is_regular_windows_file(const api::WindowsApi& windows, std::string_view path) {
  const auto info = stat_following(windows, path);
  return info && S_ISREG(info->st_mode);
}

bool windows_path_metadata_readable(const api::WindowsApi& windows, std::string_view path) {
  return stat_following(windows, path).has_value();
}

std::optional<ExecutableVersionMetadata> read_executable_version_metadata(const api::WindowsApi& windows,
                                                                          std::string_view path) {
  if (!is_regular_windows_file(windows, path)) return std::nullopt;
  auto* versions = windows.versions;
  if (versions == nullptr) return std::nullopt;
  const auto size = versions->version_info_size(path);
  if (!size || *size == 0 || *size > version_info::kMaximumVersionResourceSize) return std::nullopt;
  const auto block = versions->version_info(path);
  if (!block) return std::nullopt;
  const auto strings = version_info::read_version_strings(*block);
  return ExecutableVersionMetadata{strings.product_name, strings.file_description, strings.company_name,
                                   strings.product_version};
}

StartupTrustState verify_executable_trust(const api::WindowsApi& windows, const std::optional<std::string>& path,
                                          bool system_hint) {
  if (!path || !is_regular_windows_file(windows, *path)) return StartupTrustState::unknown;
  auto* trust = windows.trust;
  if (trust == nullptr) return StartupTrustState::unknown;
  const auto result = trust->verify_embedded_signature(*path);
  if (result == api::trust_result::kNoSignature) return StartupTrustState::unsigned_;
  if (result != 0) return StartupTrustState::invalid;
  return system_hint ? StartupTrustState::system : StartupTrustState::verified;
}

TargetPresence probe_target_presence(const api::WindowsApi& windows, std::string_view path) {
  const path::WindowsPath parsed{std::string(path)};
  if (!parsed.is_absolute()) return TargetPresence::undetermined;
  if (path.size() > 1 && path.substr(0, 2) == "\\\\") return TargetPresence::undetermined;
  const auto root = parsed.root();
  if (root.empty()) return TargetPresence::undetermined;
  const auto host_root = host_path(windows, root);
  if (!host_root) return TargetPresence::undetermined;
  std::error_code error;
  if (!std::filesystem::exists(*host_root, error) || error) return TargetPresence::undetermined;
  const auto host = host_path(windows, path);
  if (!host) return TargetPresence::undetermined;
  const bool exists = std::filesystem::exists(*host, error);
  if (error) return TargetPresence::undetermined;
  return exists ? TargetPresence::present : TargetPresence::missing;
}

SourceScanInProgress::SourceScanInProgress(const api::WindowsApi& windows, std::string_view source_id, bool required)
    : windows_(&windows), start_ns_(monotonic_now_ns(windows)) {
  scan_.source_id = std::string(source_id);
  scan_.required = required;
}

PlatformStartupSourceScan SourceScanInProgress::finish(StartupCoverageStatus status,
                                                       std::optional<StartupCoverageReason> reason) {
  scan_.status = status;
  scan_.reason = reason;
  scan_.elapsed_ms = elapsed_millis_since(*windows_, start_ns_);
  return std::move(scan_);
}

std::int64_t monotonic_now_ns(const api::WindowsApi& windows) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(api::facilities_now(windows).time_since_epoch()).count();
}

std::uint64_t elapsed_millis_since(const api::WindowsApi& windows, std::int64_t start_ns) {
  const auto now = monotonic_now_ns(windows);
  return now > start_ns ? static_cast<std::uint64_t>(now - start_ns) / 1'000'000u : 0u;
}

}  // namespace quillmere::platform::windows::startup
