#include "core/maintenance/task_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/codec.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::maintenance {
namespace {

using shared::error::CoreErrorCode;
using shared::operations::OperationCoordinator;
using shared::operations::OperationKind;
using S = SystemMaintenanceStatus;
using Inspections = std::vector<SystemMaintenanceTaskInspection>;

Inspections all_available() {
  Inspections out;
  for (const auto& definition : system_maintenance_task_definitions()) {
    out.push_back({std::string(definition.task_id), definition.task_id != "windows.maintenance.explorer-cache",
                   S::available, std::nullopt});
  }
  return out;
}

MaintenanceInspector answering(Inspections inspections) {
  return [inspections](std::span<const std::string>,
                       const std::function<bool()>&) -> std::expected<Inspections, platform::error::PlatformError> {
    return inspections;
  };
}

class TaskCatalogTest : public ::testing::Test {
 protected:
  test_support::TempFolder folder_;
  OperationCoordinator coordinator_{folder_.path(), platform::host::testing::ClockForTests{}.steady()};
  SystemMaintenanceCatalogSession session_;
  platform::host::testing::ClockForTests clock_;
};

TEST_F(TaskCatalogTest, AScanListsTheTasksInTableOrderWithTheirCountsAndKeepsTheCatalog) {
  auto inspections = all_available();
  std::reverse(inspections.begin(), inspections.end());
  inspections[0] = {"windows.maintenance.time-sync", true, S::unavailable,
                    SystemMaintenanceDiagnostic::component_unavailable};
  inspections[1].status = S::healthy;
  inspections[2].status = S::recommended;
  std::vector<std::string> asked;
  const auto scanned = scan_system_maintenance_catalog(
      coordinator_, session_,
      [&](std::span<const std::string> ids,
          const std::function<bool()>&) -> std::expected<Inspections, platform::error::PlatformError> {
        asked.assign(ids.begin(), ids.end());
        clock_.advance(std::chrono::milliseconds(70));
        return inspections;
      },
      clock_.clock());
  ASSERT_TRUE(scanned) << scanned.error().diagnostic;
  // Timed and stamped on the clock it was handed.
  EXPECT_EQ(scanned->elapsed_ms, 70U);
  EXPECT_EQ(scanned->scanned_at_ms, clock_.clock().unix_ms());
  ASSERT_EQ(asked.size(), 11U);
  EXPECT_EQ(asked.front(), "windows.maintenance.system-integrity");
  ASSERT_EQ(scanned->items.size(), 11U);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(scanned->items[i].task_id, system_maintenance_task_definitions()[i].task_id);
  }
  EXPECT_EQ(scanned->summary, (SystemMaintenanceSummary{11, 1, 8, 1, 1}));
  EXPECT_THAT(scanned->scan_id, ::testing::MatchesRegex("system-maintenance-[0-9]+-[0-9]+"));
  EXPECT_EQ(session_.latest(), *scanned);

  const auto json = base::json::write_json(scanned->items[10]);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"taskId":"windows.maintenance.time-sync","category":"network","riskLevel":"standard","status":"unavailable","requiresElevation":true,"requiresRestart":false,"estimatedDurationSeconds":15,"diagnostic":"componentUnavailable"})");
  EXPECT_EQ(
      *base::json::write_json(scanned->items[0]),
      R"({"taskId":"windows.maintenance.system-integrity","category":"systemRepair","riskLevel":"caution","status":"available","requiresElevation":true,"requiresRestart":false,"estimatedDurationSeconds":900,"diagnostic":null})");

  const auto again =
      scan_system_maintenance_catalog(coordinator_, session_, answering(all_available()), clock_.clock());
  ASSERT_TRUE(again);
  EXPECT_NE(again->scan_id, scanned->scan_id);
  EXPECT_EQ(session_.latest()->scan_id, again->scan_id);
}

TEST_F(TaskCatalogTest, ABadAnswerFailsTheScanAndKeepsThePreviousCatalog) {
  ASSERT_TRUE(scan_system_maintenance_catalog(coordinator_, session_, answering(all_available()), clock_.clock()));
  const auto kept = session_.latest();
  auto duplicate = all_available();
  duplicate.push_back(duplicate[3]);
  auto unknown = all_available();
  unknown[4].task_id = "windows.maintenance.Print-queue";
  auto short_list = all_available();
  short_list.pop_back();
  struct Case {
    const char* name;
    MaintenanceInspector inspector;
    CoreErrorCode code;
    std::string text;
  } const cases[] = {
      {"duplicate", answering(duplicate), CoreErrorCode::Platform,
       "system maintenance adapter returned a duplicate task"},
      {"unknown", answering(unknown), CoreErrorCode::Platform, "system maintenance adapter returned an unknown task"},
      {"incomplete", answering(short_list), CoreErrorCode::Platform,
       "system maintenance adapter returned an incomplete catalog"},
      {"inspection failed",
       [](std::span<const std::string>,
          const std::function<bool()>&) -> std::expected<Inspections, platform::error::PlatformError> {
         return std::unexpected(
             platform::error::make_platform_error(platform::error::PlatformErrorCode::AccessDenied, "denied"));
       },
       CoreErrorCode::PermissionDenied, "denied"},
      {"cancelled while inspecting",
       [this](std::span<const std::string>,
              const std::function<bool()>& cancelled) -> std::expected<Inspections, platform::error::PlatformError> {
         coordinator_.cancel_operation_of_kind(OperationKind::system_maintenance_scan);
         EXPECT_TRUE(cancelled());
         return all_available();
       },
       CoreErrorCode::OperationCancelled, "operation cancelled"},
  };
  for (const Case& c : cases) {
    const auto scanned = scan_system_maintenance_catalog(coordinator_, session_, c.inspector, clock_.clock());
    ASSERT_FALSE(scanned) << c.name;
    EXPECT_EQ(scanned.error().code, c.code) << c.name;
    EXPECT_EQ(scanned.error().diagnostic, c.text) << c.name;
    EXPECT_EQ(session_.latest(), kept) << c.name;
  }
}

TEST(TaskDefinitions, OnlyTheExactIdFindsItsDefinition) {
  const auto* found = find_system_maintenance_task_definition("windows.maintenance.dns-cache");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->conflict_key, 2);
  EXPECT_EQ(found->estimated_duration_seconds, 5U);
  for (const char* id :
       {"Windows.maintenance.dns-cache", " windows.maintenance.dns-cache", "windows.maintenance.dns-cache ", ""}) {
    EXPECT_EQ(find_system_maintenance_task_definition(id), nullptr) << id;
  }
  std::vector<int> keys;
  for (const auto& definition : system_maintenance_task_definitions()) keys.push_back(definition.conflict_key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

}  // namespace
}  // namespace quillmere::core::maintenance
