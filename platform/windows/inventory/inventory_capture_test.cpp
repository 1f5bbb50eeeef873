#include "platform/windows/inventory/inventory_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::inventory {
namespace {

namespace fs = std::filesystem;
using platform::inventory::InstalledApplicationRecord;
using platform::inventory::NativeUninstallCommand;
using platform::inventory::PlatformApplicationInventory;

nlohmann::ordered_json golden_optional(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

nlohmann::ordered_json golden_command(const NativeUninstallCommand& command) {
  using namespace platform::inventory;
  return std::visit(
      [](const auto& c) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MsiUninstall>) {
          return {{"kind", "msi"},
                  {"productCode", c.product_code},
                  {"estimatedBytes", c.estimated_bytes},
                  {"machineContext", c.machine_context}};
        } else if constexpr (std::is_same_v<T, PackagedUninstall>) {
          return {{"kind", "packaged"},
                  {"family", c.package_family_name},
                  {"full", c.package_full_name},
                  {"estimatedBytes", c.estimated_bytes}};
        } else if constexpr (std::is_same_v<T, ScoopUninstall>) {
          return {{"kind", "scoop"},
                  {"app", c.app_name},
                  {"root", c.install_root},
                  {"global", c.global},
                  {"markerDigest", c.marker_digest},
                  {"scriptDigest", c.script_digest}};
        } else if constexpr (std::is_same_v<T, ChocolateyUninstall>) {
          return {{"kind", "chocolatey"},
                  {"executable", c.target.executable.canonical_path.filename().string()},
                  {"root", c.target.install_root},
                  {"package", c.target.package_name},
                  {"markerDigest", c.target.marker_digest},
                  {"estimatedBytes", c.target.estimated_bytes}};
        } else {
          return {{"kind", "registered"},
                  {"key", c.key_name},
                  {"digest", c.uninstaller_digest},
                  {"estimatedBytes", c.estimated_bytes},
                  {"machineScope", c.machine_scope},
                  {"registry64", c.registry64},
                  {"commandKind", platform::inventory::registered_command_kind_name(c.command_kind)}};
        }
      },
      command);
}

nlohmann::ordered_json golden_record(const InstalledApplicationRecord& r) {
  nlohmann::ordered_json identities = nlohmann::ordered_json::array();
  for (const auto& identity : r.source_identities) {
    identities.push_back(std::string(platform::inventory::application_identity_source_name(identity.source)) + ":" +
                         identity.identifier);
  }
  return {{"identityKey", r.identity_key},
          {"name", r.name},
          {"primaryIdentifier", r.primary_identifier},
          {"identifiers", r.identifiers},
          {"sourceIdentities", identities},
          {"version", golden_optional(r.version)},
          {"publisher", golden_optional(r.publisher)},
          {"installedAtMs", r.installed_at_ms ? nlohmann::ordered_json(*r.installed_at_ms) : nlohmann::ordered_json()},
          {"iconPath", golden_optional(r.icon_path)},
          {"applicationPath", golden_optional(r.application_path)},
          {"relatedPaths", r.possible_related_paths},
          {"estimatedBytes", r.estimated_bytes},
          {"systemSigned", r.system_signed},
          {"uninstall", r.native_uninstall ? golden_command(*r.native_uninstall) : nlohmann::ordered_json()},
          {"diagnostic", r.uninstall_diagnostic ? nlohmann::ordered_json(platform::inventory::uninstall_diagnostic_name(
                                                      *r.uninstall_diagnostic))
                                                : nlohmann::ordered_json()}};
}

nlohmann::ordered_json golden_inventory(const PlatformApplicationInventory& inventory) {
  nlohmann::ordered_json applications = nlohmann::ordered_json::array();
  for (const auto& application : inventory.applications) applications.push_back(golden_record(application));
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const auto& tool : inventory.tools) tools.push_back(tool.name);
  return {{"applications", applications},
          {"tools", tools},
          {"fileSystems", inventory.file_systems},
          {"capabilities", inventory.capabilities},
          {"systemVersion", inventory.system_version},
          {"applicationsComplete", inventory.applications_complete},
          {"toolsComplete", inventory.tools_complete},
          {"fileSystemsComplete", inventory.file_systems_complete},
          {"capabilitiesComplete", inventory.capabilities_complete}};
}

class InventoryCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folder times stand in for install times; fix them so the capture is the same on every run.
    const fs::file_time_type fixed = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
        std::chrono::sys_days{std::chrono::year{2025} / std::chrono::January / 1}});
    for (const auto& entry : fs::recursive_directory_iterator(machine_->folder() / "drives")) {
      if (!entry.is_symlink()) fs::last_write_time(entry.path(), fixed);
    }
    fixed_ms_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(fixed).time_since_epoch())
            .count());
  }
  api::standin::StandinTestMachine machine_{"inventory_machine.json"};
  std::uint64_t fixed_ms_ = 0;
};

TEST_F(InventoryCaptureTest, TheFixtureWorldGivesTheExpectedInventory) {
  test_support::LogCapture log;
  const auto captured = capture_windows_application_inventory(machine_->api(), {});
  ASSERT_TRUE(captured) << captured.error();
  auto actual = golden_inventory(*captured);
  // The fixed folder time is machine-dependent; the golden file writes it as a word.
  for (auto& application : actual["applications"]) {
    if (application["installedAtMs"] == fixed_ms_) application["installedAtMs"] = "folder-time";
  }
  const fs::path golden_file =
      fs::path(api::standin::standin_fixture_world("inventory_machine.json")).replace_extension(".golden.json");
  if (std::getenv("QUILLMERE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_file) << actual.dump(1) << "\n";
  }
  std::ifstream in(golden_file);
  ASSERT_TRUE(in) << golden_file;
  const auto expected = nlohmann::ordered_json::parse(in);
  std::map<std::string, nlohmann::ordered_json> expected_by_key;
  for (const auto& application : expected["applications"]) expected_by_key[application["identityKey"]] = application;
  for (const auto& application : actual["applications"]) {
    const std::string key = application["identityKey"];
    const auto found = expected_by_key.find(key);
    if (found == expected_by_key.end()) {
      ADD_FAILURE() << "unexpected application " << application.dump();
      continue;
    }
    EXPECT_EQ(application.dump(1), found->second.dump(1)) << key;
    expected_by_key.erase(found);
  }
  for (const auto& [key, application] : expected_by_key) ADD_FAILURE() << "missing application " << key;
  auto without_applications = [](nlohmann::ordered_json j) {
    j.erase("applications");
    return j.dump(1);
  };
  EXPECT_EQ(without_applications(actual), without_applications(expected));
  EXPECT_EQ(actual["applications"].size(), expected["applications"].size());
  // The order of applications is by name.
  std::vector<std::string> order;
  for (const auto& application : actual["applications"]) order.push_back(application["identityKey"]);
  std::vector<std::string> expected_order;
  for (const auto& application : expected["applications"]) expected_order.push_back(application["identityKey"]);
  EXPECT_EQ(order, expected_order);
  EXPECT_EQ(log.events("windows_application_inventory_ready").size(), 1u);
  const auto summaries = log.events("windows_uninstall_inventory_filter_summary");
  EXPECT_NE(std::ranges::find(summaries,
                              "windows_uninstall_inventory_filter_summary scope=machine registry_view=Registry64 "
                              "complete=true excluded_counts={\"child_registration\": 1, \"display_name_missing\": 1, "
                              "\"hidden_component\": 1, \"system_update\": 1}"),
            summaries.end())
      << ::testing::PrintToString(summaries);
  // Two registrations of one key that name different uninstallers conflict once.
  EXPECT_EQ(log.events("windows_uninstall_registration_rejected").size() -
                std::ranges::count_if(
                    log.events("windows_uninstall_registration_rejected"),
                    [](const std::string& line) { return !line.ends_with("reason=registration_conflict"); }),
            1u);
}

TEST_F(InventoryCaptureTest, AnInstallFolderIsMeasuredOnlyWhileItsIconResolves) {
  auto key = machine_->system_registry().open_key(
      api::RegistryRoot::CurrentUser, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Northwind Notes",
      {.access = api::registry_access::kAllAccess});
  ASSERT_TRUE(key);
  auto measured = [&] {
    const auto captured = capture_windows_application_inventory(machine_->api(), {});
    EXPECT_TRUE(captured);
    for (const auto& application : captured->applications) {
      if (application.identity_key == "windows-registry:current-user:northwind notes")
        return application.estimated_bytes;
    }
    ADD_FAILURE() << "no Northwind Notes";
    return std::uint64_t{0};
  };
  EXPECT_EQ(measured(), 4134u);
  // The icon names a file of the folder that is gone: nothing says the folder is the application's.
  const auto stale = api::registry_string_data("%LOCALAPPDATA%\\Programs\\Northwind Notes\\gone.exe,0");
  ASSERT_EQ((*key)->set_value("DisplayIcon", api::RegistryValueType::ExpandString, stale), api::WinStatus{});
  EXPECT_EQ(measured(), 0u);
}

TEST_F(InventoryCaptureTest, AChocolateyPackageThatTookOverAnInstallerProductLeavesTheProductBehind) {
  for (const auto view : {api::RegistryView::Key64, api::RegistryView::Key32}) {
    auto key = machine_->system_registry().open_key(
        api::RegistryRoot::LocalMachine,
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6A}",
        {.access = api::registry_access::kAllAccess, .view = view});
    ASSERT_TRUE(key);
    ASSERT_EQ((*key)->set_value("ChocolateyPackageName", api::RegistryValueType::String,
                                api::registry_string_data("7zip.install")),
              api::WinStatus{});
  }
  const auto captured = capture_windows_application_inventory(machine_->api(), {});
  ASSERT_TRUE(captured) << captured.error();
  const auto editor =
      std::ranges::find(captured->applications, "windows-registry:machine:{6d2f9b1e-3c4a-4e5b-9a7c-1f2e3d4c5b6a}",
                        &InstalledApplicationRecord::identity_key);
  ASSERT_NE(editor, captured->applications.end());
  const auto record = golden_record(*editor);
  EXPECT_EQ(record["uninstall"]["kind"], "chocolatey");
  EXPECT_EQ(record["sourceIdentities"],
            nlohmann::ordered_json::array({"windowsRegistry:machine:{6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6A}",
                                           "winget:Contoso.Editor", "chocolatey:7zip.install"}));
  // The product's icon is the product's: the package's record shows its install folder.
  EXPECT_EQ(record["iconPath"], "C:\\Program Files\\Contoso Editor\\");
}

TEST_F(InventoryCaptureTest, TheSystemDrivesFileSystemComesFromItsVolume) {
  // The fixture world's drives are the machine's NTFS volumes (see the golden capture); a system
  // volume that does not answer leaves the file system, and what rests on it, unknown.
  ASSERT_TRUE(machine_->extensions().volumes().set_fault("C:", "volumeInformation", api::win_status::kAccessDenied));
  const auto captured = capture_windows_application_inventory(machine_->api(), {});
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_TRUE(captured->file_systems.empty());
  EXPECT_FALSE(captured->file_systems_complete);
  EXPECT_EQ(std::ranges::count(captured->capabilities, "usn-journal"), 0);
  EXPECT_EQ(std::ranges::count(captured->capabilities, "windows-search"), 1);
}

TEST_F(InventoryCaptureTest, CancellationReturnsNothingPartial) {
  std::atomic<int> polls = 0;
  // Cancelled after the capture started: the worker has been started and must be awaited.
  const auto result = capture_windows_application_inventory(machine_->api(), [&] { return ++polls > 2; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "windows_application_inventory_cancelled");
}

TEST_F(InventoryCaptureTest, NoUninstallViewMeansTheRegistryIsUnavailable) {
  for (const std::string_view parent :
       {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion"}) {
    for (const auto root : {api::RegistryRoot::LocalMachine, api::RegistryRoot::CurrentUser}) {
      auto key = machine_->system_registry().open_key(root, parent, {.access = api::registry_access::kAllAccess});
      if (key) (void)(*key)->delete_tree("Uninstall");
    }
  }
  const auto result = capture_windows_application_inventory(machine_->api(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "windows_application_registry_unavailable");
}

}  // namespace
}  // namespace quillmere::platform::windows::inventory
