#include "platform/windows/api/standin/standin_security.h"

#include <gtest/gtest.h>

namespace quillmere::platform::windows::api::standin {
namespace {

constexpr std::string_view kUser = "S-1-5-21-1-2-3-1001";

TEST(StandinSecurity, DaclWalkDecidesWriteAccess) {
  const std::uint32_t write = file_access::kGenericWrite;
  struct Case {
    const char* sddl;
    bool elevated;
    bool granted;
  };
  const Case cases[] = {
      {"O:BAG:SYD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;AU)", false, false},
      {"O:BAG:SYD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;AU)", true, true},
      {"O:BAG:SYD:(A;;FA;;;S-1-5-21-1-2-3-1001)", false, true},
      {"O:BAG:SYD:(A;;GA;;;AU)", false, true},
      {"O:BAG:SYD:(A;;0x120116;;;IU)", false, true},
      {"O:BAG:SYD:(A;;FR;;;AU)(A;;FW;;;WD)", false, true},
      // A deny entry for a deny-only group still denies, before any allow entry.
      {"O:BAG:SYD:(D;;FW;;;BA)(A;;FA;;;AU)", false, false},
      // Order matters: an allow entry before a deny entry has already granted.
      {"O:BAG:SYD:(A;;FA;;;AU)(D;;FW;;;WD)", false, true},
      // Entries that only pass on to children do not count.
      {"O:BAG:SYD:(A;OICIIO;FA;;;AU)", false, false},
      {"O:BAG:SYD:NO_ACCESS_CONTROL", false, true},
      {"O:BAG:SY", false, true},
      {"O:BAG:SYD:", false, false},
  };
  for (const Case& c : cases) {
    auto descriptor = parse_sddl(c.sddl);
    ASSERT_TRUE(descriptor) << c.sddl;
    EXPECT_EQ(descriptor_grants(*descriptor, user_token_groups(kUser, c.elevated), write, file_access::kMapping),
              c.granted)
        << c.sddl << (c.elevated ? " elevated" : " limited");
  }
}

TEST(StandinSecurity, OwnerMayReadTheDescriptorUnlessOwnerRightsAreListed) {
  const std::string owner = "O:" + std::string(kUser) + "G:SYD:";
  auto implicit = parse_sddl(owner + "(A;;FR;;;SY)");
  EXPECT_TRUE(descriptor_grants(*implicit, user_token_groups(kUser, false), 0x20000, file_access::kMapping));
  auto listed = parse_sddl(owner + "(A;;FR;;;OW)");
  EXPECT_TRUE(descriptor_grants(*listed, user_token_groups(kUser, false), 0x20000, file_access::kMapping));
  auto restricted = parse_sddl(owner + "(A;;0x1;;;OW)");
  EXPECT_FALSE(descriptor_grants(*restricted, user_token_groups(kUser, false), 0x20000, file_access::kMapping));
}

TEST(StandinSecurity, RefusesMalformedDescriptors) {
  struct Case {
    const char* sddl;
    WinStatus code;
  };
  const Case cases[] = {
      {"", win_status::kInvalidParameter},
      {"X:BA", win_status::kInvalidParameter},
      {"O:XX", security_status::kInvalidSid},
      {"O:BAD:(A;;FA;;;S-1-)", security_status::kInvalidSid},
      {"O:BAD:(A;;ZZ;;;BA)", security_status::kInvalidAcl},
      {"O:BAD:(OA;;FA;;;BA)", security_status::kInvalidAcl},
      {"O:BAD:(A;;FA;;;BA", security_status::kInvalidAcl},
      {"O:BAD:(A;;FA;;BA)", security_status::kInvalidAcl},
  };
  for (const Case& c : cases) {
    auto parsed = parse_sddl(c.sddl);
    ASSERT_FALSE(parsed) << c.sddl;
    EXPECT_EQ(parsed.error(), c.code) << c.sddl;
  }
}

TEST(StandinSecurity, TokensSplitAndCheckOnlyAsIdentification) {
  std::expected<bool, TokenElevationFailure> elevation = true;
  StandinSecurity security([] { return std::string(kUser); }, [&] { return elevation; });
  auto token = security.open_process_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(security.elevation_type(**token), TokenElevationType::Full);
  auto linked = security.linked_token(**token);
  EXPECT_EQ(security.elevation_type(**linked), TokenElevationType::Limited);
  auto descriptor = security.descriptor_from_sddl("O:BAG:SYD:(A;;FA;;;BA)");
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(security.access_check(**descriptor, **linked, file_access::kGenericWrite, file_access::kMapping).error(),
            security_status::kNoImpersonationToken);
  auto limited = security.duplicate_for_identification(**linked);
  auto full = security.duplicate_for_identification(**token);
  EXPECT_EQ(security.access_check(**descriptor, **limited, file_access::kGenericWrite, file_access::kMapping), false);
  EXPECT_EQ(security.access_check(**descriptor, **full, file_access::kGenericWrite, file_access::kMapping), true);
  EXPECT_EQ(security.descriptor_from_sddl("O:QQ").error(), security_status::kInvalidSid);

  // The machine's failures of reading the process token reach the token calls of their stage.
  elevation = std::unexpected(TokenElevationFailure{TokenElevationFailure::Stage::ReadElevation, 1314});
  auto opened = security.open_process_token();
  ASSERT_TRUE(opened);
  EXPECT_EQ(security.elevation_type(**opened).error(), 1314u);
  elevation =
      std::unexpected(TokenElevationFailure{TokenElevationFailure::Stage::OpenToken, win_status::kAccessDenied});
  EXPECT_EQ(security.open_process_token().error(), win_status::kAccessDenied);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
