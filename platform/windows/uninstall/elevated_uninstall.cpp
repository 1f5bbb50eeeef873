#include "platform/windows/uninstall/elevated_uninstall.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "platform/command/controlled_command.h"
#include "platform/elevation/helper_run.h"
#include "platform/host/process_tree.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/facilities_time.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/package_sources/package_evidence.h"
#include "platform/windows/package_sources/package_locations.h"
#include "platform/windows/uninstall/native_dispatch.h"
#include "platform/windows/uninstall/package_client_uninstall.h"
#include "platform/windows/uninstall/registered_command.h"
#include "platform/windows/uninstall/trusted_programs.h"
#include "platform/windows/uninstall/user_context_launch.h"

namespace quillmere::platform::windows::uninstall {

namespace {

namespace el = elevation;
using ElevatedErrorKind = NativeUninstallErrorKind;

constexpr std::string_view kElevatedLog = "quillmere_platform::windows::native_uninstall::elevated";
constexpr std::uint32_t kElevatedCancelledCode = 1223;
constexpr std::size_t kRegistrationKeyNameLimit = 255;
constexpr std::size_t kProductCodeLimit = 38;
constexpr std::size_t kInstallRootLimit = 4096;

bool elevated_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One key below the Uninstall key: no separator to reach further down, nothing unprintable.
bool elevated_key_name_within_bounds(std::string_view key_name) {
  if (key_name.empty() || key_name.size() > kRegistrationKeyNameLimit || !base::text::is_valid_utf8(key_name)) {
    return false;
  }
  return std::ranges::none_of(key_name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\\' || c == '/' || byte < 0x20 || byte == 0x7f;
  });
}

// --- The broker's side ------------------------------------------------------

NativeUninstallError executor_error(ElevatedErrorKind kind, std::optional<std::uint32_t> code = std::nullopt) {
  return {kind, code};
}

std::expected<UninstallLaunch, NativeUninstallError> derive_msi_launch(const api::WindowsApi& windows,
                                                                       const el::MsiUninstall& request) {
  if (!is_braced_product_code(request.product_code)) {
    return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  }
  const auto state = query_msi_product_state(windows, request.product_code, true);
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::installed) {
    return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  }
  const auto system = get_windows_system_directory(windows);
  if (!system) return std::unexpected(system.error());
  return UninstallLaunch{*system + "\\msiexec.exe", {"/x", request.product_code, "/qn", "/norestart"}};
}

std::expected<UninstallLaunch, NativeUninstallError> derive_registered_launch(const api::WindowsApi& windows,
                                                                              const el::RegisteredUninstall& request) {
  const auto command = reread_uninstall_registration(windows, request.key_name, true, !request.registry32);
  if (!command) return std::unexpected(command.error());
  if (!*command) return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  const auto digest = digest_registered_uninstaller(windows, **command, request.key_name, true);
  if (!digest || digest->digest != request.digest) {
    return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  }
  const auto classified = classify_registered_uninstall_command(windows, **command, request.key_name, true);
  // Scripts in a user's profile and winget products never run through the broker.
  if (!classified || std::holds_alternative<UserPowershellScriptCommand>(*classified) ||
      std::holds_alternative<WingetProductCommand>(*classified)) {
    return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  }
  // rundll32 loads the library into the elevated process: the library is held to the program's standard.
  if (const auto* rundll32 = std::get_if<Rundll32UninstallCommand>(&*classified)) {
    const std::string& line = rundll32->arguments;  // "<library>",<entry point> [parameters]
    const auto close = line.find('"', 1);
    const auto* mapper = windows.paths;
    const auto library = close == std::string::npos || mapper == nullptr
                             ? std::nullopt
                             : mapper->to_host(std::string_view(line).substr(1, close - 1));
    if (!library) return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
    if (refuse_elevated_program(*library)) {
      return std::unexpected(executor_error(ElevatedErrorKind::native_failure, kErrorAccessDenied));
    }
  }
  return uninstall_launch_of(*classified);
}

// The client is found under the root by the digest the request names, never
// taken from the request itself; only then is the package checked. The root
// must be the one the machine's own environment names: the fallback folder
// under ProgramData can be created by any user, so nothing in it runs with
// these rights, whoever owns it now.
std::expected<std::filesystem::path, NativeUninstallError> derive_chocolatey_program(
    const api::WindowsApi& windows, const el::ChocolateyUninstall& request) {
  const auto& root = request.install_root.value;
  const auto* mapper = windows.paths;
  const auto windows_root = mapper == nullptr ? std::nullopt : mapper->to_windows(root);
  const auto located = package_sources::locate_chocolatey_root(windows);
  if (!windows_root || !located || !paths_match_after_canonicalization(windows, *windows_root, located->path)) {
    return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  }
  if (!located->trusted) return std::unexpected(executor_error(ElevatedErrorKind::unsupported));
  std::optional<command::ControlledExecutable> chosen;
  for (const auto& candidate : {root / "bin" / "choco.exe", root / "choco.exe"}) {
    auto identified = command::identify_controlled_executable(candidate);
    if (identified && digest_controlled_executable(*identified) == request.executable_digest) {
      chosen = std::move(*identified);
      break;
    }
  }
  if (!chosen) return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  const auto state =
      resolve_chocolatey_uninstall(windows, request.package_name, *windows_root, request.marker_digest, *chosen);
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::installed) {
    return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  }
  // Read once more right before the start: the file that runs is the one that was checked.
  auto program = command::revalidate_controlled_executable(*chosen);
  if (!program) return std::unexpected(executor_error(ElevatedErrorKind::registration_changed));
  return std::move(*program);
}

el::RejectedLaunch executor_rejection(const NativeUninstallError& error) {
  switch (error.kind) {
    case ElevatedErrorKind::registration_changed:
      return el::rejected_uninstall(platform::error::PlatformErrorCode::InvalidData, 0);
    case ElevatedErrorKind::user_cancelled:
      return {kElevatedCancelledCode, el::LaunchRejectionReason::native};
    case ElevatedErrorKind::unsupported:
      return el::rejected_uninstall(platform::error::PlatformErrorCode::Unsupported, 50);
    default:
      return {error.native_code.value_or(kErrorGenFailure), el::LaunchRejectionReason::native};
  }
}

}  // namespace

el::UninstallRequest new_registered_uninstall_request(std::string_view key_name, bool in_64bit_view,
                                                      std::string_view digest) {
  return el::RegisteredUninstall{std::string(key_name), !in_64bit_view, std::string(digest)};
}

el::UninstallRequest new_msi_uninstall_request(std::string_view product_code) {
  return el::MsiUninstall{std::string(product_code)};
}

bool uninstall_request_within_bounds(const el::UninstallRequest& request) noexcept {
  if (const auto* msi = std::get_if<el::MsiUninstall>(&request)) {
    return !msi->product_code.empty() && msi->product_code.size() <= kProductCodeLimit;
  }
  if (const auto* registered = std::get_if<el::RegisteredUninstall>(&request)) {
    return elevated_key_name_within_bounds(registered->key_name) && elevated_lower_hex(registered->digest, 64);
  }
  if (const auto* chocolatey = std::get_if<el::ChocolateyUninstall>(&request)) {
    const auto& root = chocolatey->install_root.value;
    return package_sources::is_package_name_text(chocolatey->package_name) &&
           !platform::inventory::ascii_iequal(chocolatey->package_name, "chocolatey") && root.is_absolute() &&
           root.native().size() <= kInstallRootLimit && elevated_lower_hex(chocolatey->marker_digest, 64) &&
           elevated_lower_hex(chocolatey->executable_digest, 64);
  }
  return false;
}

NativeUninstallError elevated_launch_error(const el::ElevatedLaunchError& failure) noexcept {
  if (failure.mutation_state == platform::error::MutationState::MayHaveChanged) {
    return {ElevatedErrorKind::launch_unconfirmed, failure.native_code};
  }
  if (failure.item_changed) return {ElevatedErrorKind::registration_changed, std::nullopt};
  if (failure.native_code == kElevatedCancelledCode) return {ElevatedErrorKind::user_cancelled, std::nullopt};
  return {ElevatedErrorKind::native_failure, failure.native_code};
}

ElevatedUninstallRun run_authorized_elevated_uninstall(const api::WindowsApi& windows, const el::UninstallRequest& request,
                                                       std::string_view executor_kind, const std::stop_token& stop,
                                                       const host::Clock& clock,
                                                       const ElevatedUninstallOptions& options) {
  const auto started = api::facilities_now(windows);
  const std::string kind(executor_kind);
  if (!uninstall_request_within_bounds(request)) {
    base::log::warn(kElevatedLog, "application_uninstall_elevated_request_refused", {{"executor_kind", kind}});
    return {std::unexpected(NativeUninstallError{ElevatedErrorKind::registration_changed, std::nullopt})};
  }
  const auto launch_failed = [&](const el::ElevatedLaunchError& failure) {
    const auto error = elevated_launch_error(failure);
    const bool may_have_started = error.kind == ElevatedErrorKind::launch_unconfirmed;
    if (failure.native_code == kElevatedCancelledCode && !may_have_started) {
      base::log::info(kElevatedLog, "application_uninstall_authorized_launch_cancelled",
                      {{"executor_kind", kind}, {"native_code", failure.native_code}});
    } else {
      base::log::warn(
          kElevatedLog, "application_uninstall_authorized_launch_failed",
          {{"executor_kind", kind}, {"native_code", failure.native_code}, {"may_have_started", may_have_started}});
    }
    return error;
  };
  // The uninstaller the helper started answers only by how its process tree ends.
  const auto collect =
      [&](el::ElevatedHelperProcess& helper) -> std::expected<ElevatedUninstallRun, NativeUninstallError> {
    auto wait = uninstaller_tree_wait_options(options.waiting_after);
    wait.poll_interval = options.poll_interval;
    wait.limit = options.limit;
    const auto waited = host::wait_for_started_process_tree(helper.process_id, stop, clock, wait);
    if (waited) log_uninstaller_tree_finished(*waited);
    // A wait given up (stop requested or limit passed) leaves the uninstaller running: no error of its own.
    const bool given_up = !waited && (waited.error().failure == host::ProcessTreeWaitFailure::cancelled ||
                                      waited.error().failure == host::ProcessTreeWaitFailure::timed_out);
    std::optional<NativeUninstallError> error;
    if (!waited && !given_up) {
      // It ran to its end, but how it ended cannot be told.
      error = waited.error().failure == host::ProcessTreeWaitFailure::exit_unobservable
                  ? NativeUninstallError{ElevatedErrorKind::launch_unconfirmed, kErrorGenFailure}
                  : NativeUninstallError{ElevatedErrorKind::native_failure, native_code_of_io_error(waited.error().io)};
    }
    std::string platform_error = "none";
    if (error) platform_error = native_uninstall_error_name(error->kind);
    if (given_up) {
      platform_error = waited.error().failure == host::ProcessTreeWaitFailure::cancelled ? "Cancelled" : "TimedOut";
    }
    base::log::info(kElevatedLog, "application_uninstall_authorized_process_finished",
                    {{"executor_kind", kind},
                     {"exit_code", waited ? "Some(" + std::to_string(waited->exit_code) + ")" : std::string("None")},
                     {"platform_error", platform_error},
                     {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
    if (waited) return ElevatedUninstallRun{waited->exit_code};
    if (given_up) return ElevatedUninstallRun{0U, true};
    return ElevatedUninstallRun{std::unexpected(*error)};
  };
  auto ran = el::run_elevated_helper<ElevatedUninstallRun, NativeUninstallError>(
      options.launch, {el::LaunchRequest(request), launch_failed, collect});
  if (!ran) return {std::unexpected(ran.error())};
  return std::move(*ran);
}

el::HelperLaunchOutcome run_elevated_uninstall_request(const api::WindowsApi& windows,
                                                       const el::UninstallRequest& request) {
  if (!uninstall_request_within_bounds(request)) {
    return executor_rejection(executor_error(ElevatedErrorKind::registration_changed));
  }
  std::optional<std::filesystem::path> program;
  std::vector<std::string> arguments;
  if (const auto* chocolatey = std::get_if<el::ChocolateyUninstall>(&request)) {
    auto found = derive_chocolatey_program(windows, *chocolatey);
    if (!found) return executor_rejection(found.error());
    // The client runs the package's own scripts elevated: its folder is held to the client's standard.
    const auto* mapper = windows.paths;
    const auto windows_root = mapper == nullptr ? std::nullopt : mapper->to_windows(chocolatey->install_root.value);
    if (!windows_root || refuse_elevated_chocolatey_package(windows, *windows_root, chocolatey->package_name)) {
      return el::RejectedLaunch{kErrorAccessDenied, el::LaunchRejectionReason::native};
    }
    program = std::move(*found);
    arguments = {"uninstall", chocolatey->package_name, "--yes", "--no-progress", "--limit-output"};
  } else {
    std::expected<UninstallLaunch, NativeUninstallError> launch =
        std::unexpected(executor_error(ElevatedErrorKind::unsupported));
    if (const auto* msi = std::get_if<el::MsiUninstall>(&request)) launch = derive_msi_launch(windows, *msi);
    if (const auto* registered = std::get_if<el::RegisteredUninstall>(&request)) {
      launch = derive_registered_launch(windows, *registered);
    }
    if (!launch) return executor_rejection(launch.error());
    const auto* tools = windows.tools;
    program = tools != nullptr ? tools->resolve_tool(launch->program) : std::nullopt;
    arguments = std::move(launch->arguments);
  }
  if (!program) return el::RejectedLaunch{kErrorFileNotFound, el::LaunchRejectionReason::native};
  // Decided here, where the rights are: a program someone else could have changed never runs elevated.
  if (refuse_elevated_program(*program))
    return el::RejectedLaunch{kErrorAccessDenied, el::LaunchRejectionReason::native};
  const auto pid = host::start_unreaped_process_tree_root({program->string(), std::move(arguments), std::nullopt});
  if (!pid) return el::RejectedLaunch{native_code_of_io_error(pid.error()), el::LaunchRejectionReason::native};
  return el::UninstallProcess{*pid};
}

}  // namespace quillmere::platform::windows::uninstall
