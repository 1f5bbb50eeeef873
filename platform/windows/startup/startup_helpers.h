#pragma once

// The small routines every startup source provider shares: splitting a command
// line as Windows splits one, expanding %NAME% references, classifying a target
// by its extension, reading a file's last-write time, and the three judgements
// about the file an item starts (its version strings, its signature trust and
// whether it is there). None of them fails: absence is the answer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

// The tokens of a command line by the rules of the system's command-line
// splitter: the first token by its rule for a program name (a quoted name ends
// at the next quote; no escapes), the rest by its rule for arguments
// (backslashes before a quote halve, quotes group, "" inside quotes is a quote).
// An empty or blank text has no tokens.
[[nodiscard]] std::vector<std::string> split_windows_command_line(std::string_view text);

// Looks one environment variable up; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The Windows machine's environment (nothing set when no machine is installed).
[[nodiscard]] EnvironmentLookup machine_environment(const api::WindowsApi& windows);

// One left-to-right pass: "%NAME%" with NAME set becomes its value (not scanned
// again); an unset or empty name stays as written with both signs; a closing
// sign never opens the next reference; a lone "%" stays.
[[nodiscard]] std::string expand_percent_environment_variables(std::string_view text,
                                                               const EnvironmentLookup& environment);
[[nodiscard]] std::string expand_percent_environment_variables(const api::WindowsApi& windows, std::string_view text);

// By the file extension: exe/com executable; js/cmd/bat/ps1/vbs script; an
// empty extension (a name ending in a dot) or any other other; no path or no
// extension unknown. ASCII case is ignored.
[[nodiscard]] StartupTargetKind classify_startup_target_kind(const std::optional<std::string>& path);

// The extension of a Windows path's file name ("" for "name."), nothing when it has none.
[[nodiscard]] std::optional<std::string> windows_path_extension(std::string_view path);

// The last-write time of what the Windows path names (links followed), in Unix
// milliseconds; nothing when it cannot be read or lies before 1970.
[[nodiscard]] std::optional<std::uint64_t> path_modified_unix_millis(const api::WindowsApi& windows,
                                                                     std::string_view path);

// Whether the path names a regular file (links followed).
[[nodiscard]] bool is_regular_windows_file(const api::WindowsApi& windows, std::string_view path);
// Whether the file-system metadata of the path can be read.
[[nodiscard]] bool windows_path_metadata_readable(const api::WindowsApi& windows, std::string_view path);

struct ExecutableVersionMetadata {
  std::optional<std::string> product_name;
  std::optional<std::string> file_description;
  std::optional<std::string> company_name;
  std::optional<std::string> product_version;
};

// The four strings of the first translation of the file's version resource;
// nothing when the path is not a regular file or has no readable resource.
[[nodiscard]] std::optional<ExecutableVersionMetadata> read_executable_version_metadata(const api::WindowsApi& windows,
                                                                                        std::string_view path);

// The embedded signature only: unsigned, invalid, or verified (system when the
// caller judged the item part of the operating system); unknown without a
// regular file.
[[nodiscard]] StartupTrustState verify_executable_trust(const api::WindowsApi& windows,
                                                        const std::optional<std::string>& path, bool system_hint);

enum class TargetPresence : std::uint8_t { present, missing, undetermined };

// Missing only when the path is absolute on a drive that is there and names
// nothing; a share, device or verbatim path, a relative path and an absent
// drive are undetermined.
[[nodiscard]] TargetPresence probe_target_presence(const api::WindowsApi& windows, std::string_view path);

// The last component of a Windows path text; nothing for a bare root or a
// path that ends in a parent reference.
[[nodiscard]] std::optional<std::string> windows_path_file_name(std::string_view path);

// ASCII letters changed, every other byte kept.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
[[nodiscard]] std::string ascii_uppercase(std::string_view text);

using base::text::trim_unicode_white_space;
[[nodiscard]] bool is_blank(std::string_view text);

// One source's scan while its provider runs: the provider's time is measured
// from construction to `finish`, on the clock of `windows` (which must outlive it).
class SourceScanInProgress {
 public:
  SourceScanInProgress(const api::WindowsApi& windows, std::string_view source_id, bool required);
  [[nodiscard]] std::vector<PlatformStartupItem>& items() noexcept { return scan_.items; }
  [[nodiscard]] PlatformStartupSourceScan finish(StartupCoverageStatus status,
                                                 std::optional<StartupCoverageReason> reason);

 private:
  const api::WindowsApi* windows_;
  std::int64_t start_ns_;
  PlatformStartupSourceScan scan_;
};

// Whole milliseconds since `start` on the facilities' clock (api/facilities_time.h).
[[nodiscard]] std::uint64_t elapsed_millis_since(const api::WindowsApi& windows, std::int64_t start_ns);
[[nodiscard]] std::int64_t monotonic_now_ns(const api::WindowsApi& windows);

}  // namespace quillmere::platform::windows::startup
