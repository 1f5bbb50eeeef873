#include "platform/windows/uninstall/native_uninstall_errors.h"

#include <array>
#include <cerrno>
#include <variant>

namespace quillmere::platform::windows::uninstall {

std::string_view native_uninstall_error_name(NativeUninstallErrorKind kind) noexcept {
  static constexpr std::array<std::string_view, 8> kNames{
      "unsupported",         "requires_elevation", "user_cancelled", "registration_changed",
      "removal_unconfirmed", "launch_unconfirmed", "native_failure", "native_failure_after_removal"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view native_registration_state_name(std::optional<NativeRegistrationState> state) noexcept {
  if (!state) return "unknown";
  switch (*state) {
    case NativeRegistrationState::installed:
      return "installed";
    case NativeRegistrationState::absent:
      return "absent";
    case NativeRegistrationState::incomplete:
      return "incomplete";
  }
  return "unknown";
}

std::optional<std::uint32_t> windows_code_of_io_error(const platform::error::IoError& error) noexcept {
  if (error.os_code) {
    switch (*error.os_code) {
      case ENOENT:
        return kErrorFileNotFound;
      case ENOTDIR:
        return kErrorPathNotFound;
      case EACCES:
      case EPERM:
        return kErrorAccessDenied;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint32_t native_code_of_io_error(const platform::error::IoError& error) noexcept {
  return windows_code_of_io_error(error).value_or(kErrorGenFailure);
}

const std::string& native_uninstall_identity_text(const NativeUninstallCommand& target) noexcept {
  return std::visit(
      [](const auto& t) -> const std::string& {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, platform::inventory::MsiUninstall>) return t.product_code;
        if constexpr (std::is_same_v<T, platform::inventory::PackagedUninstall>) return t.package_full_name;
        if constexpr (std::is_same_v<T, platform::inventory::ScoopUninstall>) return t.app_name;
        if constexpr (std::is_same_v<T, platform::inventory::ChocolateyUninstall>) return t.target.package_name;
        if constexpr (std::is_same_v<T, platform::inventory::RegisteredUninstall>) return t.key_name;
      },
      target);
}

std::uint64_t native_uninstall_estimated_bytes(const NativeUninstallCommand& target) noexcept {
  return std::visit(
      [](const auto& t) -> std::uint64_t {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, platform::inventory::ChocolateyUninstall>) {
          return t.target.estimated_bytes;
        } else {
          return t.estimated_bytes;
        }
      },
      target);
}

}  // namespace quillmere::platform::windows::uninstall
