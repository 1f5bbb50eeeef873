#pragma once

// The records the native uninstall steps hand each other: the refusal of a
// registered uninstall command, the one error of every native uninstall
// operation, and the state of a registration. What is uninstalled (the target)
// is the inventory's `NativeUninstallCommand`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/io_error.h"
#include "platform/inventory/inventory_records.h"

namespace quillmere::platform::windows::uninstall {

using platform::inventory::NativeUninstallCommand;
using platform::inventory::RegisteredCommandKind;
using platform::inventory::UninstallDiagnostic;

// Windows error codes this code reports itself.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorGenFailure = 31;

struct UninstallCommandRejection {
  UninstallDiagnostic diagnostic = UninstallDiagnostic::invalid_command;
  std::string reason = "none";
  // "exe", "bat", "cmd", "ps1", "vbs", "dll", "msi", "other", "none" or "unknown".
  std::string target_kind = "unknown";
  std::optional<std::uint32_t> native_code;
  friend bool operator==(const UninstallCommandRejection&, const UninstallCommandRejection&) = default;
};

enum class NativeUninstallErrorKind : std::uint8_t {
  unsupported,
  requires_elevation,
  user_cancelled,
  registration_changed,
  removal_unconfirmed,
  launch_unconfirmed,
  native_failure,
  native_failure_after_removal,
};

struct NativeUninstallError {
  NativeUninstallErrorKind kind = NativeUninstallErrorKind::unsupported;
  // Only the last three kinds carry one.
  std::optional<std::uint32_t> native_code;
  friend bool operator==(const NativeUninstallError&, const NativeUninstallError&) = default;
};

[[nodiscard]] std::string_view native_uninstall_error_name(NativeUninstallErrorKind kind) noexcept;

enum class NativeRegistrationState : std::uint8_t { installed, absent, incomplete };
// "installed", "absent", "incomplete"; "unknown" for a failed query.
[[nodiscard]] std::string_view native_registration_state_name(std::optional<NativeRegistrationState> state) noexcept;

// The Windows error code an I/O failure of this host stands for, when it has
// one: a missing file, a missing folder on the way, or refused access.
[[nodiscard]] std::optional<std::uint32_t> windows_code_of_io_error(const platform::error::IoError& error) noexcept;
// That code, else ERROR_GEN_FAILURE (31).
[[nodiscard]] std::uint32_t native_code_of_io_error(const platform::error::IoError& error) noexcept;

// The identity text of a target: product code, package full name, application
// name, package name or registry key name.
[[nodiscard]] const std::string& native_uninstall_identity_text(const NativeUninstallCommand& target) noexcept;
[[nodiscard]] std::uint64_t native_uninstall_estimated_bytes(const NativeUninstallCommand& target) noexcept;

}  // namespace quillmere::platform::windows::uninstall
