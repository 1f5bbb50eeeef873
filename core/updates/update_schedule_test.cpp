#include "core/updates/update_schedule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace quillmere::core::updates {
namespace {

using namespace std::chrono_literals;

TEST(UpdateSchedule, FailuresBackOffUpToHourlyAndASuccessResetsThem) {
  const auto start = WallTime{} + 1'000'000s;
  UpdateSchedule schedule{{}, start, 0};
  ASSERT_TRUE(record_app_update_check_outcome(schedule, start, std::optional<std::string>("2.0.0")));
  const UpdateNotice offered = schedule.notice;
  const std::vector<std::chrono::seconds> waits{60s, 300s, 1'800s, 3'600s, 3'600s};
  auto now = start;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_FALSE(record_app_update_check_outcome(
        schedule, now,
        std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, "offline"))));
    EXPECT_EQ(schedule.next_check_at - now, waits[i]) << i;
    EXPECT_EQ(schedule.failures, i + 1);
    EXPECT_EQ(schedule.notice, offered);  // a failure leaves what the page knows
    now = schedule.next_check_at;
  }
  EXPECT_FALSE(record_app_update_check_outcome(schedule, now, std::optional<std::string>("2.0.0")));
  EXPECT_EQ(schedule.failures, 0u);
  EXPECT_EQ(schedule.next_check_at - now, 21'600s);
  EXPECT_EQ(schedule.notice.revision, 2u);  // the same version still raises the revision

  EXPECT_TRUE(record_app_update_check_outcome(schedule, now, std::optional<std::string>()));
  EXPECT_EQ(schedule.notice, (UpdateNotice{1, 3, std::nullopt, true}));
}

TEST(UpdateSchedule, ACheckIsDueAtItsTimeOrWhenTheClockWasSetFarBack) {
  const auto now = WallTime{} + 1'000'000s;
  struct Case {
    std::chrono::seconds ahead;
    bool due;
  };
  for (const auto& c : std::vector<Case>{{-1s, true}, {0s, true}, {1s, false}, {21'600s, false}, {21'601s, true}}) {
    UpdateSchedule schedule{{}, now + c.ahead, 0};
    EXPECT_EQ(update_check_due(schedule, now), c.due) << c.ahead.count();
  }
}

TEST(UpdateHeaders, LocaleInstallIdAndArchitectureAreSentOnlyInTheirForms) {
  EXPECT_EQ(validate_system_locale_tag("  de-CH "), "de-CH");
  EXPECT_EQ(validate_system_locale_tag("de_CH"), std::nullopt);
  EXPECT_EQ(validate_system_locale_tag(std::string(33, 'a')), std::nullopt);
  EXPECT_EQ(validate_system_locale_tag("e"), std::nullopt);

  const std::string canonical = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  for (const auto* form : {"7D444840-9DC0-11D1-B245-5FFDCE74FAD2", "{7d444840-9dc0-11d1-b245-5ffdce74fad2}",
                           "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2", "7d4448409dc011d1b2455ffdce74fad2"}) {
    EXPECT_EQ(install_id_of({{"schemaVersion", 1}, {"installId", form}}), canonical) << form;
  }
  for (const auto& identity :
       {nlohmann::json{{"schemaVersion", 2}, {"installId", canonical}},
        nlohmann::json{{"schemaVersion", 1.0}, {"installId", canonical}},
        nlohmann::json{{"schemaVersion", "1"}, {"installId", canonical}},
        nlohmann::json{{"schemaVersion", 1}, {"installId", "7d444840-9dc0-11d1-b245"}},
        nlohmann::json{{"schemaVersion", 1}, {"installId", "{" + canonical}}, nlohmann::json::array()}) {
    EXPECT_EQ(install_id_of(identity), std::nullopt) << identity.dump();
  }

  EXPECT_EQ(os_version_from_release("6.8.0-45-generic\n"), "6.8.0");
  EXPECT_EQ(os_version_from_release("6.8-rc1"), "Unknown");
  EXPECT_EQ(native_architecture_of("x86_64"), "x86_64");
  EXPECT_EQ(native_architecture_of("aarch64"), "aarch64");
  EXPECT_EQ(native_architecture_of("riscv64"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::core::updates
