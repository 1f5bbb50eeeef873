#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/world.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/scheduled_task_items.h"
#include "platform/windows/startup/service_items.h"
#include "platform/windows/startup/startup_folder_items.h"
#include "platform/windows/startup/startup_listing.h"
#include "platform/windows/startup/startup_test_world.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::startup {
namespace {

using Bytes = std::vector<std::uint8_t>;
const CancellationCheck kNeverCancelled = [] { return false; };

const PlatformStartupItem& find_item(const PlatformStartupSourceScan& scan, std::string_view display_name) {
  for (const auto& item : scan.items) {
    if (item.display_name == display_name) return item;
  }
  throw std::runtime_error("no item " + std::string(display_name));
}

void import(testing::StartupTestWorld& world, std::string_view json) {
  const auto status = api::standin::import_world(world.machine(), nlohmann::ordered_json::parse(json));
  ASSERT_TRUE(status) << status.error();
}

TEST(StartupApprovalState, DecodesAndWritesTheFirstByteOnly) {
  using S = StartupConfiguredState;
  const std::vector<std::pair<std::optional<Bytes>, S>> decoded = {
      {std::nullopt, S::enabled}, {Bytes{}, S::unknown},   {Bytes{2}, S::enabled}, {Bytes{3}, S::disabled},
      {Bytes{6, 9}, S::enabled},  {Bytes{7}, S::disabled}, {Bytes{0}, S::unknown}, {Bytes{5}, S::unknown},
      {Bytes{8}, S::unknown},     {Bytes{1}, S::unknown},
  };
  for (const auto& [bytes, state] : decoded) EXPECT_EQ(decode_startup_approval_bytes(bytes), state);

  Bytes existing(14, 0xAB);
  existing[0] = 7;
  const auto enabled = startup_approval_state_bytes(existing, StartupDesiredState::enabled);
  ASSERT_TRUE(enabled);
  Bytes expected = existing;
  expected[0] = 6;
  EXPECT_EQ(*enabled, expected);
  EXPECT_EQ(startup_approval_state_bytes(std::nullopt, StartupDesiredState::disabled),
            Bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  existing[0] = 9;
  EXPECT_EQ((*startup_approval_state_bytes(existing, StartupDesiredState::disabled))[0], 3);

  const auto short_value = startup_approval_state_bytes(Bytes{}, StartupDesiredState::enabled);
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error().diagnostic, "startup approval state has an unsupported format");
  EXPECT_EQ(short_value.error().code, error::PlatformErrorCode::InvalidData);
  const auto removed = startup_approval_state_bytes(std::nullopt, StartupDesiredState::removed);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, error::PlatformErrorCode::Unsupported);
}

TEST(StartupRegistryRun, ListsEveryLocationInOrderWithApprovalStates) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  const auto scan = list_registry_run_items(windows, kNeverCancelled);
  EXPECT_EQ(scan.source_id, "windows.registry.run");
  EXPECT_EQ(scan.status, StartupCoverageStatus::complete);
  std::vector<std::string> names;
  for (const auto& item : scan.items) names.push_back(item.display_name);
  // Locations in table order, values in registry order; the REG_DWORD value is no item.
  EXPECT_EQ(names, (std::vector<std::string>{"Vendor Tray", "Gone Helper", "updater.exe", "Empty", "Finish Setup",
                                             "VendorUpdate", "Mandated", "LegacyAgent"}));

  const auto& legacy = find_item(scan, "LegacyAgent");
  EXPECT_EQ(legacy.provider_item_id, "registry:hklm:32:software\\microsoft\\windows\\currentversion\\run:legacyagent");
  EXPECT_EQ(legacy.configured_state, StartupConfiguredState::disabled);
  EXPECT_EQ(legacy.control_capability, StartupControlCapability::elevationRequired);
  EXPECT_EQ(legacy.diagnostics, std::vector{StartupDiagnosticCode::missingTarget});

  const auto& tray = find_item(scan, "Vendor Tray");
  EXPECT_EQ(tray.configured_state, StartupConfiguredState::enabled);  // approval byte 6
  EXPECT_EQ(tray.target.arguments, (std::vector<std::string>{"--minimized", R"(C:\Users\standin\My Files)"}));
  EXPECT_EQ(tray.target.identity_key, R"(path:c:\program files\vendor\tray.exe)");
  EXPECT_EQ(tray.identity.owner_name, "Vendor Tray");
  EXPECT_EQ(tray.identity.summary_source, StartupSummarySource::sourceLabel);

  const auto& unnamed = find_item(scan, "updater.exe");
  EXPECT_EQ(unnamed.target.path, R"(C:\Program Files\Vendor\updater.exe)");
  EXPECT_EQ(unnamed.identity.owner_name, "Vendor Suite");
  EXPECT_EQ(unnamed.identity.summary_source, StartupSummarySource::versionInfo);

  const auto& empty = find_item(scan, "Empty");
  EXPECT_EQ(empty.diagnostics, std::vector{StartupDiagnosticCode::invalidData});
  EXPECT_EQ(empty.target.identity_key, "path:");
  EXPECT_EQ(empty.identity.confidence, StartupIdentityConfidence::unresolved);
  EXPECT_EQ(find_item(scan, "Mandated").trust, StartupTrustState::system);
  EXPECT_EQ(find_item(scan, "Finish Setup").control_capability, StartupControlCapability::removeOnly);
}

TEST(StartupRegistryRun, FailuresAndCancellationAreReportedInTheScan) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  import(world, R"({"registryFaults": [
      {"key": "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "operation": "open", "code": 5},
      {"key": "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "operation": "open", "code": 1}]})");
  auto scan = list_registry_run_items(windows, kNeverCancelled);
  EXPECT_EQ(scan.status, StartupCoverageStatus::partial);
  EXPECT_EQ(scan.reason, StartupCoverageReason::accessDenied);  // the first reason wins
  EXPECT_EQ(scan.items.size(), 7u);                             // all but the machine's 64-bit Run value

  std::atomic<int> asked = 0;
  scan = list_registry_run_items(windows, [&] { return ++asked > 1; });
  EXPECT_EQ(scan.status, StartupCoverageStatus::cancelled);
  EXPECT_EQ(scan.reason, StartupCoverageReason::cancelled);
  EXPECT_EQ(scan.items.size(), 4u);  // the current user's Run key only
}

TEST(StartupFolders, ListFilesOfBothFoldersWithShortcutsResolved) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  const auto scans = list_startup_folder_sources(windows, kNeverCancelled);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0].source_id, "windows.startup_folder.user");
  EXPECT_EQ(scans[1].source_id, "windows.startup_folder.common");
  // desktop.ini and the subfolder are no items.
  ASSERT_EQ(scans[0].items.size(), 3u);
  ASSERT_EQ(scans[1].items.size(), 1u);

  const auto& tray = find_item(scans[0], "Vendor tray");
  EXPECT_EQ(tray.target.path, R"(C:\Program Files\Vendor\tray.exe)");
  EXPECT_EQ(tray.configured_state, StartupConfiguredState::disabled);  // approval under "Vendor tray.lnk"
  EXPECT_EQ(tray.identity.summary, "Vendor tray");                     // the shortcut's description
  EXPECT_EQ(tray.provider_item_id,
            "startup-folder:windows.startup_folder.user:"
            R"(c:\users\standin\appdata\roaming\microsoft\windows\start menu\programs\startup\vendor tray.lnk)");
  EXPECT_EQ(tray.modified_at_ms, testing::kFixtureFileSeconds * 1000);

  // An environment-relative shortcut target stays unexpanded, so its presence cannot be judged.
  const auto& gone = find_item(scans[0], "Gone");
  EXPECT_EQ(gone.target.path, R"(%ProgramFiles%\Vendor\missing.exe)");
  EXPECT_TRUE(gone.diagnostics.empty());

  const auto& notes = find_item(scans[0], "notes");
  EXPECT_EQ(notes.target.kind, StartupTargetKind::other);
  EXPECT_EQ(notes.target.path, notes.configuration_path);
  const auto& batch = scans[1].items[0];
  EXPECT_EQ(batch.target.kind, StartupTargetKind::script);
  EXPECT_EQ(batch.scope, StartupScope::allUsers);
  EXPECT_EQ(batch.control_capability, StartupControlCapability::elevationRequired);
}

TEST(StartupFolders, UnreadableShortcutsAndMissingTargets) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  import(world, R"({"files": [
      {"path": "C:\\Users\\standin\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Broken.lnk",
       "content": "not a link"},
      {"path": "C:\\Users\\standin\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\   .lnk",
       "content": "x"}]})");
  const auto scan = list_startup_folder_items(windows, startup_folder_sources()[0], kNeverCancelled);
  const auto& broken = find_item(scan, "Broken");
  EXPECT_EQ(broken.diagnostics, std::vector{StartupDiagnosticCode::unsupportedFormat});
  EXPECT_EQ(broken.target.path, broken.configuration_path);
  // A stem of spaces shows the whole file name.
  EXPECT_NO_THROW(find_item(scan, "   .lnk"));
}

TEST(StartupServices, ResolvesServiceCommandLines) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  import(world, R"({"files": [{"path": "C:\\Program Files\\Vendor Tool\\tool.exe", "content": "MZ"},
                              {"path": "C:\\Tools\\agent.exe", "content": "MZ"},
                              {"path": "C:\\Tools\\dir.exe", "directory": true}]})");
  struct Case {
    std::string_view binary_path;
    std::optional<std::string> path;
    std::vector<std::string> arguments;
    std::string_view resolution;
    ServiceTargetState state;
  };
  using S = ServiceTargetState;
  const std::vector<Case> cases = {
      {R"(%SystemRoot%\System32\svchost.exe -k netsvcs -p)",
       R"(C:\Windows\System32\svchost.exe)",
       {"-k", "netsvcs", "-p"},
       "unquoted",
       S::Present},
      {R"(C:\Program Files\Vendor Tool\tool.exe /service)",
       R"(C:\Program Files\Vendor Tool\tool.exe)",
       {"/service"},
       "unquoted",
       S::Present},
      {R"(C:\Tools\agent -run)", R"(C:\Tools\agent.exe)", {"-run"}, "unquoted", S::Present},
      {R"(C:\Tools\gone.exe --x)", R"(C:\Tools\gone.exe)", {"--x"}, "unquoted", S::Missing},
      {R"("C:\Program Files\Vendor\updater.exe" /a "b c")",
       R"(C:\Program Files\Vendor\updater.exe)",
       {"/a", "b c"},
       "quoted",
       S::Present},
      {R"("C:\Tools\dir.exe")", R"(C:\Tools\dir.exe)", {}, "quoted", S::Unknown},
      {R"("C:\Tools\agent.exe)", std::nullopt, {}, "unresolved", S::Unknown},
      {R"("")", std::nullopt, {}, "unresolved", S::Unknown},
      {R"(\SystemRoot\System32\drivers\x.sys)", std::nullopt, {}, "unresolved", S::Unknown},
      {R"(System32\drivers\tcpip.sys)", std::nullopt, {}, "unresolved", S::Unknown},
      {"   ", std::nullopt, {}, "unresolved", S::Unknown},
      {R"(C:\Tools\none at all)", std::nullopt, {}, "unresolved", S::Unknown},
  };
  for (const auto& test : cases) {
    const auto target = resolve_service_target(windows, test.binary_path);
    EXPECT_EQ(target.path, test.path) << test.binary_path;
    EXPECT_EQ(target.arguments, test.arguments) << test.binary_path;
    EXPECT_EQ(target.resolution, test.resolution) << test.binary_path;
    EXPECT_EQ(target.state, test.state) << test.binary_path;
  }
}

TEST(StartupServices, ListsAutomaticAndDisabledServicesWithTheirControls) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  test_support::LogCapture log;
  const auto scan = list_service_startup_items(windows, kNeverCancelled);
  std::vector<std::string> ids;
  for (const auto& item : scan.items) ids.push_back(item.provider_item_id);
  // Demand-start, driver and deleted services are no items.
  EXPECT_EQ(ids, (std::vector<std::string>{"service:schedule", "service:vendorhelper", "service:vendorupdate",
                                           "service:windefend"}));
  EXPECT_EQ(scan.status, StartupCoverageStatus::partial);  // the service marked for deletion cannot be opened

  const auto& update = find_item(scan, "Vendor Update Service");
  EXPECT_EQ(update.control_capability, StartupControlCapability::elevationRequired);
  EXPECT_EQ(update.identity.summary_source, StartupSummarySource::serviceDescription);
  EXPECT_EQ(update.runtime_state, StartupRuntimeState::running);
  EXPECT_EQ(update.modified_at_ms, 1700000000000u);
  const auto& helper = find_item(scan, "VendorHelper");
  EXPECT_EQ(helper.configured_state, StartupConfiguredState::disabled);
  EXPECT_EQ(helper.diagnostics, std::vector{StartupDiagnosticCode::missingTarget});
  EXPECT_EQ(find_item(scan, "Task Scheduler").control_capability, StartupControlCapability::viewOnly);
  EXPECT_EQ(find_item(scan, "Task Scheduler").trust, StartupTrustState::system);
  EXPECT_EQ(find_item(scan, "Microsoft Defender Antivirus Service").control_capability,
            StartupControlCapability::systemManaged);
  EXPECT_EQ(log.events("windows_startup_service_controls"),
            std::vector<std::string>{"windows_startup_service_controls item_count=4 diagnostic_count=2 "
                                     "protected_count=1 view_only_count=1"});
}

TEST(StartupScheduledTasks, ListsBootAndLogonTasksOnly) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  test_support::LogCapture log;
  const auto scan = list_scheduled_task_items(windows, kNeverCancelled);
  EXPECT_EQ(scan.status, StartupCoverageStatus::partial);
  EXPECT_EQ(scan.reason, StartupCoverageReason::accessDenied);  // the refused folder
  std::vector<std::string> ids;
  for (const auto& item : scan.items) ids.push_back(item.provider_item_id);
  // The daily task is no item.
  // Depth first, a folder's own tasks before its subfolders.
  EXPECT_EQ(ids, (std::vector<std::string>{"task:\\vendor update task", "task:\\vendor\\machine boot",
                                           "task:\\vendor\\hidden cleanup",
                                           "task:\\microsoft\\windows\\defrag\\scheduleddefrag"}));
  const auto& boot = find_item(scan, "Machine Boot");
  EXPECT_EQ(boot.triggers, (std::vector{StartupTrigger::scheduled, StartupTrigger::boot}));
  EXPECT_EQ(boot.scope, StartupScope::machine);
  EXPECT_EQ(boot.diagnostics, std::vector{StartupDiagnosticCode::unsupportedFormat});  // a second action
  EXPECT_EQ(boot.control_capability, StartupControlCapability::elevationRequired);
  const auto& logon = find_item(scan, "Vendor Update Task");
  EXPECT_EQ(logon.scope, StartupScope::user);
  EXPECT_EQ(logon.control_capability, StartupControlCapability::toggleable);
  EXPECT_EQ(logon.target.arguments, (std::vector<std::string>{"/check", "quiet mode"}));
  EXPECT_EQ(logon.identity.publisher, "Vendor Ltd.");
  EXPECT_EQ(find_item(scan, "Hidden Cleanup").configured_state, StartupConfiguredState::disabled);
  EXPECT_EQ(find_item(scan, "ScheduledDefrag").control_capability, StartupControlCapability::systemManaged);
  ASSERT_EQ(log.events("windows_scheduled_task_access_classified").size(), 1u);
  EXPECT_TRUE(log.events("windows_scheduled_task_access_classified")[0].starts_with(
      "windows_scheduled_task_access_classified item_count=4 toggleable_count=2 elevation_required_count=1 "
      "system_managed_count=1 missing_target_count=2 removable_candidate_count=3 interactive_token_available=true"));
}

TEST(StartupListing, SourcesComeBackInTheirOrderWhateverFails) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  auto providers = windows_startup_source_providers(windows);
  auto scans = list_windows_startup_items(providers, kNeverCancelled);
  std::vector<std::string> ids;
  for (const auto& scan : scans) ids.push_back(scan.source_id);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"windows.registry.run", "windows.packaged_startup_tasks",
                                     "windows.startup_folder.user", "windows.startup_folder.common", "windows.services",
                                     "windows.scheduled_tasks", "windows.advanced_autoruns"}));

  providers.services = [](const CancellationCheck&) -> PlatformStartupSourceScan {
    throw std::runtime_error("provider failure");
  };
  providers.startup_folders = [](const CancellationCheck&) -> std::vector<PlatformStartupSourceScan> {
    throw std::runtime_error("provider failure");
  };
  scans = list_windows_startup_items(providers, kNeverCancelled);
  ASSERT_EQ(scans.size(), 6u);
  EXPECT_EQ(scans[2].source_id, "windows.startup_folder");
  EXPECT_EQ(scans[3].source_id, "windows.services");
  for (const auto index : {2, 3}) {
    EXPECT_EQ(scans[index].status, StartupCoverageStatus::unavailable);
    EXPECT_EQ(scans[index].reason, StartupCoverageReason::invalidData);
    EXPECT_TRUE(scans[index].required);
  }
  EXPECT_FALSE(scans[0].items.empty());

  bool ran = false;
  providers.registry_run = [&ran](const CancellationCheck&) {
    ran = true;
    return PlatformStartupSourceScan{};
  };
  scans = list_windows_startup_items(providers, [] { return true; });
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].source_id, "windows.startup");
  EXPECT_EQ(scans[0].reason, StartupCoverageReason::cancelled);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillmere::platform::windows::startup
