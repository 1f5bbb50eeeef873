#include "platform/windows/uninstall/user_context_launch.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/log/log.h"
#include "platform/host/process.h"
#include "platform/host/process_tree.h"
#include "platform/windows/api/facilities_time.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::uninstall {

namespace {

constexpr std::string_view kUserLaunchLog = "quillmere_platform::windows::native_uninstall";
constexpr std::string_view kShellLaunchMode = "shell_default";
constexpr std::uint32_t kUserLaunchCancelled = 1223;

using UserLaunchErrorKind = NativeUninstallErrorKind;

std::string user_launch_code_text(const NativeUninstallError& error) {
  switch (error.kind) {
    case UserLaunchErrorKind::launch_unconfirmed:
    case UserLaunchErrorKind::native_failure:
    case UserLaunchErrorKind::native_failure_after_removal:
      return std::to_string(error.native_code.value_or(kErrorGenFailure));
    default:
      return "none";
  }
}

UninstallLaunchOutcome user_launch_failure(UserLaunchErrorKind kind, std::optional<std::uint32_t> code = {}) {
  return {std::unexpected(NativeUninstallError{kind, code}), false};
}

std::string_view desktop_stage_name(api::DesktopShellFailure::Stage stage) {
  using Stage = api::DesktopShellFailure::Stage;
  switch (stage) {
    case Stage::ShellWindow:
      return "shell_window";
    case Stage::ShellProcessIdentity:
      return "shell_process_identity";
    case Stage::ShellProcessOpen:
      return "shell_process_open";
    case Stage::ShellTokenOpen:
      return "shell_token_open";
    case Stage::EnvironmentCreate:
      return "environment_create";
  }
  return "shell_window";
}

// Starts the host program (an absolute path) as given and waits for its tree,
// writing the tree's own waiting and finished lines. `hooks.started` is told
// once the program runs, before the wait: a start that failed never calls it.
UninstallLaunchOutcome start_and_wait_for_tree(const api::WindowsApi& windows, host::ProcessTreeCommand command,
                                               const std::stop_token& stop, const TreeLaunchHooks& hooks = {}) {
  auto options = uninstaller_tree_wait_options(hooks.waiting_after);
  if (hooks.started) options.started = [&](std::uint32_t root_pid) { hooks.started(root_pid); };
  const auto waited = host::spawn_and_wait_for_process_tree(command, stop, windows.clock, options);
  if (!waited) {
    if (waited.error().failure == host::ProcessTreeWaitFailure::cancelled) return {0U, true};
    return user_launch_failure(UserLaunchErrorKind::native_failure, native_code_of_io_error(waited.error().io));
  }
  log_uninstaller_tree_finished(*waited);
  const auto* tools = windows.tools;
  return {tools != nullptr ? tools->windows_exit_code(waited->exit_code) : waited->exit_code};
}

std::optional<std::filesystem::path> resolve_user_program(const api::WindowsApi& windows,
                                                          std::string_view windows_program) {
  const auto* tools = windows.tools;
  return tools != nullptr ? tools->resolve_tool(windows_program) : std::nullopt;
}

// What a program started for the user runs as. Not elevated: this process's
// own account. Elevated: the desktop shell's account, and nothing when there
// is none (a failed stage).
struct UserAccount {
  std::optional<host::ProcessAccount> account;
  std::optional<std::vector<std::string>> environment;
};

std::expected<UserAccount, api::DesktopShellFailure> desktop_user_account(const api::WindowsApi& windows) {
  const auto* elevation = windows.elevation;
  if (elevation == nullptr) return std::unexpected(api::DesktopShellFailure{});
  auto shell = elevation->desktop_shell_account();
  if (!shell) return std::unexpected(shell.error());
  UserAccount user;
  // When the logged-on user is the superuser too, the program runs with the
  // rights that user has anyway: nothing changes hands.
  if (shell->user_id != 0 || !host::process_acts_as_superuser()) {
    user.account = host::ProcessAccount{shell->user_id, shell->group_id};
  }
  user.environment = std::move(shell->environment);
  return user;
}

void add_environment(std::optional<std::vector<std::string>>& environment, const std::vector<std::string>& added) {
  if (added.empty()) return;
  if (!environment) {
    environment = host::environment_with(added);
    return;
  }
  for (const auto& entry : added) {
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(*environment, [&](const std::string& existing) { return existing.starts_with(name); });
    environment->push_back(entry);
  }
}


}  // namespace

host::ProcessTreeWaitOptions uninstaller_tree_wait_options(std::chrono::milliseconds waiting_after) {
  host::ProcessTreeWaitOptions options;
  options.waiting_after = waiting_after;
  options.waiting = [](std::uint32_t root, bool root_exited, std::uint64_t tracked, std::uint64_t active) {
    base::log::info(kUserLaunchLog, "windows_uninstaller_process_tree_waiting",
                    {{"root_pid", root},
                     {"root_exited", root_exited},
                     {"tracked_descendant_count", tracked},
                     {"active_descendant_count", active}});
  };
  return options;
}

void log_uninstaller_tree_finished(const host::ProcessTreeOutcome& outcome) {
  base::log::info(kUserLaunchLog, "windows_uninstaller_process_tree_finished",
                  {{"descendant_count", outcome.descendant_count},
                   {"ignored_preexisting_count", outcome.ignored_preexisting_count},
                   {"vanished_before_tracking_count", outcome.vanished_before_tracking_count},
                   {"elapsed_ms", outcome.elapsed_ms}});
}

std::string quote_command_line_argument(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char c : text) {
    if (c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string interactive_shell_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = quote_command_line_argument(program);
  for (const auto& argument : arguments) {
    line.push_back(' ');
    line += quote_command_line_argument(argument);
  }
  return line;
}

// The C runtime's reading: white space separates arguments outside quotes; 2n
// backslashes before a quote give n and the quote opens or closes; 2n+1 give n
// and a literal quote; backslashes elsewhere stand as written.
std::vector<std::string> command_line_arguments_as_read(std::string_view line) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_argument) arguments.push_back(std::exchange(current, {}));
      in_argument = false;
      ++i;
      continue;
    }
    in_argument = true;
    if (c == '\\') {
      std::size_t run = 0;
      while (i < line.size() && line[i] == '\\') {
        ++run;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        current.append(run / 2, '\\');
        if (run % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

bool uninstall_process_elevated(const api::WindowsApi& windows) {
  if (host::process_acts_as_superuser()) return true;
  const auto* elevation = windows.elevation;
  return elevation != nullptr && elevation->is_elevated();
}

UninstallLaunchOutcome launch_with_own_rights(const api::WindowsApi& windows, const UninstallLaunch& launch,
                                              const std::stop_token& stop, const TreeLaunchHooks& hooks) {
  const auto program = resolve_user_program(windows, launch.program);
  if (!program) return user_launch_failure(UserLaunchErrorKind::native_failure, kErrorFileNotFound);
  // Started by the superuser, it runs with every right: held to the broker's standard.
  if (host::process_acts_as_superuser()) {
    if (auto refused = refuse_elevated_program(*program)) return {std::unexpected(*refused), false};
  }
  return start_and_wait_for_tree(windows, {program->string(), launch.arguments, std::nullopt}, stop, hooks);
}

UninstallLaunchOutcome launch_as_logged_on_user(const api::WindowsApi& windows, const UninstallLaunch& launch,
                                                const std::stop_token& stop,
                                                const std::vector<std::string>& added_environment) {
  const auto program = resolve_user_program(windows, launch.program);
  if (!program) return user_launch_failure(UserLaunchErrorKind::native_failure, kErrorFileNotFound);
  UserAccount user;
  if (uninstall_process_elevated(windows)) {
    auto desktop = desktop_user_account(windows);
    if (!desktop) return user_launch_failure(UserLaunchErrorKind::native_failure, desktop.error().code);
    user = std::move(*desktop);
  }
  add_environment(user.environment, added_environment);
  return start_and_wait_for_tree(
      windows, {program->string(), launch.arguments, std::move(user.environment), user.account}, stop);
}

UninstallLaunchOutcome run_user_context_uninstall_command(const api::WindowsApi& windows, const UninstallLaunch& launch,
                                                          std::string_view executor_kind, const std::stop_token& stop,
                                                          const std::vector<std::string>& added_environment) {
  const auto started = api::facilities_now(windows);
  const std::string kind(executor_kind);
  const auto* elevation = windows.elevation;
  bool elevated = host::process_acts_as_superuser();
  if (!elevated && elevation != nullptr) {
    const auto token = elevation->token_elevation();
    if (!token) return user_launch_failure(UserLaunchErrorKind::native_failure, token.error().code);
    elevated = *token;
  }
  const std::string_view context = elevated ? "interactive_shell" : "current_process";
  base::log::info(kUserLaunchLog, "application_uninstall_user_command_requested",
                  {{"executor_kind", kind}, {"launch_context", std::string(context)}});

  const auto ran = [&]() -> UninstallLaunchOutcome {
    if (!elevated) {
      const auto program = resolve_user_program(windows, launch.program);
      if (!program) return user_launch_failure(UserLaunchErrorKind::native_failure, kErrorFileNotFound);
      std::optional<std::vector<std::string>> environment;
      add_environment(environment, added_environment);
      return start_and_wait_for_tree(windows, {program->string(), launch.arguments, std::move(environment)}, stop);
    }
    auto user = desktop_user_account(windows);
    if (!user) {
      base::log::warn(kUserLaunchLog, "application_uninstall_shell_user_context_failed",
                      {{"stage", std::string(desktop_stage_name(user.error().stage))},
                       {"native_code", user.error().code}});
      return user_launch_failure(UserLaunchErrorKind::native_failure, user.error().code);
    }
    // Started with another account's token, the program is named exactly: an absolute path to a file.
    const auto program = resolve_user_program(windows, launch.program);
    std::error_code probe;
    if (!program || !program->is_absolute() || !std::filesystem::is_regular_file(*program, probe)) {
      return user_launch_failure(UserLaunchErrorKind::unsupported);
    }
    // The program reads its arguments back from the command line the token launch hands it.
    auto arguments = command_line_arguments_as_read(interactive_shell_command_line(program->string(), launch.arguments));
    if (!arguments.empty()) arguments.erase(arguments.begin());
    add_environment(user->environment, added_environment);
    bool process_started = false;
    TreeLaunchHooks hooks;
    hooks.started = [&process_started](std::uint32_t) { process_started = true; };
    auto outcome = start_and_wait_for_tree(
        windows, {program->string(), std::move(arguments), std::move(user->environment), user->account}, stop, hooks);
    // Only a start that failed is this stage's; a wait that failed afterwards is the tree wait's own.
    if (!outcome.abandoned && !outcome.exit_code && !process_started) {
      base::log::warn(kUserLaunchLog, "application_uninstall_shell_user_context_failed",
                      {{"stage", "process_create"}, {"native_code", user_launch_code_text(outcome.exit_code.error())}});
    }
    return outcome;
  }();

  if (ran.abandoned) return ran;
  if (ran.exit_code) {
    base::log::info(kUserLaunchLog, "application_uninstall_user_command_finished",
                    {{"executor_kind", kind},
                     {"launch_context", std::string(context)},
                     {"exit_code", *ran.exit_code},
                     {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
  } else {
    base::log::warn(kUserLaunchLog, "application_uninstall_user_command_failed",
                    {{"executor_kind", kind},
                     {"launch_context", std::string(context)},
                     {"platform_error", std::string(native_uninstall_error_name(ran.exit_code.error().kind))},
                     {"native_code", user_launch_code_text(ran.exit_code.error())}});
  }
  return ran;
}

UninstallLaunchOutcome shell_launch_uninstaller(const api::WindowsApi& windows, const UninstallLaunch& launch,
                                                std::string_view executor_kind, const std::stop_token& stop,
                                                const UninstallerStarted& started_hook) {
  const auto started = api::facilities_now(windows);
  const std::string kind(executor_kind);
  base::log::info(kUserLaunchLog, "application_uninstall_shell_launch_requested",
                  {{"executor_kind", kind}, {"launch_mode", std::string(kShellLaunchMode)}});
  const auto request_failed = [&](std::uint32_t code) {
    if (code == kUserLaunchCancelled) {
      base::log::info(kUserLaunchLog, "application_uninstall_shell_launch_cancelled",
                      {{"executor_kind", kind},
                       {"launch_mode", std::string(kShellLaunchMode)},
                       {"native_code", code},
                       {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
      return user_launch_failure(UserLaunchErrorKind::user_cancelled);
    }
    base::log::warn(kUserLaunchLog, "application_uninstall_shell_launch_failed",
                    {{"executor_kind", kind},
                     {"launch_mode", std::string(kShellLaunchMode)},
                     {"stage", "request"},
                     {"native_code", code},
                     {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
    return user_launch_failure(UserLaunchErrorKind::native_failure, code);
  };

  if (windows.shell != nullptr) {
    if (const auto status = windows.shell->admit_program_execution(launch.program);
        status != api::win_status::kSuccess) {
      return request_failed(static_cast<std::uint32_t>(status));
    }
  }
  const auto program = resolve_user_program(windows, launch.program);
  if (!program) return request_failed(kErrorFileNotFound);
  // The shell starts what it is asked to as the logged-on user: an elevated
  // caller's rights never reach a user's uninstaller.
  UserAccount user;
  if (uninstall_process_elevated(windows)) {
    auto desktop = desktop_user_account(windows);
    if (!desktop) return request_failed(desktop.error().code);
    user = std::move(*desktop);
  }
  bool process_started = false;
  TreeLaunchHooks hooks;
  hooks.started = [&](std::uint32_t pid) {
    process_started = true;
    if (started_hook) started_hook(pid);
    base::log::info(kUserLaunchLog, "application_uninstall_shell_process_started",
                    {{"executor_kind", kind},
                     {"launch_mode", std::string(kShellLaunchMode)},
                     {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
  };
  auto ran = start_and_wait_for_tree(
      windows, {program->string(), launch.arguments, std::move(user.environment), user.account}, stop, hooks);
  if (ran.abandoned) return ran;
  // Nothing started: the shell's request itself failed.
  if (!process_started && !ran.exit_code) {
    return request_failed(ran.exit_code.error().native_code.value_or(kErrorGenFailure));
  }
  if (ran.exit_code) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", *ran.exit_code);
    base::log::info(kUserLaunchLog, "application_uninstall_shell_process_finished",
                    {{"executor_kind", kind},
                     {"launch_mode", std::string(kShellLaunchMode)},
                     {"exit_code", *ran.exit_code},
                     {"exit_code_hex", "0x" + std::string(hex)},
                     {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
  } else {
    base::log::warn(kUserLaunchLog, "application_uninstall_shell_process_wait_failed",
                    {{"executor_kind", kind},
                     {"launch_mode", std::string(kShellLaunchMode)},
                     {"platform_error", std::string(native_uninstall_error_name(ran.exit_code.error().kind))},
                     {"native_code", user_launch_code_text(ran.exit_code.error())},
                     {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
  }
  return ran;
}

}  // namespace quillmere::platform::windows::uninstall
