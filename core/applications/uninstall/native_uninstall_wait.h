#pragma once

// Runs one application's native uninstall on a thread of its own and waits
// for it in short slices, so that a cancel request detaches the waiting side
// at once while the uninstaller (and its thread) run on to their end.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/applications/uninstall/uninstall_execution.h"
#include "platform/error/platform_error.h"
#include "platform/host/clock.h"
#include "platform/host/named_thread.h"
#include "platform/windows/uninstall/native_dispatch.h"

namespace quillmere::core::applications::uninstall {

// Runs the target, telling `started` of an uninstaller it starts; the token asks it to give up
// waiting (the program shuts down).
using NativeUninstallRunner = std::function<platform::windows::uninstall::NativeUninstallRun(
    const NativeUninstallCommand&, const std::stop_token&, const UninstallerStarted& started)>;

// The failure reason a native uninstall error stands for; none for the
// uninstaller's own cancellation, which is no failure.
[[nodiscard]] std::optional<ApplicationUninstallFailureReason> failure_reason_of(
    const platform::windows::uninstall::NativeUninstallError& error);

// The worker threads of one program's uninstallers still running. Each is owned and joined: a
// finished one when the next starts, the rest when the program's services end, after they were
// asked to stop waiting.
class UninstallWorkerThreads {
 public:
  UninstallWorkerThreads() = default;
  UninstallWorkerThreads(const UninstallWorkerThreads&) = delete;
  UninstallWorkerThreads& operator=(const UninstallWorkerThreads&) = delete;
  // Asks every worker to stop waiting, then joins them.
  ~UninstallWorkerThreads();

  // Starts the work on a thread of its own; the system's reason when there is none to be had.
  [[nodiscard]] std::optional<platform::error::PlatformError> start(std::function<void(const std::stop_token&)> work);

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::stop_source stop;
    platform::host::NamedThread thread;
  };
  std::mutex mutex_;
  std::list<Worker> threads_;
};

// `runner` carries out the uninstall (the platform's, on the program's machine); without one, or
// when it throws, the uninstall failed. `started` is told of the uninstaller's start only while
// this side still waits: once the wait is over it may be gone. The uninstaller's run is timed on
// `clock` (the program's).
[[nodiscard]] NativeUninstallOutcome wait_for_native_uninstaller(UninstallWorkerThreads& workers,
                                                                 const NativeComponentInspection& inspection,
                                                                 const std::string& plan_id,
                                                                 const std::stop_token& stop,
                                                                 NativeUninstallRunner runner,
                                                                 UninstallerStarted started,
                                                                 const platform::host::Clock& clock);

}  // namespace quillmere::core::applications::uninstall
