#include "core/shared/protected_paths/protected_paths.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "base/json/record.h"
#include "platform/windows/path/windows_path.h"

template <>
struct quillmere::base::json::Enum<quillmere::core::shared::protected_paths::ProtectedPathClass> {
  static constexpr std::string_view name = "ProtectedPathClass";
  static constexpr std::array<std::string_view, 11> names = {
      "unprotected", "volume_root", "volume_metadata", "operating_system_core",    "virtual_file_system",
      "boot_files",  "system_file", "system_folder",   "additional_system_folder", "temporary_folder",
      "user_folder",
  };
};

namespace quillmere::core::shared::protected_paths {
namespace {

using Components = std::vector<std::string>;
using C = ProtectedPathClass;

// A location given as components below a root, and what it protects.
struct Location {
  std::array<std::string_view, 5> components;  // unused trailing slots stay empty
  ProtectedPathClass protection;

  [[nodiscard]] std::size_t size() const noexcept {
    return static_cast<std::size_t>(std::find(components.begin(), components.end(), std::string_view()) -
                                    components.begin());
  }
};

// ---------------------------------------------------------------------------
// Host paths (this machine). Components are compared byte for byte.
//
// item mode: what an analysis neither measures nor offers for removal.
//   /proc /sys /dev /run   kernel and runtime file systems: not data on a disk;
//                          removing there kills processes or devices.
//   /bin /sbin /lib*       the installed system's own binaries and libraries,
//   /usr/{bin,sbin,lib*}   the counterpart of the system's binaries folder.
//   lost+found, .Trash-N   at any volume root: file-system repair data and the
//                          per-volume trash, kept by the system, not the user.
//   volume roots themselves.
// The home, /home and the user folders are not among them: they hold what the
// user measures an analysis for. Their removal as a whole is refused by the
// directory mode below, which the deletion checks ask.
constexpr Location kHostItem[] = {
    {{"proc"}, C::virtual_file_system},
    {{"sys"}, C::virtual_file_system},
    {{"dev"}, C::virtual_file_system},
    {{"run"}, C::virtual_file_system},
    {{"bin"}, C::operating_system_core},
    {{"sbin"}, C::operating_system_core},
    {{"lib"}, C::operating_system_core},
    {{"lib32"}, C::operating_system_core},
    {{"lib64"}, C::operating_system_core},
    {{"libx32"}, C::operating_system_core},
    {{"usr", "bin"}, C::operating_system_core},
    {{"usr", "sbin"}, C::operating_system_core},
    {{"usr", "lib"}, C::operating_system_core},
    {{"usr", "lib32"}, C::operating_system_core},
    {{"usr", "lib64"}, C::operating_system_core},
    {{"usr", "libx32"}, C::operating_system_core},
    {{"usr", "libexec"}, C::operating_system_core},
};
// file mode: also the system's configuration and boot files, installed
// programs and their state as a whole (the package database lives in
// /var/lib), and swap files directly at a volume root. An analysis measures
// these folders; no file of them is offered as a large file.
constexpr Location kHostFile[] = {
    {{"etc"}, C::operating_system_core}, {{"boot"}, C::boot_files},    {{"usr"}, C::system_folder},
    {{"opt"}, C::system_folder},         {{"snap"}, C::system_folder}, {{"var", "lib"}, C::system_folder},
};
constexpr std::string_view kHostSwapFiles[] = {"swapfile", "swap.img", "swap"};
// directory mode: also the rest of the system's variable data and served
// files, and the shared temporary folders, whose entries belong to running
// programs. A scan rooted inside one of these may still walk it.
constexpr Location kHostDirectory[] = {
    {{"tmp"}, C::temporary_folder},
    {{"var", "tmp"}, C::temporary_folder},
    {{"var"}, C::additional_system_folder},
    {{"srv"}, C::additional_system_folder},
};

// ---------------------------------------------------------------------------
// Windows path texts. Components below the volume root, compared after ASCII
// lower-casing.
//
// item mode: recovery and restore data, the recycle bin, and the component
// store, installer cache and system binaries of the Windows folder.
constexpr Location kWindowsItem[] = {
    {{"system volume information"}, C::volume_metadata},
    {{"$recycle.bin"}, C::volume_metadata},
    {{"recovery"}, C::volume_metadata},
    {{"$winreagent"}, C::volume_metadata},
    {{"windows", "winsxs"}, C::operating_system_core},
    {{"windows", "installer"}, C::operating_system_core},
    {{"windows", "system32"}, C::operating_system_core},
};
// file mode: paging, hibernation and crash-dump files at a volume root, and the
// Windows, program and program-data folders with everything below them.
constexpr std::string_view kWindowsRootFiles[] = {"hiberfil.sys", "pagefile.sys", "swapfile.sys", "dumpstack.log.tmp"};
constexpr Location kWindowsFile[] = {
    {{"windows"}, C::system_folder},
    {{"program files"}, C::system_folder},
    {{"program files (x86)"}, C::system_folder},
    {{"programdata"}, C::system_folder},
};
// directory mode: upgrade, reset and installer staging folders at a volume
// root, the legacy profile junction, and every user's temporary folder.
constexpr Location kWindowsDirectory[] = {
    {{"$windows.~bt"}, C::additional_system_folder},
    {{"$windows.~ws"}, C::additional_system_folder},
    {{"$sysreset"}, C::additional_system_folder},
    {{"$getcurrent"}, C::additional_system_folder},
    {{"config.msi"}, C::additional_system_folder},
    {{"msocache"}, C::additional_system_folder},
    {{"perflogs"}, C::additional_system_folder},
    {{"documents and settings"}, C::additional_system_folder},
    {{"boot"}, C::additional_system_folder},
    {{"onedrivetemp"}, C::additional_system_folder},
    {{"users", "*", "appdata", "local", "temp"}, C::temporary_folder},
};

// ---------------------------------------------------------------------------

bool component_matches(std::string_view pattern, std::string_view component) {
  return pattern == "*" || pattern == component;
}

// True when `components` starts with the location (so it is the location or below it).
bool starts_with(const Components& components, const Location& location) {
  const std::size_t size = location.size();
  if (components.size() < size) {
    return false;
  }
  return std::equal(location.components.begin(), location.components.begin() + static_cast<std::ptrdiff_t>(size),
                    components.begin(), component_matches);
}

std::optional<ProtectedPathClass> first_match(std::span<const Location> table, const Components& components) {
  for (const Location& location : table) {
    if (starts_with(components, location)) {
      return location.protection;
    }
  }
  return std::nullopt;
}

// Directory-mode locations give way when the scan itself is rooted inside them.
std::optional<ProtectedPathClass> directory_match(std::span<const Location> table, const Components& path,
                                                  const std::optional<Components>& reference) {
  for (const Location& location : table) {
    if (starts_with(path, location) && !(reference && starts_with(*reference, location))) {
      return location.protection;
    }
  }
  return std::nullopt;
}

// Resolves "." and ".." lexically; ".." at the root stays at the root.
void push_component(Components& components, std::string component) {
  if (component.empty() || component == ".") {
    return;
  }
  if (component == "..") {
    if (!components.empty()) components.pop_back();
    return;
  }
  components.push_back(std::move(component));
}

Components host_components(const std::filesystem::path& path) {
  const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::path("/") / path;
  Components components;
  for (const auto& part : absolute.relative_path()) {
    push_component(components, part.native());
  }
  return components;
}

std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

Components windows_components(std::string_view text) {
  const platform::windows::path::WindowsPath parsed{std::string(text)};
  Components components;
  for (const auto part : parsed.components()) {
    push_component(components, ascii_lower(part));
  }
  return components;
}

bool is_host_trash(std::string_view name) {
  if (name == ".Trash") return true;
  constexpr std::string_view prefix = ".Trash-";
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The components of the path below the deepest volume root containing it
// ("/" always counts as one).
Components below_volume_root(const Components& path, const HostProtectionContext& context) {
  std::size_t depth = 0;
  for (const auto& root : context.volume_roots) {
    const Components root_components = host_components(root);
    if (root_components.size() <= path.size() && root_components.size() > depth &&
        std::equal(root_components.begin(), root_components.end(), path.begin())) {
      depth = root_components.size();
    }
  }
  return Components(path.begin() + static_cast<std::ptrdiff_t>(depth), path.end());
}

}  // namespace

ProtectedPathClass classify_protected_system_path(const std::filesystem::path& path,
                                                  const std::filesystem::path& reference, ProtectionMode mode,
                                                  const HostProtectionContext& context) {
  if (mode == ProtectionMode::none) {
    return C::unprotected;
  }
  const Components components = host_components(path);

  // Item mode and above.
  if (components.empty()) {
    return C::volume_root;
  }
  if (auto match = first_match(kHostItem, components)) {
    return *match;
  }
  const Components below = below_volume_root(components, context);
  if (below.empty()) {
    return C::volume_root;
  }
  if (below.front() == "lost+found" || is_host_trash(below.front())) {
    return C::volume_metadata;
  }
  if (mode == ProtectionMode::item) {
    return C::unprotected;
  }

  // File mode and above.
  if (below.size() == 1 &&
      std::find(std::begin(kHostSwapFiles), std::end(kHostSwapFiles), below.front()) != std::end(kHostSwapFiles)) {
    return C::system_file;
  }
  if (auto match = first_match(kHostFile, components)) {
    return *match;
  }
  if (mode == ProtectionMode::file) {
    return C::unprotected;
  }

  // Directory mode.
  const auto same_as = [&](const std::filesystem::path& other) {
    return !other.empty() && host_components(other) == components;
  };
  if (components == Components{"home"} || same_as(context.home) ||
      std::any_of(context.user_folders.begin(), context.user_folders.end(), same_as)) {
    return C::user_folder;
  }
  const std::optional<Components> reference_components =
      reference.empty() ? std::nullopt : std::optional<Components>(host_components(reference));
  return directory_match(kHostDirectory, components, reference_components).value_or(C::unprotected);
}

ProtectedPathClass classify_protected_windows_path(std::string_view path, std::string_view reference,
                                                   ProtectionMode mode) {
  if (mode == ProtectionMode::none) {
    return C::unprotected;
  }
  const Components components = windows_components(path);
  if (auto match = first_match(kWindowsItem, components)) {
    return *match;
  }
  if (mode == ProtectionMode::item) {
    return C::unprotected;
  }
  if (components.size() == 1 && std::find(std::begin(kWindowsRootFiles), std::end(kWindowsRootFiles),
                                          components.front()) != std::end(kWindowsRootFiles)) {
    return C::system_file;
  }
  if (auto match = first_match(kWindowsFile, components)) {
    return *match;
  }
  if (mode == ProtectionMode::file) {
    return C::unprotected;
  }
  const std::optional<Components> reference_components =
      reference.empty() ? std::nullopt : std::optional<Components>(windows_components(reference));
  return directory_match(kWindowsDirectory, components, reference_components).value_or(C::unprotected);
}

}  // namespace quillmere::core::shared::protected_paths
