#pragma once

// What the privacy service asks of the machine's privacy sources: the
// inventory, the clear of a system or application source (true when the
// source was verified empty afterwards), the current revision of a source whose
// traces partly live outside its paths, and pages of details. Windows sources
// are read through the Windows facilities (the stand-in on Linux); the Linux
// sources are the user's own files. Nothing is kept between calls.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

class PrivacySourcePlatform {
 public:
  virtual ~PrivacySourcePlatform() = default;

  [[nodiscard]] virtual std::expected<PrivacySourceInventory, PlatformError> scan_privacy_traces(
      const CancellationProbe& probe) const = 0;
  [[nodiscard]] virtual std::expected<bool, PlatformError> clear_system_privacy_traces(
      SystemPrivacySourceKind kind) const = 0;
  // A clear that deletes files deletes them through `deleter`, noted in its journal.
  [[nodiscard]] virtual std::expected<bool, PlatformError> clear_application_traces(
      ApplicationTraceKind kind, const TraceDeleter& deleter) const = 0;
  [[nodiscard]] virtual std::expected<std::optional<std::string>, PlatformError> privacy_sources_revision(
      SystemPrivacySourceKind kind) const = 0;
  [[nodiscard]] virtual std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError>
  read_privacy_registry_details(SystemPrivacySourceKind kind, std::uint64_t offset, std::uint32_t limit) const = 0;
  [[nodiscard]] virtual std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_recent_item_details(
      ApplicationTraceKind kind, std::uint64_t offset, std::uint32_t limit) const = 0;
  // How the path of a file of one of its sources reads to the user, where it differs from the path
  // this host reaches it by: a Windows source's file as Windows names it (its drive and folders),
  // never where the stand-in machine keeps it. None: the host path is what the user knows.
  [[nodiscard]] virtual std::optional<std::string> shown_path(const Path& /*host_path*/) const { return std::nullopt; }
};

// The Windows sources, read through the Windows facilities handed in.
[[nodiscard]] std::expected<PrivacySourceInventory, PlatformError> scan_windows_privacy_sources(
    const platform::windows::api::WindowsApi& windows, const CancellationProbe& probe);
[[nodiscard]] std::unique_ptr<PrivacySourcePlatform> windows_privacy_sources(
    const platform::windows::api::WindowsApi& windows);

// The folders of a Linux user the sources live in.
struct LinuxPrivacyFolders {
  Path home;
  Path config_home;  // XDG_CONFIG_HOME, else ~/.config
  Path cache_home;   // XDG_CACHE_HOME, else ~/.cache
  Path data_home;    // XDG_DATA_HOME, else ~/.local/share
  // Where installed programs are looked for (never the user's PATH).
  std::vector<Path> program_folders = {"/usr/bin", "/usr/local/bin", "/snap/bin"};
  // Where distributions install a browser's own program file behind its launcher.
  std::vector<Path> library_folders = {"/usr/lib", "/usr/lib64", "/usr/local/lib"};
  // History files the shells were pointed at ($HISTFILE, and zsh's in $ZDOTDIR).
  std::vector<Path> history_files;
  // The folder of zsh's own files ($ZDOTDIR, else the home folder), whose ".zshrc" names the
  // history file zsh keeps; none: not read.
  std::optional<Path> zsh_folder;
};

// From HOME and the XDG variables of this process; none without a home folder.
[[nodiscard]] std::optional<LinuxPrivacyFolders> linux_privacy_folders_from_environment();
[[nodiscard]] std::expected<PrivacySourceInventory, PlatformError> scan_linux_privacy_sources(
    const LinuxPrivacyFolders& folders, const CancellationProbe& probe);
[[nodiscard]] std::unique_ptr<PrivacySourcePlatform> linux_privacy_sources(LinuxPrivacyFolders folders);

}  // namespace quillmere::core::privacy
