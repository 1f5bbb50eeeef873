#pragma once

// Which locations the program never deletes from or descends into, whatever a
// rule, a scan or a user selection asks. The answer depends on the mode the
// caller works in: the stricter the mode, the more is protected. Every mode
// includes what the modes below it protect.
//
// Two dialects: host paths (this machine, compared byte for byte) and Windows
// path texts (the stand-in world, components compared ignoring ASCII case).
// The tables of both live in protected_paths.cpp, side by side.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quillmere::core::shared::protected_paths {

enum class ProtectionMode : std::uint8_t {
  // No protection: the caller has its own rules.
  none = 0,
  // Items of a disk analysis and analysis entries the user selects.
  item = 1,
  // Files: large files and selected files.
  file = 2,
  // Directories: scan roots and the folders a directory scan walks.
  directory = 3,
};

enum class ProtectedPathClass : std::uint8_t {
  unprotected,
  // A volume root itself.
  volume_root,
  // What the system keeps at a volume root for itself: recovery data, the
  // recycle bin / trash, file-system repair folders.
  volume_metadata,
  // The core of the installed operating system (its binaries and libraries).
  operating_system_core,
  // Kernel and runtime file systems: entries there are not files on a disk.
  virtual_file_system,
  // Boot loader and kernels.
  boot_files,
  // Paging, hibernation and swap files at a volume root.
  system_file,
  // Installed programs and their shared data.
  system_folder,
  // Further system folders that a directory walk must not enter.
  additional_system_folder,
  // Temporary folders, unless the scan itself is rooted inside them.
  temporary_folder,
  // The home folder and the user folders themselves (not their contents);
  // directory mode only: the other modes measure and list what they hold.
  user_folder,
};

// What a host classification needs to know about this machine and user: the
// callers fill it from the known user folders and the local volume listing.
struct HostProtectionContext {
  // Mount points of the local volumes; "/" is always treated as one.
  std::vector<std::filesystem::path> volume_roots;
  std::filesystem::path home;
  // Desktop, Documents, Downloads and the other user folders.
  std::vector<std::filesystem::path> user_folders;
};

// Host paths. The reference path is the scan root (or the system volume root
// for deletion checks); only the directory mode reads it. ".." components are
// resolved lexically; callers pass canonical paths.
[[nodiscard]] ProtectedPathClass classify_protected_system_path(const std::filesystem::path& path,
                                                                const std::filesystem::path& reference,
                                                                ProtectionMode mode,
                                                                const HostProtectionContext& context);

// Windows path texts (drive, UNC and verbatim forms; "/" or "\" separators).
[[nodiscard]] ProtectedPathClass classify_protected_windows_path(std::string_view path, std::string_view reference,
                                                                 ProtectionMode mode);

}  // namespace quillmere::core::shared::protected_paths
