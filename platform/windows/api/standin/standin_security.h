#pragma once

// Stand-in tokens and access checks. The machine's user is an administrator
// with a split token: a process that is not elevated holds the limited half,
// in which the Administrators group only denies, and an elevated one the full
// half. Security descriptors are read from SDDL text (owner, group and DACL
// with allow and deny entries; SIDs as literals or the common two-letter
// aliases; rights as hexadecimal numbers or the common two-letter codes), and
// the access check walks the DACL in order as Windows does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/security.h"

namespace quillmere::platform::windows::api::standin {

struct AccessEntry {
  bool allow = true;
  std::uint32_t mask = 0;
  std::string sid;
};

struct ParsedDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  // Nothing for a null DACL (everyone has every right).
  std::optional<std::vector<AccessEntry>> dacl;
};

// The descriptor of SDDL text, or the status the conversion fails with.
[[nodiscard]] WinResult<ParsedDescriptor> parse_sddl(std::string_view sddl);

struct TokenGroups {
  std::string user_sid;
  std::vector<std::string> enabled_groups;
  std::vector<std::string> deny_only_groups;
};

// Whether the token's identity is granted every right of `desired`.
[[nodiscard]] bool descriptor_grants(const ParsedDescriptor& descriptor, const TokenGroups& token,
                                     std::uint32_t desired, const GenericMapping& mapping);

// The groups of the machine user's token, in its elevated or limited half.
[[nodiscard]] TokenGroups user_token_groups(std::string_view user_sid, bool elevated);

class StandinSecurity final : public WindowsSecurity {
 public:
  StandinSecurity(std::function<std::string()> user_sid, std::function<bool()> is_elevated);

  WinResult<std::unique_ptr<AccessToken>> open_process_token() override;
  WinResult<TokenElevationType> elevation_type(const AccessToken& token) override;
  WinResult<std::unique_ptr<AccessToken>> linked_token(const AccessToken& token) override;
  WinResult<std::unique_ptr<AccessToken>> duplicate_for_identification(const AccessToken& token) override;
  WinResult<std::unique_ptr<SecurityDescriptor>> descriptor_from_sddl(std::string_view sddl) override;
  WinResult<bool> access_check(const SecurityDescriptor& descriptor, const AccessToken& token, std::uint32_t desired,
                               const GenericMapping& mapping) override;

  // Makes opening the process token fail with `code` (0 lets it succeed again).
  void set_token_failure(WinStatus code) noexcept { token_failure_ = code; }

 private:
  std::function<std::string()> user_sid_;
  std::function<bool()> is_elevated_;
  WinStatus token_failure_ = 0;
};

}  // namespace quillmere::platform::windows::api::standin
