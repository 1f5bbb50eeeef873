#pragma once

// Stand-in tokens and access checks. The machine's user is an administrator
// with a split token: a process that is not elevated holds the limited half,
// in which the Administrators group only denies, and an elevated one the full
// half. Security descriptors are read from SDDL text (owner, group and DACL
// with allow and deny entries; SIDs as literals or the common two-letter
// aliases; rights as hexadecimal numbers or the common two-letter codes), and
// the access check walks the DACL in order as Windows does.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/elevation.h"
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
  // `token_elevation` is the process token's elevation as the machine reports
  // it; its failures are the failures of opening the token and reading its type.
  StandinSecurity(std::function<std::string()> user_sid,
                  std::function<std::expected<bool, TokenElevationFailure>()> token_elevation);

  WinResult<std::unique_ptr<AccessToken>> open_process_token() override;
  WinResult<TokenElevationType> elevation_type(const AccessToken& token) override;
  WinResult<std::unique_ptr<AccessToken>> linked_token(const AccessToken& token) override;
  WinResult<std::unique_ptr<AccessToken>> duplicate_for_identification(const AccessToken& token) override;
  WinResult<std::unique_ptr<SecurityDescriptor>> descriptor_from_sddl(std::string_view sddl) override;
  WinResult<bool> access_check(const SecurityDescriptor& descriptor, const AccessToken& token, std::uint32_t desired,
                               const GenericMapping& mapping) override;

 private:
  std::function<std::string()> user_sid_;
  std::function<std::expected<bool, TokenElevationFailure>()> token_elevation_;
};

}  // namespace quillmere::platform::windows::api::standin
