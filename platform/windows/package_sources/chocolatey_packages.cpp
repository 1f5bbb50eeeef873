#include "platform/windows/package_sources/chocolatey_packages.h"

#include "platform/inventory/inventory_text.h"
#include "platform/windows/package_sources/package_evidence.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/windows_paths.h"
#include "platform/windows/windows_programs.h"

namespace quillmere::platform::windows::package_sources {
namespace {

using path::WindowsPath;

}  // namespace

std::optional<std::string> locate_chocolatey_executable(const api::WindowsApi& windows,
                                                        const std::optional<ChocolateyRoot>& root) {
  if (!root || !root->trusted) return std::nullopt;
  const WindowsPath base(root->path);
  for (const auto& candidate : {base.join("bin").join("choco.exe"), base.join("choco.exe")}) {
    if (windows_file_exists(windows, candidate.text())) return candidate.text();
  }
  return std::nullopt;
}

std::optional<std::string> locate_chocolatey_executable(const api::WindowsApi& windows) {
  return locate_chocolatey_executable(windows, locate_chocolatey_root(windows));
}

std::optional<std::string> chocolatey_package_from_install_source(const api::WindowsApi& windows,
                                                                  std::string_view text) {
  std::string_view path = platform::inventory::trim_unicode_white_space(text);
  while (path.starts_with('"')) path.remove_prefix(1);
  while (path.ends_with('"')) path.remove_suffix(1);
  if (!WindowsPath(std::string(path)).is_absolute()) return std::nullopt;
  const auto root = locate_chocolatey_root(windows);
  if (!root) return std::nullopt;
  const auto lib = WindowsPath(root->path).join("lib");
  const auto remainder = windows_path_strip_root(windows, path, lib.text());
  if (!remainder) return std::nullopt;
  const std::string_view rest = *remainder;
  std::string_view candidate;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = std::min(rest.find('\\', start), rest.size());
    candidate = rest.substr(start, end - start);
    if (!candidate.empty()) break;
    start = end + 1;
  }
  candidate = platform::inventory::trim_unicode_white_space(candidate);
  if (candidate.empty() || !is_package_name_text(candidate)) return std::nullopt;
  const auto folder = lib.join(candidate);
  const std::string name(candidate);
  if (!windows_file_exists(windows, folder.join(name + ".nuspec").text()) &&
      !windows_file_exists(windows, folder.join(name + ".nupkg").text())) {
    return std::nullopt;
  }
  return name;
}

std::optional<platform::inventory::ChocolateyPackageTarget> build_chocolatey_package_target(
    const api::WindowsApi& windows, std::string_view package_name, std::string_view root,
    const command::ControlledExecutable& executable, std::uint64_t estimated_bytes) {
  if (!is_package_name_text(package_name)) return std::nullopt;
  if (platform::inventory::ascii_iequal(package_name, "chocolatey")) return std::nullopt;
  const std::string name(package_name);
  const auto marker = WindowsPath(std::string(root)).join("lib").join(name).join(name + ".nuspec").text();
  auto digest = digest_package_marker_file(windows, {marker});
  if (!digest) return std::nullopt;
  return platform::inventory::ChocolateyPackageTarget{executable, std::string(root), name, std::move(*digest),
                                                      estimated_bytes};
}

std::optional<platform::inventory::ChocolateyPackageTarget> resolve_chocolatey_package_target(
    const api::WindowsApi& windows, std::string_view package_name, std::uint64_t estimated_bytes) {
  const auto root = locate_chocolatey_root(windows);
  const auto executable_path = locate_chocolatey_executable(windows, root);
  if (!executable_path) return std::nullopt;
  auto executable = identify_windows_program(windows, *executable_path);
  if (!executable) return std::nullopt;
  return build_chocolatey_package_target(windows, package_name, root->path, *executable, estimated_bytes);
}

}  // namespace quillmere::platform::windows::package_sources
