#include "app/entry/helper_switches.h"

#include <gtest/gtest.h>

#include "test_support/waiting.h"

namespace quillmere::app::entry {
namespace {

Arguments with_switch(std::string selector) { return {"/usr/bin/quillmere", std::move(selector), "--request", "x"}; }

TEST(HelperExitCode, ApplicationRecordHelperCombinesStageAndCode) {
  struct Case {
    const char* name;
    std::function<std::optional<ApplicationRecordStep>(const Arguments&)> parser;
    std::int32_t expected;
  };
  const auto failing = [](std::uint32_t stage, std::uint32_t code) {
    return [=](const Arguments&) -> std::optional<ApplicationRecordStep> {
      return [=]() -> std::expected<void, ApplicationRecordFailure> {
        return std::unexpected(ApplicationRecordFailure{stage, code});
      };
    };
  };
  const std::vector<Case> cases = {
      {"no parser yet", nullptr, 65'623},
      {"refused", [](const Arguments&) { return std::optional<ApplicationRecordStep>(); }, 65'623},
      {"removed",
       [](const Arguments&) -> std::optional<ApplicationRecordStep> {
         return [] { return std::expected<void, ApplicationRecordFailure>(); };
       },
       0},
      {"stage 3, access denied", failing(3, 5), 3 * 65'536 + 5},
      {"code above 16 bits keeps its low 16 bits", failing(9, 0x8007'0002), 9 * 65'536 + 2},
  };
  for (const Case& c : cases) {
    HelperTable helpers;
    helpers.application_record = c.parser;
    EXPECT_EQ(helper_exit_code(with_switch("--quillmere-application-record-helper-v1"), helpers), c.expected) << c.name;
  }
  EXPECT_EQ(process_exit_status(65'623), 87);
  EXPECT_EQ(process_exit_status(9 * 65'536 + 2), 2);
  EXPECT_EQ(process_exit_status(70), 70);
}

TEST(HelperExitCode, OnlyTheSecondElementSelectsAndTheFirstClaimWins) {
  int broker_runs = 0;
  HelperTable helpers;
  helpers.taskbar_layout = [](const Arguments&) { return 3; };
  helpers.elevation_broker = [&](const Arguments& arguments) -> std::optional<RunStep> {
    if (arguments.size() != 4) return std::nullopt;
    return [&] { return ++broker_runs == 1; };
  };
  helpers.disk_cleanup = [](const Arguments&) -> std::optional<RunStep> { return [] { return true; }; };

  EXPECT_EQ(helper_exit_code({"/usr/bin/quillmere"}, helpers), std::nullopt);
  EXPECT_EQ(helper_exit_code({}, helpers), std::nullopt);
  EXPECT_EQ(helper_exit_code({"/usr/bin/quillmere", "--background", "--quillmere-disk-cleanup-helper-v2"}, helpers),
            std::nullopt);
  EXPECT_EQ(helper_exit_code(with_switch("--taskbar-layout-helper"), helpers), 3);
  EXPECT_EQ(helper_exit_code(with_switch("--quillmere-disk-cleanup-helper-v2"), helpers), 0);
  EXPECT_EQ(helper_exit_code(with_switch("--quillmere-elevation-helper-v1"), helpers), 0);
  EXPECT_EQ(helper_exit_code(with_switch("--quillmere-elevation-helper-v1"), helpers), 70);  // its run failed
  EXPECT_EQ(helper_exit_code({"/usr/bin/quillmere", "--quillmere-elevation-helper-v1"}, helpers), 70);  // refused
  EXPECT_EQ(broker_runs, 2);
}

TEST(HelperExitCode, MaintenanceHelperServesOnlyWhenElevated) {
  struct Case {
    const char* name;
    std::expected<bool, platform::error::PlatformError> elevated;
    bool serve_succeeds;
    std::int32_t expected;
    bool serves;
  };
  const std::vector<Case> cases = {
      {"not elevated", false, true, 70, false},
      {"check failed",
       std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::AccessDenied,
                                                            "token query failed")),
       true, 70, false},
      {"elevated", true, true, 0, true},
      {"elevated, serving failed", true, false, 70, true},
  };
  for (const Case& c : cases) {
    bool served = false;
    HelperTable helpers;
    helpers.maintenance_elevation = [&] { return c.elevated; };
    helpers.system_maintenance = [&](const Arguments&) -> std::optional<RunStep> {
      return [&] {
        served = true;
        return c.serve_succeeds;
      };
    };
    EXPECT_EQ(helper_exit_code(with_switch("--quillmere-system-maintenance-helper-v4"), helpers), c.expected) << c.name;
    EXPECT_EQ(served, c.serves) << c.name;
  }
}

// Both helpers of a file exchange write their signed response themselves: the
// entry only reports how their batch ended.
TEST(HelperExitCode, FileExchangeHelpersExitWithTheirBatchOutcome) {
  struct Case {
    const char* name;
    const char* selector;
    std::function<std::optional<RunStep>(const Arguments&)> parser;
    std::int32_t expected;
  };
  bool ran_other_version = false;
  const auto answering = [](bool ok) {
    return [ok](const Arguments&) -> std::optional<RunStep> { return RunStep([ok] { return ok; }); };
  };
  const std::vector<Case> cases = {
      {"answered", "--quillmere-startup-helper-v4", answering(true), 0},
      {"parser missing", "--quillmere-startup-helper-v4", nullptr, 70},
      {"refused", "--quillmere-startup-helper-v4", [](const Arguments&) { return std::optional<RunStep>(); }, 70},
      {"batch failed", "--quillmere-startup-helper-v4", answering(false), 70},
      {"another version is never parsed", "--quillmere-startup-helper-v3",
       [&](const Arguments&) -> std::optional<RunStep> {
         ran_other_version = true;
         return RunStep([] { return true; });
       },
       70},
      {"settings answered", "--quillmere-system-settings-helper-v2", answering(true), 0},
      {"settings parser missing", "--quillmere-system-settings-helper-v2", nullptr, 70},
      {"settings batch failed", "--quillmere-system-settings-helper-v2", answering(false), 70},
  };
  for (const Case& c : cases) {
    HelperTable helpers;
    helpers.startup = c.parser;
    helpers.system_settings = c.parser;
    EXPECT_EQ(helper_exit_code(with_switch(c.selector), helpers), c.expected) << c.name;
  }
  EXPECT_FALSE(ran_other_version);
}

}  // namespace
}  // namespace quillmere::app::entry
