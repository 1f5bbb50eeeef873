#include "platform/windows/startup/packaged_startup_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/startup/startup_test_world.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::startup {
namespace {

using Cov = StartupCoverageStatus;
using Why = StartupCoverageReason;
using Diag = StartupDiagnosticCode;

void set_inventory_script(api::standin::StandinMachine& machine, const std::string& script) {
  nlohmann::ordered_json world;
  world["tools"] =
      nlohmann::ordered_json::array({{{"path", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
                                      {"script", "#!/bin/sh\n" + script}}});
  ASSERT_TRUE(api::standin::import_world(machine, world));
}

TEST(PackagedStartupTasks, ItemsCarryTheirPackageAndSayTheirStateIsUnavailable) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  const auto scan = list_packaged_startup_tasks(windows, [] { return false; });
  EXPECT_EQ(scan.source_id, "windows.packaged_startup_tasks");
  EXPECT_EQ(scan.status, Cov::partial);
  EXPECT_EQ(scan.reason, Why::stateUnavailable);
  EXPECT_FALSE(scan.required);
  ASSERT_EQ(scan.items.size(), 2u);

  const auto& notes = scan.items[0];
  const std::string notes_exe = "C:\\Program Files\\WindowsApps\\Contoso.Notes_1.2.0.0_x64__8wekyb3d8bbwe\\Notes.exe";
  EXPECT_EQ(notes.provider_item_id, "packaged-task:contoso.notes_8wekyb3d8bbwe:app:notesstartup");
  EXPECT_EQ(notes.display_name, "Contoso Notes");
  EXPECT_EQ(notes.source_kind, StartupSourceKind::packagedStartupTask);
  EXPECT_EQ(notes.triggers, std::vector{StartupTrigger::userLogon});
  EXPECT_EQ(notes.target.identity_key, "package:contoso.notes_8wekyb3d8bbwe");
  EXPECT_EQ(notes.target.path, notes_exe);  // the leading separator stays inside the install folder
  EXPECT_EQ(notes.target.executable_name, "Notes.exe");
  EXPECT_EQ(notes.identity.owner_name, "Contoso Notes");
  EXPECT_EQ(notes.identity.publisher, "Contoso");
  EXPECT_EQ(notes.identity.summary, "Notes that start with you");
  EXPECT_EQ(notes.identity.version, "1.2.0.0");
  EXPECT_EQ(notes.identity.icon_path, notes_exe);
  EXPECT_EQ(notes.control_capability, StartupControlCapability::systemManaged);
  EXPECT_EQ(notes.configured_state, StartupConfiguredState::unknown);
  EXPECT_EQ(notes.diagnostics, std::vector{Diag::stateUnavailable});
  EXPECT_EQ(notes.modified_at_ms, testing::kFixtureFileSeconds * 1000);

  const auto& chat = scan.items[1];
  EXPECT_EQ(chat.provider_item_id, "packaged-task:fabrikam.chat_abcd:chat:chatstartup");
  EXPECT_EQ(chat.display_name, "Fabrikam.Chat");  // a blank task name gives way to the package's
  EXPECT_EQ(chat.identity.publisher, std::nullopt);
  EXPECT_EQ(chat.identity.version, std::nullopt);
  EXPECT_EQ(chat.target.executable_name, "Missing.exe");
  EXPECT_EQ(chat.identity.icon_path, std::nullopt);
  EXPECT_EQ(chat.modified_at_ms, std::nullopt);
  EXPECT_EQ(chat.diagnostics, (std::vector{Diag::stateUnavailable, Diag::missingTarget}));
}

TEST(PackagedStartupTasks, RecordsWithoutFamilyOrTaskAreDroppedAndIdsKeepEmptyParts) {
  const std::vector<StartupTaskRecord> records = {
      {.packageFamilyName = "Family", .packageName = "P", .taskId = "   "},
      {.packageFamilyName = " ", .packageName = "P", .taskId = "T"},
      {.packageFamilyName = "Family", .packageName = "P", .applicationId = "", .taskId = "Task", .executable = " "},
  };
  const api::WindowsApi windows(platform::host::testing::ClockForTests{}.clock());
  const auto items = merge_packaged_startup_tasks(windows, records);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].provider_item_id, "packaged-task:family::task");
  EXPECT_EQ(items[0].target.path, std::nullopt);
  EXPECT_EQ(items[0].target.executable_name, std::nullopt);
  EXPECT_EQ(items[0].diagnostics, std::vector{Diag::stateUnavailable});
}

TEST(PackagedStartupTasks, EveryWayTheInventoryFailsIsTheSourcesCoverage) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  const std::string one =
      R"([{"packageFamilyName":"F","packageName":"P","version":"1","publisher":"","description":"",)"
      R"("installLocation":"C:\\A","applicationId":"App","taskId":"T","displayName":"D","executable":"","extra":1}])";
  struct Case {
    const char* name;
    std::string script;
    Cov status;
    std::optional<Why> reason;
    std::size_t items = 0;
    // The run's patience unless the case is about the bound, so a loaded machine never turns a quick
    // script into a timeout.
    std::chrono::milliseconds time_out = test_support::patience();
  };
  const std::vector<Case> cases = {
      {"none", "echo '[]'", Cov::complete, std::nullopt},
      {"one, unknown keys ignored", "cat <<'EOF'\n" + one + "\nEOF", Cov::partial, Why::stateUnavailable, 1},
      {"text before the array", "echo 'WARNING: x'; echo '[]'", Cov::failed, Why::invalidData},
      {"a record without its version", R"(echo '[{"packageFamilyName":"F"}]')", Cov::failed, Why::invalidData},
      {"an object, not an array", "echo '{}'", Cov::failed, Why::invalidData},
      {"not UTF-8", R"(printf '[\377]')", Cov::unavailable, Why::invalidData},
      {"non-zero exit", "echo '[]'; exit 3", Cov::unavailable, Why::apiUnavailable},
      {"endless", "sleep 100000; echo '[]'", Cov::unavailable, Why::apiUnavailable, 0, std::chrono::milliseconds(500)},
      {"flood", "head -c 300000 /dev/zero | tr '\\0' ' '", Cov::unavailable, Why::apiUnavailable},
  };
  // Small limits end the endless and the flooding script soon; the behaviour is the real limits'.
  for (const auto& c : cases) {
    set_inventory_script(world.machine(), c.script);
    const PackagedStartupTaskLimits limits{.output_bytes = 200'000, .time_out = c.time_out};
    // A case about the bound runs on a clock each reading of which is an hour on; the others on one
    // that stands still while the script runs.
    auto machine = windows;
    if (c.time_out < test_support::patience()) machine.clock = platform::host::testing::clock_stepping_by(std::chrono::hours(1));
    const auto scan = list_packaged_startup_tasks(
        machine, [] { return false; }, limits);
    EXPECT_EQ(scan.status, c.status) << c.name;
    EXPECT_EQ(scan.reason, c.reason) << c.name;
    EXPECT_EQ(scan.items.size(), c.items) << c.name;
  }

  // Cancelled before the start, and while the script runs.
  set_inventory_script(world.machine(), "sleep 100000; echo '[]'");
  const PackagedStartupTaskLimits limits{.output_bytes = 200'000, .time_out = std::chrono::milliseconds(500)};
  auto scan = list_packaged_startup_tasks(
      windows, [] { return true; }, limits);
  EXPECT_EQ(scan.status, Cov::cancelled);
  EXPECT_EQ(scan.reason, Why::cancelled);
  int calls = 0;
  scan = list_packaged_startup_tasks(windows, [&calls] { return ++calls > 1; });
  EXPECT_EQ(scan.status, Cov::unavailable);
  EXPECT_EQ(scan.reason, Why::cancelled);
}

}  // namespace
}  // namespace quillmere::platform::windows::startup
