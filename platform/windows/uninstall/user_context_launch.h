#pragma once

// Starting an uninstaller with no more rights than the logged-on user has.
//
// A user's uninstaller (a current-user registration's program, started as the
// shell would start it) and the console tools that uninstall for the user
// (Windows PowerShell running a script, winget, Scoop) run in the user's
// context: as a plain child when this process is not elevated, and with the
// account of the desktop shell's process when it is. Elevated means the process
// token says so, or this host's effective user is the superuser: a program the
// superuser starts runs with every right, whatever the token of the stand-in
// says. Whatever still has to start with this process's own rights while it is
// the superuser (a machine registration's uninstaller, the machine's winget) is
// held to the broker's standard first: nobody but the superuser could have
// placed or changed it, at any level of its path, and no link leads to it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/process_tree.h"
#include "platform/windows/uninstall/native_dispatch.h"

namespace quillmere::platform::windows::uninstall {

// An uninstaller's process tree still running this long after its start is
// told once in the log.
inline constexpr std::chrono::milliseconds kUninstallerTreeWaitingAfter{30'000};

// What a launch tells around its wait: `started` once the program runs and
// before the wait begins (never for a start that failed), with its process id;
// the waiting line after `waiting_after`.
struct TreeLaunchHooks {
  UninstallerStarted started;
  std::chrono::milliseconds waiting_after = kUninstallerTreeWaitingAfter;
};

// The wait for an uninstaller's tree with its waiting line, and its finished line.
[[nodiscard]] host::ProcessTreeWaitOptions uninstaller_tree_wait_options(
    std::chrono::milliseconds waiting_after = kUninstallerTreeWaitingAfter);
void log_uninstaller_tree_finished(const host::ProcessTreeOutcome& outcome);

// The text in double quotes, each double quote inside written as a backslash
// and a double quote; nothing else changes (backslashes are never doubled).
[[nodiscard]] std::string quote_command_line_argument(std::string_view text);

// The command line of a launch with a token: the quoted program, then a
// space and the quoted argument for each argument.
[[nodiscard]] std::string interactive_shell_command_line(std::string_view program,
                                                         const std::vector<std::string>& arguments);

// What a program's C runtime reads back from its command line (the program's
// own name first): the argument list a launch by command line hands it.
[[nodiscard]] std::vector<std::string> command_line_arguments_as_read(std::string_view command_line);

// Whether this process acts elevated: its token on the machine `windows` says
// so, or the host's effective user is the superuser.
[[nodiscard]] bool uninstall_process_elevated(const api::WindowsApi& windows);

// Runs the program (a Windows path) with the arguments in the user's context
// and waits for its process tree; `executor_kind` names the caller in the log
// ("windows_registered_powershell", "windows_winget", "windows_scoop").
// `added_environment` ("NAME=value") is set on top of the context's environment.
[[nodiscard]] UninstallLaunchOutcome run_user_context_uninstall_command(
    const api::WindowsApi& windows, const UninstallLaunch& launch, std::string_view executor_kind,
    const std::stop_token& stop, const std::vector<std::string>& added_environment = {});

// The shell's start of a current-user registration's uninstaller with its
// default verb ("windows_registered", "registered-batch-script",
// "registered-rundll32"): as the shell's own account, waited for as a tree.
// `started` is told the uninstaller's process id once it runs.
[[nodiscard]] UninstallLaunchOutcome shell_launch_uninstaller(const api::WindowsApi& windows,
                                                              const UninstallLaunch& launch,
                                                              std::string_view executor_kind,
                                                              const std::stop_token& stop,
                                                              const UninstallerStarted& started = {});

// Starts the program as the logged-on user (this process's own account when
// it is not elevated) and waits for its tree, without the log lines of a
// user-context command.
[[nodiscard]] UninstallLaunchOutcome launch_as_logged_on_user(const api::WindowsApi& windows,
                                                              const UninstallLaunch& launch,
                                                              const std::stop_token& stop,
                                                              const std::vector<std::string>& added_environment = {});

// Starts the program with this process's own rights and waits for its tree.
// While this process is the superuser the program must pass
// `refuse_elevated_program` first; refused, nothing starts.
[[nodiscard]] UninstallLaunchOutcome launch_with_own_rights(const api::WindowsApi& windows,
                                                            const UninstallLaunch& launch, const std::stop_token& stop,
                                                            const TreeLaunchHooks& hooks = {});

}  // namespace quillmere::platform::windows::uninstall
