#include "platform/windows/uninstall/native_dispatch.h"

#include <chrono>
#include <cstdio>

#include "base/log/log.h"
#include "platform/host/process.h"
#include "platform/host/process_tree.h"
#include "platform/host/superuser_only.h"
#include "platform/inventory/inventory_records.h"
#include "platform/windows/api/facilities_time.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory_common/registry_text.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/uninstall/package_client_uninstall.h"
#include "platform/windows/uninstall/packaged_removal.h"
#include "platform/windows/uninstall/trusted_launches.h"
#include "platform/windows/uninstall/user_context_launch.h"

namespace quillmere::platform::windows::uninstall {

namespace {

using DispatchErrorKind = NativeUninstallErrorKind;
namespace dispatch_inventory = platform::inventory;

constexpr std::string_view kNativeDispatchLog = "quillmere_platform::windows::native_uninstall";
constexpr std::string_view kNativeDispatchMsiLog = "quillmere_platform::windows::native_uninstall::msi";
constexpr std::string_view kNativeElevatedLog = "quillmere_platform::windows::native_uninstall::elevated";
constexpr std::string_view kDispatchUninstallKeys = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr std::uint32_t kDispatchElevationRequired = 740;

NativeUninstallError dispatch_error(DispatchErrorKind kind, std::optional<std::uint32_t> code = std::nullopt) {
  return {kind, code};
}

// --- Registered uninstallers --------------------------------------------------

RegistrationQuery dispatch_revalidate_registered(const api::WindowsApi& windows,
                                                 const dispatch_inventory::RegisteredUninstall& target) {
  auto command = reread_uninstall_registration(windows, target.key_name, target.machine_scope, target.registry64);
  if (!command) return std::unexpected(command.error());
  if (!*command) return NativeRegistrationState::absent;
  const auto digest = digest_registered_uninstaller(windows, **command, target.key_name, target.machine_scope);
  if (digest && digest->kind == target.command_kind && digest->digest == target.uninstaller_digest) {
    return NativeRegistrationState::installed;
  }
  std::vector<base::log::Field> fields{{"application_id", windows_registry_application_id(target.key_name, target.machine_scope)},
                           {"registry_view", target.registry64 ? "Registry64" : "Registry32"},
                           {"stage", "revalidate"}};
  if (!digest) {
    const auto& rejection = digest.error();
    fields.emplace_back("reason", platform::inventory::uninstall_diagnostic_name(rejection.diagnostic));
    fields.emplace_back("detail", rejection.reason);
    fields.emplace_back("target_kind", rejection.target_kind);
    fields.emplace_back("native_code", rejection.native_code ? "Some(" + std::to_string(*rejection.native_code) + ")"
                                                             : std::string("None"));
  } else {
    fields.emplace_back("reason", "command_identity_changed");
  }
  base::log::event(base::log::Level::Warn, kNativeDispatchLog, "windows_uninstall_registration_changed", fields);
  return std::unexpected(dispatch_error(DispatchErrorKind::registration_changed));
}

using LaunchOutcome = UninstallLaunchOutcome;

// Through the broker; the status the uninstaller ended with, as a Windows code.
LaunchOutcome dispatch_launch_elevated(const api::WindowsApi& windows, const elevation::UninstallRequest& request,
                                       std::string_view executor_kind, const std::stop_token& stop,
                                       const ElevatedUninstallOptions& elevated) {
  const auto ran = run_authorized_elevated_uninstall(windows, request, executor_kind, stop, windows.clock, elevated);
  if (ran.abandoned) return {0U, true};
  if (!ran.exit_status) return {std::unexpected(ran.exit_status.error())};
  const auto* tools = windows.tools;
  return {tools != nullptr ? tools->windows_exit_code(*ran.exit_status) : *ran.exit_status};
}

// A machine registration's uninstaller: an executable is started with the user's rights and
// goes through the broker only when it demands elevation; a batch script always does.
LaunchOutcome dispatch_launch_machine_registered(const api::WindowsApi& windows,
                                                 const dispatch_inventory::RegisteredUninstall& target,
                                                 const RegisteredUninstallCommand& command,
                                                 const UninstallLaunch& launch, const std::stop_token& stop,
                                                 const ElevatedUninstallOptions& elevated,
                                                 const UninstallerStarted& started) {
  const auto request = new_registered_uninstall_request(target.key_name, target.registry64, target.uninstaller_digest);
  if (std::holds_alternative<BatchScriptCommand>(command)) {
    return dispatch_launch_elevated(windows, request, "registered-batch-script", stop, elevated);
  }
  if (std::holds_alternative<Rundll32UninstallCommand>(command)) {
    return dispatch_launch_elevated(windows, request, "registered-rundll32", stop, elevated);
  }
  // Started with the user's rights, it needed no authorization: told before the wait, as the
  // uninstaller may run for long. A stand-in program demanding rights it was not started with
  // ends at once with the code such a start fails with (740): that is the start's failure, not
  // an exit code, and it is known only once the program has ended; the broker starts it then.
  TreeLaunchHooks hooks;
  hooks.waiting_after = elevated.waiting_after;
  hooks.started = [&started](std::uint32_t pid) {
    base::log::info(kNativeElevatedLog, "application_uninstall_launch_policy",
                    {{"executor_kind", "windows_registered"}, {"authorization", "not_required"}});
    if (started) started(pid);
  };
  auto direct = launch_with_own_rights(windows, launch, stop, hooks);
  if (direct.abandoned || !direct.exit_code || *direct.exit_code != kDispatchElevationRequired) return direct;
  base::log::info(kNativeElevatedLog, "application_uninstall_launch_policy",
                  {{"executor_kind", "windows_registered"},
                   {"authorization", "required"},
                   {"reason", "windows_elevation_required"}});
  return dispatch_launch_elevated(windows, request, "windows_registered", stop, elevated);
}

NativeUninstallRun dispatch_run_registered(const api::WindowsApi& windows,
                                           const dispatch_inventory::RegisteredUninstall& target,
                                           const std::stop_token& stop, const ElevatedUninstallOptions& elevated,
                                           const UninstallerStarted& started) {
  const auto preflight = dispatch_revalidate_registered(windows, target);
  if (!preflight) return {std::unexpected(preflight.error())};
  if (*preflight != NativeRegistrationState::installed)
    return {std::unexpected(dispatch_error(DispatchErrorKind::registration_changed))};
  const auto command = reread_uninstall_registration(windows, target.key_name, target.machine_scope, target.registry64);
  if (!command) return {std::unexpected(command.error())};
  if (!*command) return {std::unexpected(dispatch_error(DispatchErrorKind::registration_changed))};
  const auto classified =
      classify_registered_uninstall_command(windows, **command, target.key_name, target.machine_scope);
  if (!classified || registered_command_kind(*classified) != target.command_kind) {
    return {std::unexpected(dispatch_error(DispatchErrorKind::registration_changed))};
  }
  const std::string application_id = windows_registry_application_id(target.key_name, target.machine_scope);
  const auto* rundll32 = std::get_if<Rundll32UninstallCommand>(&*classified);
  LaunchOutcome ran;
  if (const auto* script = std::get_if<UserPowershellScriptCommand>(&*classified)) {
    ran = run_registered_powershell_script(windows, script->script, script->arguments, stop);
  } else if (const auto* winget = std::get_if<WingetProductCommand>(&*classified)) {
    if (target.machine_scope) {
      // The machine's registration: winget runs as this application's child, not as a user
      // command. It is the user's own App Installer: the superuser runs it as the logged-on user.
      const auto process = build_winget_uninstall_process(windows, winget->product_code);
      if (!process) return {std::unexpected(process.error())};
      ran = launch_as_logged_on_user(windows, *process, stop);
    } else {
      ran = run_winget_product_uninstall(windows, winget->product_code, stop);
    }
  } else {
    const auto launch = uninstall_launch_of(*classified);
    if (!launch) return {std::unexpected(launch.error())};
    if (rundll32 != nullptr) {
      base::log::info(kNativeDispatchLog, "windows_registered_rundll32_uninstall_requested",
                      {{"application_id", application_id},
                       {"host_kind", rundll32->host_kind},
                       {"entry_point_kind", rundll32->entry_point_kind},
                       {"parameters_present", rundll32->parameters_present},
                       {"elevation_requested", target.machine_scope}});
    }
    if (const auto* script = std::get_if<BatchScriptCommand>(&*classified)) {
      base::log::info(kNativeDispatchLog, "windows_registered_batch_uninstall_requested",
                      {{"application_id", application_id},
                       {"scope", target.machine_scope ? "machine" : "current_user"},
                       {"target_kind", uninstall_target_kind(script->path)},
                       {"arguments_present", !script->arguments.empty()},
                       {"elevation_requested", target.machine_scope}});
    }
    ran = target.machine_scope
              ? dispatch_launch_machine_registered(windows, target, *classified, *launch, stop, elevated, started)
              : shell_launch_uninstaller(windows, *launch,
                                         rundll32 != nullptr ? "registered-rundll32"
                                         : std::holds_alternative<BatchScriptCommand>(*classified)
                                             ? "registered-batch-script"
                                             : "windows_registered",
                                         stop, started);
  }
  if (ran.abandoned) return {false, true};
  if (!ran.exit_code) return {std::unexpected(ran.exit_code.error())};
  const std::uint32_t code = *ran.exit_code;
  // Whatever the uninstaller exited with is its own answer and goes through the policy: a
  // declined prompt is told by the launch, never by an exit code.
  const auto postflight = dispatch_revalidate_registered(windows, target);
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  base::log::info(
      kNativeDispatchLog, "windows_uninstall_postflight",
      {{"application_id", application_id},
       {"registry_view", target.registry64 ? "Registry64" : "Registry32"},
       {"exit_code", static_cast<std::int32_t>(code)},
       {"exit_code_hex", std::string(hex)},
       {"registration_state",
        std::string(native_registration_state_name(postflight ? std::optional(*postflight) : std::nullopt))},
       {"state_error",
        postflight ? std::string("none") : std::string(native_uninstall_error_name(postflight.error().kind))},
       {"state_native_code", postflight || !postflight.error().native_code
                                 ? std::string("None")
                                 : "Some(" + std::to_string(*postflight.error().native_code) + ")"}});
  const bool nvidia = rundll32 != nullptr && rundll32->result_policy == Rundll32ResultPolicy::nvidia_installer;
  auto verdict = registered_uninstall_result(code, nvidia ? ExitCodePolicy::nvidia_installer : ExitCodePolicy::standard,
                                             postflight);
  if (!verdict && verdict.error().kind == DispatchErrorKind::user_cancelled) {
    base::log::info(kNativeDispatchLog, "windows_registered_uninstall_cancelled",
                    {{"application_id", application_id},
                     {"reason", "vendor_cancelled"},
                     {"result_policy", "nvidia_installer"},
                     {"exit_code_hex", "0xE0E00001"}});
  }
  return {std::move(verdict)};
}

// --- Windows Installer ----------------------------------------------------------

enum class DispatchMsiContext : std::uint8_t { not_installed, current_user, machine };

std::expected<DispatchMsiContext, NativeUninstallError> dispatch_msi_product_context(const api::WindowsApi& windows,
                                                                                     std::string_view product_code) {
  auto* installer = windows.installer;
  if (installer == nullptr) return std::unexpected(dispatch_error(DispatchErrorKind::unsupported));
  bool user = false;
  bool machine = false;
  for (std::uint32_t index = 0;; ++index) {
    const auto entry = installer->enum_products(product_code, api::install_context::kAll, index);
    if (!entry) {
      if (entry.error() != api::win_status::kNoMoreItems) {
        return std::unexpected(
            dispatch_error(DispatchErrorKind::native_failure, static_cast<std::uint32_t>(entry.error())));
      }
      break;
    }
    if (entry->context == api::install_context::kMachine) {
      machine = true;
    } else if (entry->context == api::install_context::kUserManaged ||
               entry->context == api::install_context::kUserUnmanaged) {
      user = true;
    } else {
      return DispatchMsiContext::not_installed;
    }
  }
  if (user && machine) return std::unexpected(dispatch_error(DispatchErrorKind::registration_changed));
  return machine ? DispatchMsiContext::machine
         : user  ? DispatchMsiContext::current_user
                 : DispatchMsiContext::not_installed;
}

RegistrationQuery dispatch_msi_product_state(const api::WindowsApi& windows,
                                             const dispatch_inventory::MsiUninstall& target) {
  return query_msi_product_state(windows, target.product_code, target.machine_context);
}

RegistrationQuery dispatch_msi_state_in_context(const api::WindowsApi& windows, std::string_view product_code,
                                                bool machine_scope) {
  const auto context = dispatch_msi_product_context(windows, product_code);
  if (!context) return std::unexpected(context.error());
  if (*context == DispatchMsiContext::not_installed) return NativeRegistrationState::absent;
  if ((*context == DispatchMsiContext::machine) != machine_scope) {
    return std::unexpected(dispatch_error(DispatchErrorKind::registration_changed));
  }
  switch (windows.installer->query_product_state(product_code)) {
    case api::install_state::kDefault:
      return NativeRegistrationState::installed;
    case api::install_state::kUnknown:
    case api::install_state::kAbsent:
      return NativeRegistrationState::absent;
    default:
      return NativeRegistrationState::incomplete;
  }
}

void dispatch_log_msi_state(std::string_view application_id, std::string_view stage, const RegistrationQuery& state) {
  base::log::info(
      kNativeDispatchMsiLog, "windows_msi_uninstall_state",
      {{"application_id", std::string(application_id)},
       {"stage", std::string(stage)},
       {"registration_state",
        std::string(native_registration_state_name(state ? std::optional(*state) : std::nullopt))},
       {"state_error", state ? std::string("none") : std::string(native_uninstall_error_name(state.error().kind))},
       {"native_code", state || !state.error().native_code
                           ? std::string("None")
                           : "Some(" + std::to_string(*state.error().native_code) + ")"}});
}

NativeUninstallRun dispatch_run_msi(const api::WindowsApi& windows, const dispatch_inventory::MsiUninstall& target,
                                    const std::stop_token& stop, const ElevatedUninstallOptions& elevated) {
  const auto started = api::facilities_now(windows);
  const std::string application_id = windows_registry_application_id(target.product_code, target.machine_context);
  const auto preflight = dispatch_msi_product_state(windows, target);
  dispatch_log_msi_state(application_id, "preflight", preflight);
  if (!preflight) return {std::unexpected(preflight.error())};
  if (*preflight != NativeRegistrationState::installed)
    return {std::unexpected(dispatch_error(DispatchErrorKind::registration_changed))};
  base::log::info(kNativeDispatchMsiLog, "windows_msi_uninstall_started",
                  {{"application_id", application_id},
                   {"scope", target.machine_context ? "Machine" : "CurrentUser"},
                   {"action", "uninstall"}});
  std::expected<std::uint32_t, NativeUninstallError> attempt =
      std::unexpected(dispatch_error(DispatchErrorKind::registration_changed));
  if (!target.machine_context) {
    attempt = windows.installer->configure_product(target.product_code, 0, api::install_state::kAbsent,
                                                   "REBOOT=ReallySuppress");
  } else if (is_braced_product_code(target.product_code)) {
    // The machine's products change only with elevated rights: the broker runs the installer.
    const auto ran = dispatch_launch_elevated(windows, new_msi_uninstall_request(target.product_code), "windows_msi",
                                              stop, elevated);
    if (ran.abandoned) return {false, true};
    attempt = ran.exit_code;
  }
  const auto postflight = dispatch_msi_product_state(windows, target);
  dispatch_log_msi_state(application_id, "postflight", postflight);
  base::log::info(
      kNativeDispatchMsiLog, "windows_msi_uninstall_finished",
      {{"application_id", application_id},
       {"exit_code", attempt ? "Some(" + std::to_string(*attempt) + ")" : std::string("None")},
       {"launch_error", attempt ? std::string("none") : std::string(native_uninstall_error_name(attempt.error().kind))},
       {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
  if (!attempt) return {std::unexpected(attempt.error())};
  return {msi_uninstall_result(*attempt, postflight && *postflight == NativeRegistrationState::absent)};
}

}  // namespace

RegistrationQuery query_msi_product_state(const api::WindowsApi& windows, std::string_view product_code,
                                          bool machine_scope) {
  return dispatch_msi_state_in_context(windows, product_code, machine_scope);
}

std::expected<std::optional<std::string>, NativeUninstallError> reread_uninstall_registration(
    const api::WindowsApi& windows, std::string_view key_name, bool machine_scope, bool registry64) {
  auto* registry = windows.registry;
  if (registry == nullptr) return std::unexpected(dispatch_error(DispatchErrorKind::unsupported));
  api::RegistryOpenOptions options;
  options.view = registry64 ? api::RegistryView::Key64 : api::RegistryView::Key32;
  auto changed = [&](std::string_view stage, std::optional<std::uint32_t> code, std::string_view kind) {
    base::log::warn(kNativeDispatchLog, "windows_uninstall_registration_changed",
                    {{"application_id", windows_registry_application_id(key_name, machine_scope)},
                     {"registry_view", registry64 ? "Registry64" : "Registry32"},
                     {"stage", stage},
                     {"native_code", code ? "Some(" + std::to_string(*code) + ")" : std::string("None")},
                     {"error_kind", kind}});
  };
  auto kind_of = [](api::WinStatus code) -> std::string_view {
    if (code == api::win_status::kFileNotFound) return "NotFound";
    return code == api::win_status::kAccessDenied ? "PermissionDenied" : "Uncategorized";
  };
  auto key = registry->open_key(machine_scope ? api::RegistryRoot::LocalMachine : api::RegistryRoot::CurrentUser,
                                std::string(kDispatchUninstallKeys) + std::string(key_name), options);
  if (!key) {
    if (key.error() == api::win_status::kFileNotFound) return std::optional<std::string>();
    const auto code = static_cast<std::uint32_t>(key.error());
    changed("open_registry", code, kind_of(key.error()));
    return std::unexpected(dispatch_error(DispatchErrorKind::native_failure, code));
  }
  const auto value = (*key)->query_value("UninstallString");
  if (!value) {
    changed("read_command", static_cast<std::uint32_t>(value.error()), kind_of(value.error()));
    return std::unexpected(dispatch_error(DispatchErrorKind::registration_changed));
  }
  auto command = inventory::read_registry_text_value(**key, "UninstallString");
  if (!command) {
    // A value of another type: there is no command to run, and no code to tell.
    changed("read_command", std::nullopt, "InvalidData");
    return std::unexpected(dispatch_error(DispatchErrorKind::registration_changed));
  }
  return command;
}

std::optional<std::string> registered_uninstaller_folder(const api::WindowsApi& windows,
                                                         const dispatch_inventory::RegisteredUninstall& registration) {
  const auto command = reread_uninstall_registration(windows, registration.key_name, registration.machine_scope,
                                                     registration.registry64);
  if (!command || !*command) return std::nullopt;
  const auto classified =
      classify_registered_uninstall_command(windows, **command, registration.key_name, registration.machine_scope);
  if (!classified) return std::nullopt;
  const std::string* program = nullptr;
  if (const auto* executable = std::get_if<ExecutableCommand>(&*classified)) program = &executable->path;
  if (const auto* script = std::get_if<BatchScriptCommand>(&*classified)) program = &script->path;
  if (program == nullptr) return std::nullopt;
  const auto folder = platform::windows::path::WindowsPath(*program).parent();
  if (!folder) return std::nullopt;
  return folder->text();
}

std::expected<UninstallLaunch, NativeUninstallError> uninstall_launch_of(const RegisteredUninstallCommand& command) {
  if (const auto* executable = std::get_if<ExecutableCommand>(&command)) {
    auto arguments = split_quoted_arguments(executable->arguments);
    if (!arguments) return std::unexpected(dispatch_error(DispatchErrorKind::registration_changed));
    return UninstallLaunch{executable->path, std::move(*arguments)};
  }
  if (const auto* script = std::get_if<BatchScriptCommand>(&command)) {
    auto arguments = split_quoted_arguments(script->arguments);
    if (!arguments) return std::unexpected(dispatch_error(DispatchErrorKind::registration_changed));
    return UninstallLaunch{script->path, std::move(*arguments)};
  }
  // rundll32 reads its own command line: the argument line that was validated goes as one piece.
  if (const auto* rundll32 = std::get_if<Rundll32UninstallCommand>(&command)) {
    return UninstallLaunch{rundll32->host, {rundll32->arguments}};
  }
  // User PowerShell scripts and winget products run under programs located here, never the registration's.
  return std::unexpected(dispatch_error(DispatchErrorKind::unsupported));
}

bool is_braced_product_code(std::string_view text) noexcept {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if ((i == 9 || i == 14 || i == 19 || i == 24) ? c != '-' : !hex) return false;
  }
  return true;
}

std::optional<NativeUninstallError> refuse_elevated_program(const std::filesystem::path& host_program) {
  const auto only = host::changeable_by_superuser_only(host_program);
  if (only && *only) return std::nullopt;
  base::log::warn(kNativeDispatchLog, "windows_uninstall_elevated_program_refused",
                  {{"reason", only ? "writable_by_others" : "unreadable"}});
  return dispatch_error(DispatchErrorKind::unsupported);
}

RegistrationQuery query_native_uninstall_registration_state(const api::WindowsApi& windows,
                                                            const NativeUninstallCommand& target) {
  if (const auto* msi = std::get_if<dispatch_inventory::MsiUninstall>(&target))
    return dispatch_msi_product_state(windows, *msi);
  if (const auto* scoop = std::get_if<dispatch_inventory::ScoopUninstall>(&target)) {
    return resolve_scoop_uninstall(windows, scoop->app_name, scoop->global, scoop->install_root, scoop->marker_digest,
                                   scoop->script_digest);
  }
  if (const auto* chocolatey = std::get_if<dispatch_inventory::ChocolateyUninstall>(&target)) {
    const auto& package = chocolatey->target;
    return resolve_chocolatey_uninstall(windows, package.package_name, package.install_root, package.marker_digest,
                                        package.executable);
  }
  if (const auto* registered = std::get_if<dispatch_inventory::RegisteredUninstall>(&target)) {
    return dispatch_revalidate_registered(windows, *registered);
  }
  return query_appx_package_state(windows, std::get<dispatch_inventory::PackagedUninstall>(target).package_full_name);
}

NativeUninstallRun run_native_uninstall(const api::WindowsApi& windows, const NativeUninstallCommand& target,
                                        const std::stop_token& stop, const ElevatedUninstallOptions& elevated,
                                        const UninstallerStarted& started) {
  if (const auto* msi = std::get_if<dispatch_inventory::MsiUninstall>(&target))
    return dispatch_run_msi(windows, *msi, stop, elevated);
  if (const auto* registered = std::get_if<dispatch_inventory::RegisteredUninstall>(&target))
    return dispatch_run_registered(windows, *registered, stop, elevated, started);
  if (const auto* scoop = std::get_if<dispatch_inventory::ScoopUninstall>(&target))
    return run_scoop_uninstall(windows, *scoop, stop);
  if (const auto* chocolatey = std::get_if<dispatch_inventory::ChocolateyUninstall>(&target))
    return run_chocolatey_uninstall(windows, *chocolatey, stop, elevated);
  return uninstall_appx_package(windows, std::get<dispatch_inventory::PackagedUninstall>(target).package_full_name,
                                stop);
}

}  // namespace quillmere::platform::windows::uninstall
