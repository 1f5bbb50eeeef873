#pragma once

// Runs one task's recipe inside the elevated maintenance helper: the filled
// script goes to PowerShell as an encoded command, and while it runs the
// script's progress channel is read for step records and phase lines.
//
// The channel's token is random, and a connection counts only when it comes
// from a process this helper started (the recipe host or its children); any
// other connection, or one whose first line is not the token, is closed and
// counted without deciding anything. The run has an overall time-out and can
// be cancelled, so a hung tool never holds the maintenance session for good.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/clock.h"
#include "platform/elevation/maintenance_helper_event.h"
#include "platform/elevation/privileged_run.h"
#include "platform/error/platform_error.h"
#include "platform/host/descriptor.h"
#include "platform/windows/system_maintenance/maintenance_tasks.h"

namespace quillmere::platform::windows::system_maintenance {

inline constexpr auto kMaintenanceRecipeTimeLimit = std::chrono::hours(1);

struct PrivilegedMaintenanceFailure {
  error::PlatformError error;
  std::optional<std::int32_t> native_error_code;
  std::optional<elevation::PrivilegedProcessDiagnostics> diagnostics;
  elevation::PrivilegedProcessFailureStage stage = elevation::PrivilegedProcessFailureStage::preparation;
};

struct MaintenanceRecipeRunOptions {
  std::chrono::milliseconds time_limit = kMaintenanceRecipeTimeLimit;
  // The clock the time limit, the waits for the run and its elapsed time are measured on.
  host::Clock clock;
  MaintenanceCancellation cancelled{};
  // The machine the recipe runs on: its Windows directory and PowerShell are found there.
  api::WindowsApi windows;
};

[[nodiscard]] std::expected<SystemMaintenanceHelperOutcome, PrivilegedMaintenanceFailure>
run_maintenance_recipe_elevated(std::string_view task_id, const MaintenanceProgressSink& progress,
                                const MaintenanceRecipeRunOptions& options);

// The reader's state for one run.
struct MaintenanceProgressChannel {
  std::string token;
  std::string buffer;
  host::UniqueDescriptor listener;
  host::UniqueDescriptor connection;
  bool authenticated = false;
  elevation::PrivilegedRunRecorder* recorder = nullptr;
  // Whether a connection comes from the launched recipe host; every connection when empty.
  std::function<bool(host::NativeDescriptor)> trusted_peer;
};

// Does what can be done without waiting: accepts, reads what arrived, consumes
// whole lines. A failure ends the channel (the run goes on).
[[nodiscard]] std::expected<void, std::string> read_maintenance_progress_channel(
    MaintenanceProgressChannel& channel, const MaintenanceProgressSink& progress);

}  // namespace quillmere::platform::windows::system_maintenance
