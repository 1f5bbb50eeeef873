#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_com.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/scheduled_task_items.h"
#include "platform/windows/startup/startup_change_dispatch.h"
#include "platform/windows/startup/startup_folder_items.h"
#include "platform/windows/startup/startup_test_world.h"
#include "test_support/log_capture.h"
#include "test_support/other_account.h"

namespace quillmere::platform::windows::startup {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

PlatformStartupChangeRequest request_for(const api::WindowsApi& windows, std::string_view display_name,
                                         StartupDesiredState desired) {
  const auto scan = list_registry_run_items(windows, [] { return false; });
  for (const auto& item : scan.items) {
    if (item.display_name == display_name) {
      return {item, item.provider_item_id, std::string(kRegistryRunSourceId), desired};
    }
  }
  throw std::runtime_error("no item");
}

std::optional<std::vector<std::uint8_t>> hkcu_approval(const api::WindowsApi& windows, std::string_view name) {
  auto key = windows.registry->open_key(api::RegistryRoot::CurrentUser, std::string(kStartupApprovedKey) + "\\Run", {});
  if (!key) return std::nullopt;
  auto value = (*key)->query_value(name);
  return value ? std::optional(value->data) : std::nullopt;
}

// Run values of the current user, each starting the same program, with the approval values given beside them.
bool add_current_user_run_values(testing::StartupTestWorld& world, const std::vector<std::string>& names,
                                 std::string_view approval_values) {
  auto run_values = nlohmann::ordered_json::array();
  for (const auto& name : names) {
    run_values.push_back({{"name", name}, {"type", "REG_SZ"}, {"data", "C:\\Program Files\\Vendor\\updater.exe"}});
  }
  nlohmann::ordered_json registry = nlohmann::ordered_json::array();
  registry.push_back({{"key", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"}, {"values", run_values}});
  registry.push_back({{"key", "HKCU\\" + std::string(kStartupApprovedKey) + "\\Run"},
                      {"values", nlohmann::ordered_json::parse(approval_values)}});
  return api::standin::import_world(world.machine(), {{"registry", registry}}).has_value();
}

TEST(StartupRegistryRunChange, RefusalsAndApprovalWrites) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  ASSERT_TRUE(add_current_user_run_values(world, {"Short", "Typed"}, R"([
      {"name": "Short", "type": "REG_BINARY", "data": "0200000000000000"},
      {"name": "Typed", "type": "REG_SZ", "data": "x"}])"));
  struct Case {
    std::string_view name;
    StartupDesiredState desired;
    std::string_view diagnostic;
    PlatformErrorCode code;
  };
  using D = StartupDesiredState;
  const std::vector<Case> refusals = {
      {"Finish Setup", D::disabled, "registry startup item is not toggleable", PlatformErrorCode::Unsupported},
      {"Mandated", D::removed, "registry startup item is no longer removable", PlatformErrorCode::ItemChanged},
      {"Short", D::disabled, "startup approval state has an unsupported format", PlatformErrorCode::InvalidData},
      {"Typed", D::disabled, "startup approval state has an unsupported registry type", PlatformErrorCode::InvalidData},
  };
  for (const auto& test : refusals) {
    const auto result = change_registry_run_item(windows, request_for(windows, test.name, test.desired));
    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error().diagnostic, test.diagnostic);
    EXPECT_EQ(result.error().code, test.code);
    EXPECT_EQ(result.error().mutation_state, MutationState::NotAttempted);
  }
  EXPECT_EQ(hkcu_approval(windows, "Short"), (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));

  // Enabling a disabled item deletes its approval value; disabling a disabled one writes nothing.
  auto result = change_registry_run_item(windows, request_for(windows, "Gone Helper", D::disabled));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            (PlatformStartupChangeOutcome{StartupConfiguredState::disabled, StartupConfiguredState::disabled, true}));
  result = change_registry_run_item(windows, request_for(windows, "Gone Helper", D::enabled));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->verified);
  EXPECT_EQ(hkcu_approval(windows, "Gone Helper"), std::nullopt);

  // A vanished value, and a planned item that no longer matches.
  auto gone = request_for(windows, "Empty", D::removed);
  ASSERT_TRUE(change_registry_run_item(windows, gone));
  EXPECT_EQ(change_registry_run_item(windows, gone).error().diagnostic, "registry startup item no longer exists");
  auto stale = request_for(windows, "Vendor Tray", D::disabled);
  stale.item.modified_at_ms = 1;
  EXPECT_EQ(change_registry_run_item(windows, stale).error().diagnostic,
            "registry startup item changed after preflight");
}

// A write the registry refuses changed nothing, and says so.
TEST(StartupRegistryRunChange, AWriteTheRegistryRefusesChangedNothing) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  ASSERT_TRUE(add_current_user_run_values(
      world, {"Toggle", "Held"}, R"([{"name": "Held", "type": "REG_BINARY", "data": "030000000000000000000000"}])"));
  const std::string user = "HKEY_USERS\\S-1-5-21-1000-1000-1000-1001\\";
  const std::string run = user + "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string approval = user + std::string(kStartupApprovedKey) + "\\Run";
  struct Case {
    std::string_view name;
    StartupDesiredState desired;
    api::standin::RegistryFault fault;
    std::string_view step;
  };
  using D = StartupDesiredState;
  const std::vector<Case> cases = {
      {"Toggle", D::disabled, {approval, "Toggle", "set"}, "write startup approval state: "},
      {"Held", D::enabled, {approval, "Held", "delete"}, "remove startup approval state: "},
      {"Toggle", D::removed, {run, "Toggle", "delete"}, "remove registry startup item: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto request = request_for(windows, c.name, c.desired);
    ASSERT_TRUE(world->registry().inject_fault(c.fault));
    const auto result = change_registry_run_item(windows, request);
    ASSERT_TRUE(world->registry().clear_faults());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().diagnostic.starts_with(c.step)) << result.error().diagnostic;
    EXPECT_EQ(result.error().code, PlatformErrorCode::AccessDenied);
    EXPECT_EQ(result.error().mutation_state, MutationState::NotAttempted);
    // The item reads as it did before.
    EXPECT_TRUE(startup_items_equal(request_for(windows, c.name, c.desired).item, request.item));
  }
}

TEST(StartupChangeDispatch, ElevatedRequestsGoTogetherToTheHelperAndResultsKeepTheirOrder) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  test_support::LogCapture log;
  auto direct = request_for(windows, "Gone Helper", StartupDesiredState::enabled);
  auto elevated = request_for(windows, "VendorUpdate", StartupDesiredState::disabled);
  auto unsupported = direct;
  unsupported.source_id = "windows.packaged_startup_tasks";
  const std::vector<PlatformStartupChangeRequest> requests{elevated, direct, unsupported, elevated};

  std::size_t helper_batch = 0;
  const StartupHelperBatch helper = [&](std::span<const PlatformStartupChangeRequest> batch)
      -> std::expected<StartupChangeResults, error::PlatformError> {
    helper_batch = batch.size();
    return StartupChangeResults{
        PlatformStartupChangeOutcome{StartupConfiguredState::enabled, StartupConfiguredState::disabled, true},
        PlatformStartupChangeOutcome{}};
  };
  auto results = apply_windows_startup_changes(windows, requests, helper);
  ASSERT_TRUE(results);
  EXPECT_EQ(helper_batch, 2u);
  ASSERT_EQ(results->size(), 4u);
  EXPECT_TRUE((*results)[0] && (*results)[0]->verified);
  EXPECT_TRUE((*results)[1] && (*results)[1]->configured_state == StartupConfiguredState::enabled);
  EXPECT_EQ((*results)[2].error().diagnostic, "startup source does not support configured-state changes");
  EXPECT_FALSE((*results)[3]->verified);
  ASSERT_FALSE(log.events("windows_startup_change_batch_finished").empty());
  EXPECT_TRUE(log.events("windows_startup_change_batch_finished")
                  .back()
                  .starts_with("windows_startup_change_batch_finished target_count=4 direct_count=2 privileged_count=2 "
                               "privileged_result_count=2 concurrency_limit=3 worker_panic_count=0 "
                               "missing_result_count=0 elapsed_ms="));

  // A wrong count fails the elevated requests as possibly changed; a failed batch fails the call.
  const StartupHelperBatch short_helper =
      [](std::span<const PlatformStartupChangeRequest>) -> std::expected<StartupChangeResults, error::PlatformError> {
    return StartupChangeResults{};
  };
  results = apply_windows_startup_changes(windows, requests, short_helper);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].error().diagnostic, "startup helper returned an invalid batch result count");
  EXPECT_EQ((*results)[0].error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_FALSE(apply_windows_startup_changes(windows, requests, unavailable_startup_helper()));
  EXPECT_TRUE(hkcu_approval(windows, "Gone Helper") == std::nullopt);  // enabled by the first batch only
}

PlatformStartupChangeRequest folder_request(const api::WindowsApi& windows, std::string_view display_name,
                                            StartupDesiredState desired) {
  for (const auto& scan : list_startup_folder_sources(windows, [] { return false; })) {
    for (const auto& item : scan.items) {
      if (item.display_name == display_name) return {item, item.provider_item_id, scan.source_id, desired};
    }
  }
  throw std::runtime_error("no item");
}

TEST(StartupFolderChange, WritesApprovalStateAndRemovesOnlyShortcuts) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  auto result =
      apply_startup_change_to_source(windows, folder_request(windows, "Vendor tray", StartupDesiredState::enabled));
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_EQ(*result,
            (PlatformStartupChangeOutcome{StartupConfiguredState::disabled, StartupConfiguredState::enabled, true}));
  auto key = windows.registry->open_key(api::RegistryRoot::CurrentUser, kStartupFolderApprovalKey, {});
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->query_value("Vendor tray.lnk")->data,
            (std::vector<std::uint8_t>{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const auto notes =
      apply_startup_change_to_source(windows, folder_request(windows, "notes", StartupDesiredState::removed));
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().diagnostic, "startup shortcut is outside the removable source boundary");
  const auto shortcut =
      world.host(R"(C:\Users\standin\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup\Gone.lnk)");
  ASSERT_TRUE(std::filesystem::exists(shortcut));
  result = apply_startup_change_to_source(windows, folder_request(windows, "Gone", StartupDesiredState::removed));
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_TRUE(result->verified);
  EXPECT_FALSE(std::filesystem::exists(shortcut));
}

TEST(StartupFolderChange, EachFailureNamesItsStepWithWhatTheSystemSaid) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  const auto enable = folder_request(windows, "Vendor tray", StartupDesiredState::enabled);

  // The approval value cannot be written: nothing was changed.
  ASSERT_TRUE(world->registry().inject_fault(
      {"HKEY_USERS\\S-1-5-21-1000-1000-1000-1001\\" + std::string(kStartupFolderApprovalKey), "Vendor tray.lnk", "set",
       api::win_status::kAccessDenied}));
  auto refused = apply_startup_change_to_source(windows, enable);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().diagnostic.starts_with("write startup folder approval state"))
      << refused.error().diagnostic;
  EXPECT_EQ(refused.error().mutation_state, MutationState::NotAttempted);
  ASSERT_TRUE(world->registry().clear_faults());

  // The folder cannot be listed: the kind and the system code are kept.
  const auto folder = world.host(R"(C:\Users\standin\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup)");
  const auto saved = std::filesystem::temp_directory_path() / ("startup-folder-" + std::to_string(::getpid()));
  std::filesystem::rename(folder, saved);
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder) << "a file where the folder was"; }
  refused = apply_startup_change_to_source(windows, enable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic.substr(0, 20), "read startup folder:") << refused.error().diagnostic;
  EXPECT_NE(refused.error().diagnostic.find("os_code=Some(20)"), std::string::npos) << refused.error().diagnostic;
  std::filesystem::remove(folder);
  std::filesystem::rename(saved, folder);

  // The known folder cannot be resolved, and COM cannot be started: the system's code follows the step.
  ASSERT_TRUE(world->set_known_folder(api::KnownFolder::Startup, std::nullopt, 0x80070002));
  refused = apply_startup_change_to_source(windows, enable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "resolve startup folder: HRESULT 0x80070002");
  auto* com = dynamic_cast<api::standin::StandinComRuntime*>(windows.com);
  ASSERT_NE(com, nullptr);
  ASSERT_TRUE(com->set_initialize_failure(static_cast<api::HResult>(0x80004005)));
  refused = apply_startup_change_to_source(windows, enable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "initialize startup folder COM access: HRESULT 0x80004005");
  EXPECT_EQ(refused.error().mutation_state, MutationState::NotAttempted);
}

// The folder turns unreadable after the plan: the listing still names its entries, but none can be
// inspected. What the system said reaches the refusal, so a lack of access reads as one.
TEST(StartupFolderChange, AnEntryThatCannotBeInspectedKeepsTheSystemsKindAndCode) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  const auto enable = folder_request(windows, "Vendor tray", StartupDesiredState::enabled);
  const auto folder = world.host(R"(C:\Users\standin\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup)");
  // Another account must reach the folder through the test's own private folders.
  for (auto path = folder.parent_path(); path != world->folder().parent_path().parent_path(); path = path.parent_path()) {
    std::filesystem::permissions(path, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
  const auto change = [&] {
    const auto changed = apply_startup_change_to_source(windows, enable);
    return changed ? std::string("changed")
                   : std::string(error::platform_error_code_name(changed.error().code)) + " " +
                         changed.error().diagnostic;
  };
  // The superuser inspects anything: the change then runs as an ordinary account.
  const auto answered = test_support::running_as_superuser() ? test_support::run_as_account(65534, change)
                                                             : std::optional<std::string>(change());
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->starts_with("AccessDenied read startup folder item: ")) << *answered;
  EXPECT_NE(answered->find("kind=PermissionDenied"), std::string::npos) << *answered;
  EXPECT_NE(answered->find("os_code=Some(13)"), std::string::npos) << *answered;
}

TEST(StartupScheduledTaskChange, SplitsIdsAndTogglesAndDeletesTasks) {
  struct Case {
    std::string_view id;
    std::optional<std::pair<std::string, std::string>> location;
  };
  const std::vector<Case> cases = {
      {"task:\\a", std::pair{std::string("\\"), std::string("a")}},
      {"task:\\f\\g\\t", std::pair{std::string("\\f\\g"), std::string("t")}},
      {"task:a", std::nullopt},
      {"task:", std::nullopt},
      {"task:\\f\\", std::nullopt},
      {"task:\\f\\\\t", std::nullopt},
      {"task:\\f/g\\t", std::nullopt},
      {"service:\\t", std::nullopt},
  };
  for (const auto& test : cases) {
    const auto split = split_scheduled_task_id(test.id);
    ASSERT_EQ(split.has_value(), test.location.has_value()) << test.id;
    if (split) {
      EXPECT_EQ(std::pair(split->folder_path, split->task_name), *test.location) << test.id;
    }
  }

  testing::StartupTestWorld world;

  const auto windows = world->api();
  const auto request_for_task = [&](std::string_view name, StartupDesiredState desired) {
    for (const auto& item : list_scheduled_task_items(windows, [] { return false; }).items) {
      if (item.display_name == name)
        return PlatformStartupChangeRequest{item, item.provider_item_id, std::string(kScheduledTasksSourceId), desired};
    }
    throw std::runtime_error("no task");
  };
  // A task that started (or stopped) running since the plan is the task planned; one whose
  // configuration moved is not.
  auto moved = request_for_task("Vendor Update Task", StartupDesiredState::disabled);
  moved.item.configuration_path = "C:\\Windows\\System32\\Tasks\\Elsewhere";
  EXPECT_EQ(apply_startup_change_to_source(windows, moved).error().diagnostic,
            "scheduled task changed after preflight");
  auto planned = request_for_task("Vendor Update Task", StartupDesiredState::disabled);
  planned.item.runtime_state = planned.item.runtime_state == StartupRuntimeState::running
                                   ? StartupRuntimeState::stopped
                                   : StartupRuntimeState::running;
  auto result = apply_startup_change_to_source(windows, planned);
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_EQ(*result,
            (PlatformStartupChangeOutcome{StartupConfiguredState::enabled, StartupConfiguredState::disabled, true}));
  EXPECT_EQ(apply_startup_change_to_source(windows, request_for_task("ScheduledDefrag", StartupDesiredState::disabled))
                .error()
                .diagnostic,
            "scheduled task is not available for controlled changes");
  result = apply_startup_change_to_source(windows, request_for_task("Hidden Cleanup", StartupDesiredState::removed));
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_TRUE(result->verified);
  for (const auto& item : list_scheduled_task_items(windows, [] { return false; }).items)
    EXPECT_NE(item.display_name, "Hidden Cleanup");
}

}  // namespace
}  // namespace quillmere::platform::windows::startup
