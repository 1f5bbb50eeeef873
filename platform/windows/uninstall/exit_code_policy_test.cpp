#include "platform/windows/uninstall/exit_code_policy.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

namespace quillmere::platform::windows::uninstall {
namespace {

using K = NativeUninstallErrorKind;
using State = NativeRegistrationState;

const RegistrationQuery kPolicyInstalled = State::installed;
const RegistrationQuery kPolicyAbsent = State::absent;
const RegistrationQuery kPolicyIncomplete = State::incomplete;
const RegistrationQuery kPolicyQueryFailed = std::unexpected(NativeUninstallError{K::native_failure, 5});

std::string shown_verdict(const UninstallVerdict& verdict) {
  if (verdict) return *verdict ? "restart" : "ok";
  std::string text(native_uninstall_error_name(verdict.error().kind));
  if (verdict.error().native_code) text += " " + std::to_string(*verdict.error().native_code);
  return text;
}

TEST(ExitCodePolicyTest, RegisteredUninstallersNeedTheirRegistrationGone) {
  struct Case {
    std::uint32_t code;
    ExitCodePolicy policy;
    RegistrationQuery after;
    std::string expected;
  };
  const auto standard = ExitCodePolicy::standard;
  const auto nvidia = ExitCodePolicy::nvidia_installer;
  const std::vector<Case> cases{
      {0, standard, kPolicyAbsent, "ok"},
      {0, standard, kPolicyInstalled, "removal_unconfirmed"},
      {0, standard, kPolicyQueryFailed, "removal_unconfirmed"},
      {3010, standard, kPolicyAbsent, "restart"},
      {3010, standard, kPolicyInstalled, "removal_unconfirmed"},
      {1641, standard, kPolicyAbsent, "restart"},
      {1605, standard, kPolicyInstalled, "native_failure 1605"},
      {1603, standard, kPolicyAbsent, "native_failure_after_removal 1603"},
      {740, standard, kPolicyIncomplete, "native_failure 740"},
      {1223, standard, kPolicyInstalled, "native_failure 1223"},
      {1, standard, kPolicyAbsent, "native_failure_after_removal 1"},
      {1, nvidia, kPolicyAbsent, "restart"},
      {0xE0E00001, nvidia, kPolicyInstalled, "user_cancelled"},
      {0xE0E00001, nvidia, kPolicyAbsent, "native_failure_after_removal 3772776449"},
      {0xE0E00001, nvidia, kPolicyQueryFailed, "native_failure 3772776449"},
      {0xE0E00001, standard, kPolicyInstalled, "native_failure 3772776449"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_verdict(registered_uninstall_result(c.code, c.policy, c.after)), c.expected) << c.code;
  }
}

TEST(ExitCodePolicyTest, WindowsInstallerAndPackageClientCodes) {
  struct MsiCase {
    std::uint32_t code;
    bool removed;
    std::string expected;
  };
  const std::vector<MsiCase> msi{
      {0, true, "ok"},
      {0, false, "removal_unconfirmed"},
      {3010, true, "restart"},
      {1641, false, "removal_unconfirmed"},
      {1602, false, "user_cancelled"},
      {1602, true, "native_failure_after_removal 1602"},
      {1603, true, "native_failure_after_removal 1603"},
      {1605, false, "native_failure 1605"},
  };
  for (const auto& c : msi) EXPECT_EQ(shown_verdict(msi_uninstall_result(c.code, c.removed)), c.expected) << c.code;

  struct ClientCase {
    std::uint32_t code;
    RegistrationQuery after;
    std::string expected;
  };
  const std::vector<ClientCase> client{
      {0, kPolicyAbsent, "ok"},
      {3010, kPolicyAbsent, "restart"},
      {0, kPolicyInstalled, "registration_changed"},
      {1641, kPolicyIncomplete, "registration_changed"},
      {0, kPolicyQueryFailed, "native_failure 5"},
      {1, kPolicyAbsent, "native_failure 1"},
  };
  for (const auto& c : client) {
    EXPECT_EQ(shown_verdict(package_client_uninstall_result(c.code, c.after)), c.expected) << c.code;
  }
}

// A failure reports the Windows code it stands for; one that has none reports 31, the general failure.
TEST(NativeUninstallErrorCodes, AnIoFailureWithoutAWindowsCodeCountsAsCode31) {
  using platform::error::IoError;
  const struct {
    IoError error;
    std::uint32_t code;
  } cases[] = {
      {IoError::from_errno(ENOENT), 2},
      {IoError::from_errno(ENOTDIR), 3},
      {IoError::from_errno(EACCES), 5},
      {IoError::from_errno(EPERM), 5},
      {IoError::from_errno(EIO), 31},
      {IoError::from_errno(ECHILD), 31},
      {IoError::custom(platform::error::IoErrorKind::TimedOut, "no code"), 31},
  };
  for (const auto& c : cases) EXPECT_EQ(native_code_of_io_error(c.error), c.code) << c.error.message;
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
