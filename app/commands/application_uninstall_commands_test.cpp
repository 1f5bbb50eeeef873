#include "app/commands/application_uninstall_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/commands/command_test_support.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::commands {
namespace {

using nlohmann::json;
namespace uninstall = core::applications::uninstall;

constexpr std::string_view kTasklist = R"({"tools": [{"path": "C:\\Windows\\System32\\tasklist.exe",
  "script": "#!/bin/sh\nprintf '%s\\r\\n' '\"tailspin.exe\",\"4120\"'\n"}]})";

class ApplicationUninstallCommands : public ::testing::Test {
 protected:
  ApplicationUninstallCommands() {
    EXPECT_TRUE(platform::windows::api::standin::import_world(*machine_, nlohmann::ordered_json::parse(kTasklist)));
    auto sources = uninstall::default_uninstall_catalog_sources();
    sources.observations.document = [folder = runtime_.path()] {
      return std::optional<std::filesystem::path>(folder / "observations.json");
    };
    register_application_uninstall_commands(
        harness_.registry(),
        {.cache = cache_, .icon_sources = icon_sources_, .coordinator = &coordinator_, .sources = sources});
    register_application_icon_commands(
        harness_.registry(),
        {.sources = icon_sources_,
         .decode = [](const std::vector<std::string>& given, const std::optional<std::filesystem::path>&) {
           platform::application_icon::ApplicationIconBatch batch;
           for (const auto& source : given)
             batch.icons.push_back(platform::application_icon::application_icon_data_url(source, "P"));
           return batch;
         }});
  }

  platform::windows::api::standin::StandinTestMachine machine_{"inventory_machine.json"};
  test_support::TempFolder runtime_;
  core::shared::operations::OperationCoordinator coordinator_{runtime_.path()};
  std::shared_ptr<uninstall::ApplicationUninstallCatalogCache> cache_ =
      std::make_shared<uninstall::ApplicationUninstallCatalogCache>();
  std::shared_ptr<ApplicationIconSources> icon_sources_ = std::make_shared<ApplicationIconSources>();
  testing::CommandHarness harness_;
};

TEST_F(ApplicationUninstallCommands, TheScanAnswersTheCatalogWithItsEventsAndKeepsIt) {
  std::mutex mutex;
  std::vector<json> events;
  harness_.app().handle().listen_any("application-uninstall-progress",
                                     [&](const std::string&, const std::string& payload) {
                                       std::lock_guard lock(mutex);
                                       events.push_back(json::parse(payload));
                                     });
  const auto answer = harness_.call("scan_application_uninstall_catalog");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The page receives every key in the record's order, nulls written out.
  EXPECT_TRUE(answer.text.starts_with(R"({"schemaVersion":11,"scannedAtMs":)")) << answer.text.substr(0, 80);
  const auto& catalog = answer.value;
  EXPECT_TRUE(catalog["catalogActionable"].get<bool>());
  ASSERT_EQ(catalog["candidates"].size(), 25u);
  const auto ordered = nlohmann::ordered_json::parse(answer.text);
  const auto& first = ordered["candidates"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"applicationId",
                                            "primaryIdentifier",
                                            "sourceIdentities",
                                            "systemKind",
                                            "name",
                                            "version",
                                            "publisher",
                                            "estimatedBytes",
                                            "lastUsedAtMs",
                                            "installedAtMs",
                                            "platform",
                                            "installerKind",
                                            "executionMode",
                                            "capability",
                                            "recordState",
                                            "uninstallDiagnostic",
                                            "applicationPath",
                                            "possibleRelatedPaths",
                                            "iconPath",
                                            "runningProcesses",
                                            "totalBytes",
                                            "defaultSelectedBytes",
                                            "associatedDataComplete",
                                            "components"}));
  EXPECT_EQ(first["name"], "7-Zip 24.08 (x64)");
  EXPECT_EQ(first["platform"], "windowsRegistry");
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["currentStage"], "discoveringApplications");
    EXPECT_EQ(events.back()["currentStage"], "inspectingApplications");
  }
  const auto revision = catalog["catalogRevision"].get<std::string>();
  const auto cached = cache_->read_uninstall_catalog_cache(revision, true);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->candidates.size(), 25u);

  // Icons: two of the catalog's entries are decoded; a path outside it is refused.
  std::vector<std::string> icons;
  for (const auto& candidate : catalog["candidates"]) {
    if (candidate["iconPath"].is_string()) icons.push_back(candidate["iconPath"]);
  }
  ASSERT_GE(icons.size(), 2u);
  const auto answered =
      harness_.call("get_application_icons", {{"paths", {icons[0], "C:\\Windows\\System32\\secret.dll", icons[1]}}});
  ASSERT_TRUE(answered.ok) << answered.text;
  ASSERT_EQ(answered.value.size(), 2u);
  EXPECT_EQ(answered.value[0]["path"], icons[0]);
  EXPECT_EQ(answered.value[1]["path"], icons[1]);
}

TEST_F(ApplicationUninstallCommands, ASecondScanWhileOneRunsIsBusyAndTheCacheKeepsItsCatalog) {
  uninstall::ApplicationUninstallCatalog kept;
  kept.catalog_revision = "kept";
  cache_->store_uninstall_catalog_cache(kept);
  auto guard = coordinator_.begin_operation(core::shared::operations::OperationKind::application_scan);
  ASSERT_TRUE(guard);
  const auto busy = harness_.call("scan_application_uninstall_catalog");
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value["code"], "operationBusy");
  EXPECT_TRUE(cache_->read_uninstall_catalog_cache("kept", true));
}

}  // namespace
}  // namespace quillmere::app::commands
