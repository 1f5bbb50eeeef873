#include "platform/windows/uninstall/exit_code_policy.h"

namespace quillmere::platform::windows::uninstall {

namespace {

using PolicyErrorKind = NativeUninstallErrorKind;

NativeUninstallError policy_error(PolicyErrorKind kind, std::optional<std::uint32_t> code = std::nullopt) {
  return {kind, code};
}

bool policy_restart_code(std::uint32_t code) { return code == kExitRestartInitiated || code == kExitRestartRequired; }

bool policy_registration_absent(const RegistrationQuery& query) {
  return query.has_value() && *query == NativeRegistrationState::absent;
}

}  // namespace

UninstallVerdict apply_uninstall_exit_code_policy(std::uint32_t exit_code, ExitCodePolicy policy,
                                                  const RegistrationQuery& postflight) {
  if (exit_code == 0) return false;
  if (policy_restart_code(exit_code)) return true;
  if (policy == ExitCodePolicy::nvidia_installer) {
    if (exit_code == 1) return true;
    if (exit_code == kNvidiaVendorCancelled && postflight.has_value() &&
        *postflight == NativeRegistrationState::installed) {
      return std::unexpected(policy_error(PolicyErrorKind::user_cancelled));
    }
  }
  return std::unexpected(policy_error(PolicyErrorKind::native_failure, exit_code));
}

UninstallVerdict registered_uninstall_result(std::uint32_t exit_code, ExitCodePolicy policy,
                                             const RegistrationQuery& postflight) {
  auto verdict = apply_uninstall_exit_code_policy(exit_code, policy, postflight);
  if (!verdict) {
    if (verdict.error().kind == PolicyErrorKind::native_failure && policy_registration_absent(postflight)) {
      return std::unexpected(policy_error(PolicyErrorKind::native_failure_after_removal, verdict.error().native_code));
    }
    return verdict;
  }
  if (!policy_registration_absent(postflight))
    return std::unexpected(policy_error(PolicyErrorKind::removal_unconfirmed));
  return verdict;
}

UninstallVerdict msi_uninstall_result(std::uint32_t exit_code, bool removed) {
  if (exit_code == 0 || policy_restart_code(exit_code)) {
    if (!removed) return std::unexpected(policy_error(PolicyErrorKind::removal_unconfirmed));
    return exit_code != 0;
  }
  if (removed) return std::unexpected(policy_error(PolicyErrorKind::native_failure_after_removal, exit_code));
  if (exit_code == kExitUserExit) return std::unexpected(policy_error(PolicyErrorKind::user_cancelled));
  return std::unexpected(policy_error(PolicyErrorKind::native_failure, exit_code));
}

UninstallVerdict package_client_uninstall_result(std::uint32_t exit_code, const RegistrationQuery& postflight) {
  if (exit_code != 0 && !policy_restart_code(exit_code))
    return std::unexpected(policy_error(PolicyErrorKind::native_failure, exit_code));
  if (!postflight) return std::unexpected(postflight.error());
  if (*postflight != NativeRegistrationState::absent)
    return std::unexpected(policy_error(PolicyErrorKind::registration_changed));
  return exit_code != 0;
}

}  // namespace quillmere::platform::windows::uninstall
