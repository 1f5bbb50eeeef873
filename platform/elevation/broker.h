#pragma once

// The elevated broker: the program started a second time with administrator
// rights, once per application session. It connects back to the application's
// loopback listener, proves itself with the session token and then starts one
// privileged helper per launch request. It writes no log and prints nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/elevation/protocol.h"
#include "platform/error/platform_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::elevation {

inline constexpr std::string_view kBrokerSwitchPrefix = "--quillmere-elevation-helper";
inline constexpr std::string_view kBrokerSwitch = "--quillmere-elevation-helper-v1";

// Codes of the protocol's own failures (the Windows error space, which the
// protocol speaks); system failures carry the host's error number.
inline constexpr std::uint32_t kAccessDeniedCode = 5;
inline constexpr std::uint32_t kInvalidDataCode = 13;
inline constexpr std::uint32_t kInvalidParameterCode = 87;
inline constexpr std::uint32_t kCancelledCode = 1223;
inline constexpr std::uint32_t kHandshakeTimeoutCode = 1460;

// Secrets travel on standard input, one line each, never on a command line or
// in the environment: any local user can read /proc/<pid>/cmdline.
struct ElevationBrokerArguments {
  std::uint16_t port = 0;
  std::string token;  // 64 hexadecimal digits of either case, kept as given
  std::uint32_t caller_pid = 0;
  std::uint64_t caller_start_time = 0;  // clock ticks after boot, as /proc reports it
};

// `arguments` is the whole list: the program, the switch, the port, the caller's
// pid and start time. `token_line` is what arrived on standard input.
[[nodiscard]] std::optional<ElevationBrokerArguments> parse_elevation_broker_arguments(
    std::span<const std::string> arguments, std::string_view token_line);

// Reads one line (without its line feed) of at most `limit` bytes from `descriptor`.
// Nothing when the line is longer or the read fails.
[[nodiscard]] std::optional<std::string> read_secret_line(host::NativeDescriptor descriptor, std::size_t limit = 128);

// How a helper is started: its arguments after the program path, the secret it
// reads from standard input (if any) and its temporary folder (if any).
struct HelperCommand {
  std::vector<std::string> arguments;
  std::optional<std::string> standard_input;
  std::optional<std::filesystem::path> temporary_folder;
  friend bool operator==(const HelperCommand&, const HelperCommand&) = default;
};

// The helper's command for a launch request, or kInvalidParameterCode when a
// parameter fails its check (uninstalls are never started as a helper).
[[nodiscard]] std::expected<HelperCommand, std::uint32_t> helper_command_line_for_launch_request(
    const LaunchRequest& request);

// Absolute, distinct, and in the same folder.
[[nodiscard]] bool validate_helper_file_pair(const std::filesystem::path& request,
                                             const std::filesystem::path& response);

struct SpawnedHelper {
  std::uint32_t pid = 0;
  friend bool operator==(const SpawnedHelper&, const SpawnedHelper&) = default;
};
struct UninstallProcess {
  std::uint32_t pid = 0;
  friend bool operator==(const UninstallProcess&, const UninstallProcess&) = default;
};
struct StartedWithoutProcess {
  friend bool operator==(const StartedWithoutProcess&, const StartedWithoutProcess&) = default;
};
struct RejectedLaunch {
  std::uint32_t code = 0;
  LaunchRejectionReason reason = LaunchRejectionReason::native;
  friend bool operator==(const RejectedLaunch&, const RejectedLaunch&) = default;
};
using HelperLaunchOutcome = std::variant<SpawnedHelper, UninstallProcess, StartedWithoutProcess, RejectedLaunch>;

// The answer to a failed uninstall: the native code when the failure is one of
// the system's own, 13 otherwise; "itemChanged" when the system no longer
// matches the request.
[[nodiscard]] RejectedLaunch rejected_uninstall(error::PlatformErrorCode code, std::uint32_t native_code) noexcept;

// What the broker needs of its host; the real one is linux_broker_services().
struct BrokerServices {
  explicit BrokerServices(host::MonotonicClock clock) : now(std::move(clock)) {}
  // Whether the process runs elevated; an error code when that cannot be read.
  std::function<std::expected<bool, std::uint32_t>()> token_elevation;
  // Carries out an uninstall; empty where this build has no executor.
  std::function<HelperLaunchOutcome(const UninstallRequest&)> run_uninstall;
  // The program helpers are started from (the broker's own executable).
  std::function<std::expected<std::filesystem::path, std::uint32_t>()> own_executable;
  // The program the caller must be running, when it is checked.
  std::optional<std::filesystem::path> caller_executable;
  // The clock the wait for the caller's end of the connection reads: the one the broker's process
  // built at its start.
  host::MonotonicClock now;
};

// Elevated means effective uid 0, or the stand-in machine's elevation property; its waits on `now`.
[[nodiscard]] BrokerServices linux_broker_services(host::MonotonicClock now);

class LineRelay;

// Starts one capability. Settings and startup files must lie in a private
// folder of the caller (`caller_uid`). A started helper's standard output and
// error are read by `relay`, its lines marked with the capability's name.
[[nodiscard]] HelperLaunchOutcome launch_requested_helper_process(const LaunchRequest& request,
                                                                  const BrokerServices& services,
                                                                  std::uint32_t caller_uid,
                                                                  LineRelay* relay = nullptr);

struct BrokerFailure {
  std::uint32_t code = 0;
  std::string message;
};

// Runs one session to its end. Success ends the process with 0, a failure with 70.
[[nodiscard]] std::expected<void, BrokerFailure> run_elevation_broker(const ElevationBrokerArguments& arguments,
                                                                      const BrokerServices& services);

}  // namespace quillmere::platform::elevation
