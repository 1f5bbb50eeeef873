#include "core/shared/protected_paths/cleanup_roots.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/shared/paths/host_path.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::shared::protected_paths {

using platform::error::PlatformError;

namespace {

std::unexpected<PlatformError> refuse_cleanup_root(std::string_view text) {
  return std::unexpected(
      platform::error::make_platform_error(platform::error::PlatformErrorCode::InvalidPath, std::string(text)));
}

constexpr std::string_view kVolumeRoot = "cleanup root is a volume root";
constexpr std::string_view kSystemProtected = "cleanup root is system protected";
constexpr std::string_view kUserContent = "cleanup root contains user content";
constexpr std::string_view kInstallation = "cleanup root is an application installation directory";

// The user folders whose parents a cleanup must never take as a whole.
constexpr std::array<std::string_view, 8> kWindowsUserFolders = {
    "Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music", "OneDrive", "Saved Games",
};

// Folders in which programs are installed rather than data kept; removing a
// whole one uninstalls a program behind the package manager's back.
std::vector<std::filesystem::path> host_installation_folders(const HostProtectionContext& context) {
  std::vector<std::filesystem::path> folders = {"/opt", "/snap", "/usr", "/var/lib/flatpak", "/var/lib/snapd"};
  if (!context.home.empty()) {
    folders.push_back(context.home / ".local/share/flatpak");
    folders.push_back(context.home / "Applications");
  }
  return folders;
}

}  // namespace

std::expected<void, PlatformError> validate_cleanup_root(const std::filesystem::path& root,
                                                         const HostProtectionContext& context) {
  // Item mode: temporary and cache folders of the system remain cleanable.
  switch (classify_protected_system_path(root, root, ProtectionMode::item, context)) {
    case ProtectedPathClass::unprotected:
      break;
    case ProtectedPathClass::volume_root:
      return refuse_cleanup_root(kVolumeRoot);
    case ProtectedPathClass::user_folder:
      return refuse_cleanup_root(kUserContent);
    default:
      return refuse_cleanup_root(kSystemProtected);
  }
  // An analysis measures the system's configuration and boot files; they are
  // still no place to clean.
  const auto file_class = classify_protected_system_path(root, root, ProtectionMode::file, context);
  if (file_class == ProtectedPathClass::operating_system_core || file_class == ProtectedPathClass::boot_files) {
    return refuse_cleanup_root(kSystemProtected);
  }
  const auto holds = [&](const std::filesystem::path& folder) {
    return !folder.empty() && paths::platform_path_is_within(folder, root);
  };
  if (holds(context.home) || std::any_of(context.user_folders.begin(), context.user_folders.end(), holds)) {
    return refuse_cleanup_root(kUserContent);
  }
  return {};
}

std::expected<void, PlatformError> validate_cleanup_deletion_root(const std::filesystem::path& root,
                                                                  const HostProtectionContext& context) {
  if (auto checked = validate_cleanup_root(root, context); !checked) {
    return checked;
  }
  for (const auto& folder : host_installation_folders(context)) {
    if (paths::platform_path_is_within(root, folder)) {
      return refuse_cleanup_root(kInstallation);
    }
  }
  return {};
}

std::filesystem::path resolve_cleanup_root_ancestors(const std::filesystem::path& root) {
  if (!root.is_absolute()) return root;
  auto normal = root.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  if (normal == normal.root_path()) return normal;
  std::error_code error;
  // Follows every link of the parent chain; what does not exist is appended as written.
  const auto parent = std::filesystem::weakly_canonical(normal.parent_path(), error);
  if (error) return normal;
  return parent / normal.filename();
}

std::expected<void, PlatformError> validate_windows_cleanup_root(std::string_view root, std::string_view user_profile) {
  namespace wp = platform::windows::path;
  const wp::WindowsPath parsed{std::string(root)};
  if (parsed.components().empty()) {
    return refuse_cleanup_root(kVolumeRoot);
  }
  if (classify_protected_windows_path(root, root, ProtectionMode::item) != ProtectedPathClass::unprotected) {
    return refuse_cleanup_root(kSystemProtected);
  }
  if (!user_profile.empty()) {
    const wp::WindowsPath profile{std::string(user_profile)};
    for (const std::string_view name : kWindowsUserFolders) {
      if (wp::windows_path_is_within(profile.join(name).text(), root)) {
        return refuse_cleanup_root(kUserContent);
      }
    }
  }
  return {};
}

std::expected<void, PlatformError> validate_windows_cleanup_deletion_root(std::string_view root,
                                                                          std::string_view user_profile) {
  if (auto checked = validate_windows_cleanup_root(root, user_profile); !checked) {
    return checked;
  }
  // users\<name>\appdata\local\programs\<application>: per-user installations.
  namespace wp = platform::windows::path;
  const std::string normalized = wp::normalize_windows_path(root);
  const wp::WindowsPath parsed{normalized};
  const auto parts = parsed.components();
  if (parts.size() >= 5 && parts[0] == "users" && parts[2] == "appdata" && parts[3] == "local" &&
      parts[4] == "programs") {
    return refuse_cleanup_root(kInstallation);
  }
  return {};
}

}  // namespace quillmere::core::shared::protected_paths
