#pragma once

// Access tokens and access checks as Windows logic uses them: the process
// token, its elevation type and linked token, an identification duplicate, a
// security descriptor converted from SDDL text, and the access check of a
// token against a descriptor. Failures are Windows status codes.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

enum class TokenElevationType : std::uint32_t { Default = 1, Full = 2, Limited = 3 };

struct GenericMapping {
  std::uint32_t read = 0;
  std::uint32_t write = 0;
  std::uint32_t execute = 0;
  std::uint32_t all = 0;
};

namespace file_access {
inline constexpr std::uint32_t kGenericRead = 0x120089;
inline constexpr std::uint32_t kGenericWrite = 0x120116;
inline constexpr std::uint32_t kGenericExecute = 0x1200A0;
inline constexpr std::uint32_t kAllAccess = 0x1F01FF;
inline constexpr GenericMapping kMapping{kGenericRead, kGenericWrite, kGenericExecute, kAllAccess};
}  // namespace file_access

namespace security_status {
inline constexpr WinStatus kNoImpersonationToken = 1309;
inline constexpr WinStatus kInvalidAcl = 1336;
inline constexpr WinStatus kInvalidSid = 1337;
inline constexpr WinStatus kNoSuchLogonSession = 1312;
}  // namespace security_status

// An open token; destroying it closes the handle.
class AccessToken {
 public:
  virtual ~AccessToken() = default;
};

// A converted security descriptor; destroying it frees it.
class SecurityDescriptor {
 public:
  virtual ~SecurityDescriptor() = default;
};

class WindowsSecurity {
 public:
  virtual ~WindowsSecurity() = default;
  virtual WinResult<std::unique_ptr<AccessToken>> open_process_token() = 0;
  virtual WinResult<TokenElevationType> elevation_type(const AccessToken& token) = 0;
  // The other half of a split administrator token (kNoSuchLogonSession without one).
  virtual WinResult<std::unique_ptr<AccessToken>> linked_token(const AccessToken& token) = 0;
  // An impersonation token at identification level, which access checks require.
  virtual WinResult<std::unique_ptr<AccessToken>> duplicate_for_identification(const AccessToken& token) = 0;
  virtual WinResult<std::unique_ptr<SecurityDescriptor>> descriptor_from_sddl(std::string_view sddl) = 0;
  // Whether every right of `desired` (generic rights mapped) is granted;
  // kNoImpersonationToken for a token that is not an identification duplicate.
  virtual WinResult<bool> access_check(const SecurityDescriptor& descriptor, const AccessToken& token,
                                       std::uint32_t desired, const GenericMapping& mapping) = 0;
};

}  // namespace quillmere::platform::windows::api
