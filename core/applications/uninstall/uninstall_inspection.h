#pragma once

// The native uninstall target of one catalog candidate inspected once more:
// still installed, and fingerprinted over everything its uninstall depends on,
// so that a plan made from it is refused once the target changed.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/applications/uninstall/uninstall_plan.h"
#include "platform/windows/uninstall/native_uninstall_errors.h"

namespace quillmere::core::applications::uninstall {

using RegistrationStateQuery =
    std::function<std::expected<platform::windows::uninstall::NativeRegistrationState,
                                platform::windows::uninstall::NativeUninstallError>(const NativeUninstallCommand&)>;

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string native_component_snapshot_fingerprint(std::string_view application_id,
                                                                const NativeUninstallCommand& target);

// The inspection is stamped `created_at_ms` (the program's wall time, Unix milliseconds).
[[nodiscard]] std::expected<NativeComponentInspection, std::string> inspect_native_uninstall_component(
    const ApplicationUninstallCandidate& candidate, std::string_view catalog_revision,
    const RegistrationStateQuery& query_state, std::uint64_t created_at_ms);

}  // namespace quillmere::core::applications::uninstall
