#pragma once

// For tests of elevated uninstalls: the broker's own executor carries out each
// request in this process, and its outcome reaches the requesting side as a
// broker session hands it over (a refusal with its code and reason, a started
// uninstaller by its process).

#include <chrono>
#include <expected>
#include <functional>
#include <variant>

#include "platform/elevation/session_client.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/uninstall/elevated_uninstall.h"

namespace quillmere::platform::windows::uninstall {

// Requests are carried out on the machine `windows`; `seen` is told every request before it is.
inline ElevatedUninstallOptions in_process_uninstall_broker(
    const api::WindowsApi& windows, std::function<void(const elevation::UninstallRequest&)> seen) {
  ElevatedUninstallOptions elevated;
  elevated.poll_interval = std::chrono::milliseconds(20);
  elevated.launch = [windows, seen = std::move(seen)](elevation::LaunchRequest request)
      -> std::expected<elevation::ElevatedHelperProcess, elevation::ElevatedLaunchError> {
    const auto* uninstall = std::get_if<elevation::UninstallRequest>(&request);
    if (uninstall == nullptr) return std::unexpected(elevation::ElevatedLaunchError{});
    seen(*uninstall);
    const auto outcome = run_elevated_uninstall_request(windows, *uninstall);
    if (const auto* rejected = std::get_if<elevation::RejectedLaunch>(&outcome)) {
      return std::unexpected(
          elevation::ElevatedLaunchError{rejected->code, platform::error::MutationState::NotAttempted,
                                         rejected->reason == elevation::LaunchRejectionReason::item_changed});
    }
    const auto* started = std::get_if<elevation::UninstallProcess>(&outcome);
    if (started == nullptr) return std::unexpected(elevation::ElevatedLaunchError{});
    return elevation::ElevatedHelperProcess{started->pid, {}, host::testing::ClockForTests().steady()};
  };
  return elevated;
}

}  // namespace quillmere::platform::windows::uninstall
