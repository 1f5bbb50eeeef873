#include "app/commands/startup_commands.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_support.h"
#include "app/entry/helper_program_test_support.h"
#include "core/history/records.h"
#include "core/operations/area_services_for_tests.h"
#include "core/operations/operation_notes.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/service_start_type_change.h"
#include "platform/windows/startup/startup_change_dispatch.h"
#include "platform/windows/startup/startup_helper.h"
#include "platform/windows/startup/startup_test_world.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::commands {
namespace {

using nlohmann::json;
namespace api = platform::windows::api;

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VendorUpdate";
constexpr std::string_view kApprovalKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

class StartupCommands : public ::testing::Test {
 protected:
  StartupCommands() {
    StartupCommandServices services{.context = {.windows = world_->api()}};
    // Elevated changes go to the built program's helper, started as the broker starts it.
    helper_.runtime_folder = exchange_.path();
    helper_.launch = [this](platform::elevation::LaunchRequest request) {
      return entry::testing::start_helper_program(request, helpers_started_);
    };
    services.context.apply_changes =
        [this](std::span<const platform::windows::startup::PlatformStartupChangeRequest> requests, const std::string&) {
          return platform::windows::startup::apply_windows_startup_changes(
              world_->api(), requests, platform::windows::startup::elevated_startup_helper(helper_));
        };
    register_startup_commands(harness_.registry(), area_.area(), std::move(services));
  }
  ~StartupCommands() override { (void)entry::testing::reap_helper_programs(helpers_started_); }

  json scan() {
    const auto answer = harness_.call("scan_startup_catalog");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.value;
  }
  static std::string item_id(const json& catalog, std::string_view display_name) {
    for (const auto& artifact : catalog["artifacts"]) {
      if (artifact["displayName"] == display_name) return artifact["itemId"];
    }
    ADD_FAILURE() << "no artifact " << display_name;
    return {};
  }
  json prepare(const json& catalog, const std::string& id, std::string_view desired) {
    const auto answer = harness_.call(
        "prepare_startup_change",
        {{"selection", {{"scanId", catalog["scanId"]}, {"itemIds", {id}}, {"desiredState", std::string(desired)}}}});
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.value;
  }
  testing::CommandAnswer execute(const std::string& plan_id) {
    return harness_.call("execute_startup_change", {{"planId", plan_id}, {"authorizationPrompt", ""}});
  }
  std::optional<std::vector<std::uint8_t>> approval(std::string_view name) {
    auto key = world_->api().registry->open_key(api::RegistryRoot::CurrentUser, kApprovalKey, {});
    if (!key) return std::nullopt;
    auto value = (*key)->query_value(name);
    if (!value) return std::nullopt;
    return value->data;
  }
  bool run_value_exists(std::string_view name) {
    auto key = world_->api().registry->open_key(api::RegistryRoot::CurrentUser, kRunKey, {});
    return key && (*key)->query_value(name).has_value();
  }

  platform::windows::startup::testing::StartupTestWorld world_;
  test_support::TempFolder runtime_;
  core::operations::testing::AreaServicesForTests area_{runtime_.path()};
  core::shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  // The records the history keeps, oldest first.
  std::vector<core::history::OperationRecord> saved() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  test_support::TempFolder exchange_;
  platform::windows::startup::StartupHelperServices helper_;
  std::vector<pid_t> helpers_started_;
  testing::CommandHarness harness_;
};

TEST_F(StartupCommands, DisableEnableAndRemoveACurrentUserRunItem) {
  auto catalog = scan();
  EXPECT_EQ(catalog["schemaVersion"], 3);
  EXPECT_TRUE(catalog["scanId"].get<std::string>().starts_with("startup-"));
  const auto id = item_id(catalog, "Vendor Tray");

  // Disable: the approval value keeps its 6/7 family and its other bytes.
  auto plan = prepare(catalog, id, "disabled");
  ASSERT_EQ(plan["items"].size(), 1u);
  EXPECT_EQ(plan["items"][0]["previousState"], "enabled");
  EXPECT_EQ(plan["items"][0]["requiresElevation"], false);
  EXPECT_EQ(plan["requiresConfirmation"], true);
  test_support::LogCapture log;
  auto result = execute(plan["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  // Noted ahead of time as it would stand if the program stopped in it, the change that then
  // succeeds is logged as done, and as nothing else.
  EXPECT_TRUE(log.events("startup_change_item_failed").empty());
  EXPECT_EQ(log.events("startup_change_item_completed").size(), 1u);
  EXPECT_EQ(result.value["changedCount"], 1);
  EXPECT_EQ(result.value["items"][0], json({{"itemId", id},
                                            {"status", "changed"},
                                            {"configuredState", "disabled"},
                                            {"verified", true},
                                            {"failureReason", nullptr}}));
  EXPECT_EQ(approval("Vendor Tray"), (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_FALSE(result.value["catalog"].is_null());
  EXPECT_NE(result.value["catalog"]["scanId"], catalog["scanId"]);

  // The same plan cannot run twice; the old scan can no longer be planned from.
  const auto again =
      harness_.call_text("execute_startup_change",
                         R"({"planId": ")" + plan["planId"].get<std::string>() + R"(", "authorizationPrompt": ""})");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(json::parse(again.text), testing::command_error("invalidInput", "execute_startup_change", false));
  const auto stale =
      harness_.call("prepare_startup_change",
                    {{"selection", {{"scanId", catalog["scanId"]}, {"itemIds", {id}}, {"desiredState", "enabled"}}}});
  EXPECT_FALSE(stale.ok);

  // Enable from the refreshed catalog: the approval value is deleted.
  catalog = result.value["catalog"];
  plan = prepare(catalog, id, "enabled");
  result = execute(plan["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.value["items"][0]["configuredState"], "enabled");
  EXPECT_EQ(approval("Vendor Tray"), std::nullopt);

  // Remove: the run value goes.
  catalog = result.value["catalog"];
  plan = prepare(catalog, id, "removed");
  result = execute(plan["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.value["items"][0]["configuredState"], "notApplicable");
  EXPECT_EQ(result.value["items"][0]["status"], "changed");
  EXPECT_FALSE(run_value_exists("Vendor Tray"));
  EXPECT_TRUE(run_value_exists("Gone Helper"));

  // One history record per run, named after its plan.
  ASSERT_EQ(saved().size(), 3u);
  EXPECT_EQ(saved()[2].operation_id, "startup-change-" + plan["planId"].get<std::string>().substr(13));
  EXPECT_EQ(saved()[2].category, core::history::OperationCategory::startupManagement);
  EXPECT_EQ(saved()[0].affected_item_count, 1u);
}

TEST_F(StartupCommands, SkipsWhatCannotChangeAndRefusesBadSelections) {
  auto catalog = scan();
  const auto plan = prepare(catalog, item_id(catalog, "Gone Helper"), "disabled");
  EXPECT_EQ(plan["skippedItems"], json::array({{{"itemId", item_id(catalog, "Gone Helper")},
                                                {"displayName", "Gone Helper"},
                                                {"reason", "alreadyInDesiredState"}}}));
  EXPECT_EQ(plan["requiresConfirmation"], false);
  // A plan without items runs, changes nothing and writes no history.
  const auto result = execute(plan["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.value["items"], json::array());
  EXPECT_TRUE(saved().empty());
  catalog = result.value["catalog"];

  EXPECT_EQ(prepare(catalog, item_id(catalog, "Gone Helper"), "enabled")["skippedItems"][0]["reason"],
            "targetUnavailable");
  EXPECT_EQ(prepare(catalog, item_id(catalog, "Finish Setup"), "disabled")["skippedItems"][0]["reason"],
            "unsupportedCapability");
  EXPECT_EQ(prepare(catalog, std::string(64, 'A'), "disabled")["skippedItems"][0]["displayName"],
            "Unknown startup item");

  const auto bad = harness_.call_text(
      "prepare_startup_change", R"({"selection": {"scanId": "x", "itemIds": ["zz"], "desiredState": "enabled"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(json::parse(bad.text), testing::command_error("invalidInput", "prepare_startup_change", false));
  const auto tampered = execute("startup-plan-" + std::string(24, '0'));
  EXPECT_FALSE(tampered.ok);
  const auto malformed = execute("startup-plan-xyz");
  EXPECT_FALSE(malformed.ok);
}

TEST_F(StartupCommands, AnItemChangedAfterThePlanFailsAloneAndNothingIsWritten) {
  const auto catalog = scan();
  const auto id = item_id(catalog, "Vendor Tray");
  const auto plan = prepare(catalog, id, "disabled");
  // Someone rewrites the command line after the plan was made.
  auto key = world_->api().registry->open_key(api::RegistryRoot::CurrentUser, kRunKey,
                                                   {.access = api::registry_access::kAllAccess});
  ASSERT_TRUE(key);
  const auto data = api::registry_string_data(R"("C:\Program Files\Vendor\tray.exe" --other)");
  ASSERT_EQ((*key)->set_value("Vendor Tray", api::RegistryValueType::String, data), 0u);

  const auto result = execute(plan["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.value["failedCount"], 1);
  EXPECT_EQ(result.value["items"][0]["failureReason"], "itemChanged");
  EXPECT_EQ(result.value["items"][0]["configuredState"], "enabled");
  EXPECT_EQ(approval("Vendor Tray"), (std::vector<std::uint8_t>{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].failed_item_count, 1u);
}

// A shortcut of the Startup folder swapped for a link after the scan is never followed nor
// changed; disabling or removing it reports it failed, as changed since the scan, and the run is
// recorded.
TEST_F(StartupCommands, AShortcutSwappedForALinkAfterTheScanFailsAsChangedAndTheRunIsRecorded) {
  constexpr std::string_view kShortcut =
      R"(C:\Users\standin\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup\Vendor tray.lnk)";
  for (const std::string_view desired : {"disabled", "removed"}) {
    SCOPED_TRACE(desired);
    const auto catalog = scan();
    std::string id;
    for (const auto& artifact : catalog["artifacts"]) {
      if (artifact["configurationPath"] == kShortcut) id = artifact["itemId"];
    }
    ASSERT_FALSE(id.empty()) << catalog.dump();
    const auto shortcut = world_.host(kShortcut);
    const auto moved = shortcut.parent_path().parent_path() / ("moved-" + std::string(desired) + ".lnk");
    std::filesystem::rename(shortcut, moved);
    std::filesystem::create_symlink(moved, shortcut);

    const auto plan = prepare(catalog, id, desired);
    const auto result = execute(plan["planId"]);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.value["changedCount"], 0);
    EXPECT_EQ(result.value["failedCount"], 1);
    ASSERT_EQ(result.value["items"].size(), 1u) << result.text;
    EXPECT_EQ(result.value["items"][0]["itemId"], id);
    EXPECT_EQ(result.value["items"][0]["status"], "failed");
    EXPECT_EQ(result.value["items"][0]["failureReason"], "itemChanged");
    EXPECT_TRUE(std::filesystem::is_symlink(shortcut));
    EXPECT_TRUE(std::filesystem::is_regular_file(moved));

    const auto records = saved();
    ASSERT_FALSE(records.empty());
    const auto& record = records.back();
    EXPECT_EQ(record.failed_item_count, 1u);
    const auto* details = std::get_if<core::history::StartupManagementOperationDetails>(&record.details);
    ASSERT_NE(details, nullptr);
    ASSERT_EQ(details->items.size(), 1u);
    EXPECT_EQ(details->items[0].item_id, id);
    EXPECT_EQ(details->items[0].failure_reason, std::optional<std::string>("itemChanged"));
    // Put back for the next desired state.
    std::filesystem::remove(shortcut);
    std::filesystem::rename(moved, shortcut);
  }
  EXPECT_EQ(saved().size(), 2u);
}

// A link planted at the history's old temporary name stops no save; a history that refuses the
// record leaves the change made and the answer saying the record was not kept.
TEST_F(StartupCommands, TheAnswerSaysWhetherTheRunsHistoryWasSaved) {
  const auto outside = runtime_.path() / "outside.json";
  std::filesystem::create_directories(area_.data_directory());
  std::filesystem::create_symlink(outside, area_.data_directory() / "history.json.tmp");
  auto catalog = scan();
  const auto id = item_id(catalog, "Vendor Tray");
  auto result = execute(prepare(catalog, id, "disabled")["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.value["historySaved"], true);
  EXPECT_EQ(saved().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(outside));

  area_.refuse_history("No space left on device");
  catalog = result.value["catalog"];
  result = execute(prepare(catalog, id, "enabled")["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.value["changedCount"], 1);
  EXPECT_EQ(result.value["historySaved"], false);
  EXPECT_EQ(approval("Vendor Tray"), std::nullopt);
}

TEST_F(StartupCommands, ADeclinedPromptFailsTheWholeBatchAndNothingIsWritten) {
  helper_.launch = [](platform::elevation::LaunchRequest)
      -> std::expected<platform::elevation::ElevatedHelperProcess, platform::elevation::ElevatedLaunchError> {
    return std::unexpected(platform::elevation::ElevatedLaunchError{platform::elevation::kCancelledCode});
  };
  const auto catalog = scan();
  const auto answer = harness_.call("prepare_startup_change",
                                    {{"selection",
                                      {{"scanId", catalog["scanId"]},
                                       {"itemIds", {item_id(catalog, "VendorUpdate"), item_id(catalog, "Vendor Tray")}},
                                       {"desiredState", "disabled"}}}});
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["items"][0]["requiresElevation"], true);
  const auto result = execute(answer.value["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  // The batch failed as a whole, so the direct item was not attempted either.
  EXPECT_EQ(result.value["failedCount"], 2);
  EXPECT_EQ(result.value["items"][1], json({{"itemId", item_id(catalog, "Vendor Tray")},
                                            {"status", "failed"},
                                            {"configuredState", "enabled"},
                                            {"verified", false},
                                            {"failureReason", "userCancelled"}}));
  EXPECT_EQ(approval("Vendor Tray"), (std::vector<std::uint8_t>{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::filesystem::is_empty(exchange_.path()));
}

TEST_F(StartupCommands, MachineItemsAndServicesChangeThroughTheElevatedHelperProgram) {
  ASSERT_EQ(::geteuid(), 0U) << "the helper is started with administrator rights";
  world_->set_elevated(false);  // only the helper process may change the machine's items
  auto catalog = scan();
  std::string service_id;
  for (const auto& artifact : catalog["artifacts"]) {
    if (artifact["displayName"] == "Vendor Update Service" && artifact["sourceKind"] == "service")
      service_id = artifact["itemId"];
  }
  ASSERT_FALSE(service_id.empty());
  const auto answer =
      harness_.call("prepare_startup_change",
                    {{"selection",
                      {{"scanId", catalog["scanId"]},
                       {"itemIds", {item_id(catalog, "VendorUpdate"), service_id, item_id(catalog, "Vendor Tray")}},
                       {"desiredState", "disabled"}}}});
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto result = execute(answer.value["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.value["changedCount"], 3) << result.text;
  for (const auto& item : result.value["items"]) {
    EXPECT_EQ(item["status"], "changed") << item;
    EXPECT_EQ(item["configuredState"], "disabled") << item;
    EXPECT_EQ(item["verified"], true) << item;
  }
  EXPECT_EQ(entry::testing::reap_helper_programs(helpers_started_), std::vector<int>{0});
  // The refreshed catalog reads the machine as the helper left it.
  catalog = result.value["catalog"];
  for (const auto& artifact : catalog["artifacts"]) {
    if (artifact["itemId"] == service_id) {
      EXPECT_EQ(artifact["configuredState"], "disabled");
    }
  }
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].affected_item_count, 3u);
  EXPECT_TRUE(std::filesystem::is_empty(exchange_.path()));
}

std::optional<std::uint32_t> service_dword(const api::WindowsApi& windows, std::string_view name) {
  auto key = windows.registry->open_key(api::RegistryRoot::LocalMachine, kServiceKey, {});
  if (!key) return std::nullopt;
  auto value = (*key)->query_value(name);
  if (!value || value->data.size() != 4) return std::nullopt;
  return value->data[0] | value->data[1] << 8 | value->data[2] << 16 | static_cast<std::uint32_t>(value->data[3]) << 24;
}
bool service_backup_exists(const api::WindowsApi& windows) {
  auto key = windows.registry->open_key(api::RegistryRoot::LocalMachine, kServiceKey, {});
  return key && (*key)->query_value(platform::windows::startup::kServiceRestoreValueName).has_value();
}

TEST_F(StartupCommands, AHelperKilledInTheMiddleOfABatchLeavesNothingClaimedAndAWorkingMachine) {
  ASSERT_EQ(::geteuid(), 0U) << "the helper is started with administrator rights";
  world_->set_elevated(false);
  // The helper changes the run item, keeps the service's backup, and then
  // hangs in the service manager until it is killed.
  ASSERT_TRUE(
      world_->extensions().services().inject_fault({"VendorUpdate", "changeConfig", api::standin::kHangingCallFault}));
  helper_.launch = [this](platform::elevation::LaunchRequest request) {
    auto started = entry::testing::start_helper_program(request, helpers_started_);
    if (started) {
      EXPECT_TRUE(test_support::wait_until([this] { return service_backup_exists(world_->api()); }, test_support::patience(),
                                     std::chrono::milliseconds(20))) << "the helper never backed up the service";
      ::kill(static_cast<pid_t>(started->process_id), SIGKILL);
    }
    return started;
  };
  auto catalog = scan();
  std::string service_id;
  for (const auto& artifact : catalog["artifacts"]) {
    if (artifact["displayName"] == "Vendor Update Service" && artifact["sourceKind"] == "service")
      service_id = artifact["itemId"];
  }
  const std::string run_id = item_id(catalog, "VendorUpdate");
  ASSERT_FALSE(service_id.empty());
  auto planned = harness_.call(
      "prepare_startup_change",
      {{"selection",
        {{"scanId", catalog["scanId"]}, {"itemIds", {run_id, service_id}}, {"desiredState", "disabled"}}}});
  ASSERT_TRUE(planned.ok) << planned.text;
  auto result = execute(planned.value["planId"]);
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(entry::testing::reap_helper_programs(helpers_started_), std::vector<int>{-1});
  // No success: each item failed unverified, with the state it was planned from (the failure's
  // log line says it may have changed).
  EXPECT_EQ(result.value["changedCount"], 0);
  EXPECT_EQ(result.value["failedCount"], 2);
  for (const auto& item : result.value["items"]) {
    EXPECT_EQ(item["status"], "failed") << item;
    EXPECT_EQ(item["configuredState"], "enabled") << item;
    EXPECT_EQ(item["failureReason"], "platformFailure") << item;
    EXPECT_EQ(item["verified"], false) << item;
  }
  EXPECT_TRUE(std::filesystem::is_empty(exchange_.path()));
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].failed_item_count, 2u);

  // A new scan reads the machine as the killed helper left it: the run item
  // off, the service still starting with the machine, its backup kept.
  ASSERT_TRUE(world_->extensions().services().clear_faults());
  helper_.launch = [this](platform::elevation::LaunchRequest request) {
    return entry::testing::start_helper_program(request, helpers_started_);
  };
  const auto state_of = [](const json& catalog, const std::string& id) {
    for (const auto& artifact : catalog["artifacts"]) {
      if (artifact["itemId"] == id) return artifact["configuredState"].get<std::string>();
    }
    return std::string("missing");
  };
  catalog = scan();
  EXPECT_EQ(state_of(catalog, run_id), "disabled");
  EXPECT_EQ(state_of(catalog, service_id), "enabled");
  EXPECT_TRUE(service_backup_exists(world_->api()));
  EXPECT_EQ(service_dword(world_->api(), "Start"), 2u);

  // The service is then turned off and on again, and gets its delayed start back.
  for (const char* desired : {"disabled", "enabled"}) {
    SCOPED_TRACE(desired);
    result = execute(prepare(catalog, service_id, desired)["planId"]);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.value["changedCount"], 1) << result.text;
    catalog = result.value["catalog"];
    EXPECT_EQ(state_of(catalog, service_id), desired);
  }
  EXPECT_EQ(entry::testing::reap_helper_programs(helpers_started_), (std::vector<int>{0, 0}));
  EXPECT_EQ(service_dword(world_->api(), "Start"), 2u);
  EXPECT_EQ(service_dword(world_->api(), "DelayedAutostart"), 1u);
  EXPECT_FALSE(service_backup_exists(world_->api()));
  EXPECT_TRUE(std::filesystem::is_empty(exchange_.path()));
}

}  // namespace
}  // namespace quillmere::app::commands
