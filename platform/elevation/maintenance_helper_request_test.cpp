#include "platform/elevation/maintenance_helper_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::platform::elevation {
namespace {

using ::testing::HasSubstr;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kLabel(kMaintenanceProtocol);

TEST(MaintenanceHelperRequestTest, AcceptedForms) {
  struct Case {
    std::string line;
    SystemMaintenanceHelperRequest expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping","protocol":"p","token":"t","requestId":1})", MaintenancePingRequest{"p", "t", 1}},
      {R"({"requestId":18446744073709551615,"taskId":"windows.maintenance.dns-cache","token":"","protocol":"p","type":"execute"})"
       "  \n",
       MaintenanceExecuteRequest{"p", "", 18446744073709551615u, "windows.maintenance.dns-cache"}},
      {R"(["ping","p","t",2])", MaintenancePingRequest{"p", "t", 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = deserialize_system_maintenance_helper_request(c.line);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_TRUE(*read == c.expected);
  }
}

TEST(MaintenanceHelperRequestTest, RefusedForms) {
  struct Case {
    std::string line;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping","protocol":"p","token":"t","requestId":1,"taskId":"x"})", "unknown field `taskId`"},
      {R"({"type":"ping","protocol":"p","token":"t","token":"t","requestId":1})", "duplicate field `token`"},
      {R"({"type":"execute","protocol":"p","token":"t","requestId":1})", "missing field `taskId`"},
      {R"({"type":"Ping","protocol":"p","token":"t","requestId":1})", "unknown variant `Ping`"},
      {R"({"type":"ping","protocol":"p","token":"t","requestId":-1})", "integer `-1`"},
      {R"({"type":"ping","protocol":"p","token":"t","requestId":1.5})", "floating point"},
      {R"({"protocol":"p","token":"t","requestId":1})", "missing field `type`"},
      {R"(["ping","p","t",2,3])", "invalid length 4"},
      {R"(["ping","p","t"])", "invalid length"},
      {R"({"type":"ping","protocol":"p","token":"t","requestId":1} {})", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = deserialize_system_maintenance_helper_request(c.line);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().message, HasSubstr(c.fault));
  }
}

TEST(MaintenanceHelperRequestTest, GateChecksLabelTokenAndSequence) {
  MaintenanceRequestGate gate(kToken);
  const auto refusal = [&](const SystemMaintenanceHelperRequest& request) {
    const auto checked = gate.check(request);
    return checked.has_value() ? std::string() : checked.error().diagnostic;
  };
  const std::string authentication = "system maintenance helper request authentication failed";
  const std::string sequence = "system maintenance helper request sequence is invalid";

  EXPECT_EQ(refusal(MaintenancePingRequest{kLabel, kToken, 0}), sequence);
  std::string upper = kToken;
  upper.back() = 'F';
  EXPECT_EQ(refusal(MaintenancePingRequest{kLabel, upper, 1}), authentication);
  EXPECT_EQ(refusal(MaintenancePingRequest{kLabel, kToken.substr(1), 1}), authentication);
  EXPECT_EQ(refusal(MaintenancePingRequest{"quillmere-system-maintenance-helper-v3", kToken, 1}), authentication);

  EXPECT_EQ(refusal(MaintenancePingRequest{kLabel, kToken, 1}), "");
  gate.accepted(1);
  // The same number again, or a lower one, is out of sequence; a gap is not.
  EXPECT_EQ(refusal(MaintenancePingRequest{kLabel, kToken, 1}), sequence);
  EXPECT_EQ(refusal(MaintenanceExecuteRequest{kLabel, kToken, 5, "windows.maintenance.dns-cache"}), "");
}

}  // namespace
}  // namespace quillmere::platform::elevation
