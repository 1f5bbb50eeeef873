#pragma once

// Uninstalls that need administrator rights run through the elevation broker.
// What crosses into the broker never carries a command line: it names only
// what is to be uninstalled (a machine's Windows Installer product; a machine
// uninstall registration by key name, view and the digest of its command; a
// Chocolatey package by name, install root and the digests of its description
// and of the client program), and the broker derives the command itself from the machine's state of the
// moment, refusing when that state no longer matches. The broker starts the
// uninstaller and keeps it unreaped; this side waits for its process tree,
// bounded and cancellable, and reads its exit code from the ended process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>

#include "platform/elevation/broker.h"
#include "platform/elevation/session_client.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/uninstall/native_uninstall_errors.h"

namespace quillmere::platform::windows::uninstall {

[[nodiscard]] elevation::UninstallRequest new_registered_uninstall_request(std::string_view key_name,
                                                                           bool in_64bit_view, std::string_view digest);
[[nodiscard]] elevation::UninstallRequest new_msi_uninstall_request(std::string_view product_code);

// Whether every field is within its bounds: a key name of 1 to 255 bytes that
// is one key (no separator, no control character), digests of 64 lower-case
// hexadecimal digits, a product code of at most 38 bytes, a package name by
// the package name rule and an absolute install root. Checked before the
// request is sent and again by the broker before anything else.
[[nodiscard]] bool uninstall_request_within_bounds(const elevation::UninstallRequest& request) noexcept;

using ElevatedUninstallLaunch =
    std::function<std::expected<elevation::ElevatedHelperProcess, elevation::ElevatedLaunchError>(
        elevation::LaunchRequest)>;

// An uninstaller that has not ended after this long is left to run; its
// result is then unknown and the batch goes on.
inline constexpr std::chrono::milliseconds kElevatedUninstallWait{std::chrono::hours(2)};

struct ElevatedUninstallOptions {
  // The program's launch; none: the uninstaller cannot start.
  ElevatedUninstallLaunch launch;
  std::chrono::milliseconds limit = kElevatedUninstallWait;
  std::chrono::milliseconds poll_interval{200};
  // When an uninstaller's tree still running is told in the log.
  std::chrono::milliseconds waiting_after{30'000};
};

// The uninstaller's process status (the caller maps it to a Windows code), or
// the error; `abandoned` when the wait was given up (stop requested or limit
// passed) while the uninstaller still ran.
struct ElevatedUninstallRun {
  std::expected<std::uint32_t, NativeUninstallError> exit_status = 0U;
  bool abandoned = false;
};

// Asks the broker to start the uninstall and waits for it. `executor_kind`
// names the caller's kind in the log ("windows_msi", "windows_registered",
// "registered-batch-script"); the wait for the uninstaller's tree is timed on `clock`, the elapsed
// time it logs on the clock of `windows`.
[[nodiscard]] ElevatedUninstallRun run_authorized_elevated_uninstall(const api::WindowsApi& windows,
                                                                     const elevation::UninstallRequest& request,
                                                                     std::string_view executor_kind,
                                                                     const std::stop_token& stop,
                                                                     const host::Clock& clock,
                                                                     const ElevatedUninstallOptions& options = {});

// The error a refused launch stands for: the uninstaller may be running when
// the broker's answer was lost; the registration changed when the broker said
// so; a declined prompt is the user's cancellation.
[[nodiscard]] NativeUninstallError elevated_launch_error(const elevation::ElevatedLaunchError& failure) noexcept;

// --- The broker's side ------------------------------------------------------

// Checks the request against the state of the moment of the machine `windows`
// (the broker's own), derives the command and starts it (elevated, as the
// broker is), unreaped so that the requesting side can read its exit code. An
// executable or script any user could have changed is never started, nor a
// Chocolatey client from a root other than the one the machine's own
// environment names.
[[nodiscard]] elevation::HelperLaunchOutcome run_elevated_uninstall_request(const api::WindowsApi& windows,
                                                                            const elevation::UninstallRequest& request);

}  // namespace quillmere::platform::windows::uninstall
