#pragma once

// The fixed diagnostic text of the platform records that travel to elevated
// helpers. Both sides hash these texts (the executable digest of an elevated
// uninstall, the startup artifact digest), so they must render identically:
// record "Name { field: value, ... }", optional "None"/"Some(v)", list "[a, b]",
// tuple "(a, b)", texts and paths quoted with their characters escaped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::elevation {

// A text between double quotes: backslash, double quote, tab, carriage return,
// line feed and NUL escaped by a backslash, other non-printable and combining
// characters as \u{hex}.
[[nodiscard]] std::string render_text(std::string_view text);
// As a text, and a single quote escaped too; bytes that are not UTF-8 as \xHH.
[[nodiscard]] std::string render_path(const std::filesystem::path& path);
[[nodiscard]] std::string render_optional(const std::optional<std::string>& rendered);
[[nodiscard]] std::string render_sequence(std::span<const std::string> rendered, char open, char close);

struct PlatformFileId {
  std::uint32_t volume_serial_number = 0;
  std::uint64_t file_index = 0;
};
struct PlatformExecutableIdentity {
  std::uint64_t length = 0;
  std::optional<unsigned __int128> modified_ns;
  std::optional<unsigned __int128> created_ns;
  PlatformFileId platform_file_id;
};
struct PlatformControlledExecutable {
  std::filesystem::path canonical_path;
  PlatformExecutableIdentity identity;
};

enum class StartupConfiguredState : std::uint8_t { enabled, disabled, unknown, not_applicable };
enum class StartupScope : std::uint8_t { current_user, user, all_users, machine, system };
enum class StartupSourceKind : std::uint8_t {
  registry_run,
  startup_folder,
  scheduled_task,
  service,
  packaged_startup_task,
  launch_agent,
  launch_daemon,
  login_item,
  background_task,
  embedded_item,
  advanced_auto_run,
};
enum class StartupControlCapability : std::uint8_t {
  toggleable,
  elevation_required,
  remove_only,
  system_managed,
  policy_managed,
  view_only,
};
enum class StartupTrigger : std::uint8_t {
  boot,
  user_logon,
  scheduled,
  event,
  keep_alive,
  shell_load,
  application_launch,
  unknown,
};
enum class StartupDiagnosticCode : std::uint8_t {
  access_denied,
  invalid_data,
  missing_identity,
  missing_target,
  state_unavailable,
  unsupported_format,
};
enum class StartupTargetKind : std::uint8_t { executable, application, script, service, task, other, unknown };
enum class CpuCounterSource : std::uint8_t { processor_time, processor_utility };

struct PlatformStartupTarget {
  StartupTargetKind kind = StartupTargetKind::unknown;
  std::string identity_key;
  std::optional<std::filesystem::path> path;
  std::optional<std::string> executable_name;
  std::vector<std::string> arguments;
};

[[nodiscard]] std::string render(const PlatformFileId& id);
[[nodiscard]] std::string render(const PlatformExecutableIdentity& identity);
[[nodiscard]] std::string render(const PlatformControlledExecutable& executable);
[[nodiscard]] std::string render(const PlatformStartupTarget& target);
[[nodiscard]] std::string_view render(StartupConfiguredState value) noexcept;
[[nodiscard]] std::string_view render(StartupScope value) noexcept;
[[nodiscard]] std::string_view render(StartupSourceKind value) noexcept;
[[nodiscard]] std::string_view render(StartupControlCapability value) noexcept;
[[nodiscard]] std::string_view render(StartupTrigger value) noexcept;
[[nodiscard]] std::string_view render(StartupDiagnosticCode value) noexcept;
[[nodiscard]] std::string_view render(StartupTargetKind value) noexcept;
[[nodiscard]] std::string_view render(CpuCounterSource value) noexcept;
// 0 is the 32-bit view; any other value the 64-bit one.
[[nodiscard]] std::string_view render_registry_view(std::uint32_t value) noexcept;

// Lower-case hexadecimal BLAKE3 digest of a rendering.
[[nodiscard]] std::string rendering_digest(std::string_view rendering);

}  // namespace quillmere::platform::elevation
