#include "platform/windows/startup/advanced_autorun_items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/world.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/startup_change_dispatch.h"
#include "platform/windows/startup/startup_test_world.h"

namespace quillmere::platform::windows::startup {
namespace {

using error::PlatformErrorCode;

constexpr std::string_view kBho = "{11111111-2222-3333-4444-555555555555}";
constexpr std::string_view kBhoWithChildren = "{22222222-2222-3333-4444-555555555555}";
constexpr std::string_view kBhoKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

const PlatformStartupItem* autorun_item(const PlatformStartupSourceScan& scan, std::string_view id) {
  for (const auto& item : scan.items) {
    if (item.provider_item_id == id) return &item;
  }
  return nullptr;
}

TEST(AdvancedAutorunResolution, ResolvesCommandsDllNamesAndClassIds) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  struct Case {
    std::string_view text;
    std::optional<std::string> target;
    std::optional<std::string> executable;
    std::vector<std::string> arguments;
    bool missing = false;
  };
  const std::vector<Case> cases = {
      {"kernel32", "C:\\Windows\\System32\\kernel32.dll", "kernel32.dll", {}},
      {"kernel32.dll", "C:\\Windows\\System32\\kernel32.dll", "kernel32.dll", {}},
      {"absent.dll", std::nullopt, "absent.dll", {}},
      {"\\SYSTEMROOT\\System32\\rundll32.exe", "C:\\Windows\\System32\\rundll32.exe", "rundll32.exe", {}},
      {"system32\\drivers\\x.sys", "C:\\Windows\\system32\\drivers\\x.sys", "x.sys", {}, true},
      {"%systemroot%\\System32\\rundll32.exe a,b", "C:\\Windows\\System32\\rundll32.exe", "rundll32.exe", {"a,b"}},
      {"\"C:\\Program Files\\Vendor\\tool.exe\" /x \"a b\"",
       "C:\\Program Files\\Vendor\\tool.exe",
       "tool.exe",
       {"/x", "a b"},
       true},
      {"%Undefined%\\x.exe", "%Undefined%\\x.exe", "x.exe", {}, true},
      {std::string_view(kBho), "C:\\Program Files\\Vendor\\vendorbho.dll", "vendorbho.dll", {}},
      {"{99999999-2222-3333-4444-555555555555}", std::nullopt, "{99999999-2222-3333-4444-555555555555}", {}},
  };
  for (const auto& test : cases) {
    const auto resolved = resolve_autorun_command(windows, test.text, api::RegistryView::Key64);
    EXPECT_EQ(resolved.target_path, test.target) << test.text;
    EXPECT_EQ(resolved.executable_name, test.executable) << test.text;
    EXPECT_EQ(resolved.arguments, test.arguments) << test.text;
    EXPECT_EQ(resolved.target_missing, test.missing) << test.text;
  }
  EXPECT_EQ(resolve_autorun_command(windows, "No Such Thing", api::RegistryView::Key64).identity_key, "no such thing");
}

TEST(AdvancedAutorunListing, ListsEveryLocationKindWithItsIds) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  const auto scan = list_advanced_autorun_items(windows, [] { return false; });
  EXPECT_EQ(scan.source_id, "windows.advanced_autoruns");
  EXPECT_FALSE(scan.required);
  EXPECT_EQ(scan.status, StartupCoverageStatus::partial);
  EXPECT_EQ(scan.reason, StartupCoverageReason::notImplemented);

  const std::string winlogon = "hklm|64|SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon|";
  const std::string lsa = "hklm|64|SYSTEM\\CurrentControlSet\\Control\\Lsa|Security Packages|";
  // The trailing comma of the default Userinit gives no second item; empty multi-strings keep their position.
  for (const auto& id : std::vector<std::string>{
           winlogon + "Shell|0|explorer.exe", winlogon + "Userinit|0|C:\\Windows\\system32\\userinit.exe",
           lsa + "0|kerberos", lsa + "2|msv1_0",
           "hklm|64|SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows|AppInit_DLLs|1|kernel32",
           "hklm|64|SYSTEM\\CurrentControlSet\\Services\\vendorflt|ImagePath|0|"
           "\\SystemRoot\\System32\\drivers\\vendorflt.sys",
           "hklm|64|SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved|" + std::string(kBho) +
               "|1|" + std::string(kBho),
           "advanced-bho|64|" + std::string(kBho), "advanced-bho|64|NotAClassId"}) {
    EXPECT_NE(autorun_item(scan, id), nullptr) << id;
  }
  // The 32-bit view of the Windows key is empty in this world; a user service is no driver.
  EXPECT_EQ(autorun_item(scan, winlogon + "Userinit|1|"), nullptr);
  for (const auto& item : scan.items) {
    EXPECT_FALSE(item.provider_item_id.starts_with("hklm|64|SYSTEM\\CurrentControlSet\\Services\\VendorUpdate"));
  }

  const auto* bho = autorun_item(scan, "advanced-bho|64|" + std::string(kBho));
  ASSERT_NE(bho, nullptr);
  EXPECT_EQ(bho->control_capability, StartupControlCapability::removeOnly);
  EXPECT_EQ(bho->target.path, "C:\\Program Files\\Vendor\\vendorbho.dll");
  EXPECT_EQ(bho->scope, StartupScope::system);
  const auto* driver = autorun_item(scan,
                                    "hklm|64|SYSTEM\\CurrentControlSet\\Services\\vendorflt|ImagePath|0|"
                                    "\\SystemRoot\\System32\\drivers\\vendorflt.sys");
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->diagnostics, std::vector{StartupDiagnosticCode::missingTarget});
  EXPECT_EQ(driver->control_capability, StartupControlCapability::viewOnly);
  const auto* extension = autorun_item(scan,
                                       "hklm|64|SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell "
                                       "Extensions\\Approved|" +
                                           std::string(kBho) + "|1|" + std::string(kBho));
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(extension->display_name, "vendorbho.dll");

  // A refused location is recorded, a cancelled listing keeps what it found.
  world->registry().inject_fault({"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Lsa", std::nullopt, "open",
                                  api::win_status::kAccessDenied});
  EXPECT_EQ(list_advanced_autorun_items(windows, [] { return false; }).reason, StartupCoverageReason::accessDenied);
  int asked = 0;
  const auto cancelled = list_advanced_autorun_items(windows, [&] { return ++asked > 2; });
  EXPECT_EQ(cancelled.status, StartupCoverageStatus::cancelled);
  EXPECT_EQ(cancelled.items.size(), 2u);  // the two Winlogon values of the first location
}

TEST(AdvancedAutorunRemoval, RemovesOnlyAnUnchangedBrowserHelperObjectWithoutChildren) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  world->set_elevated(true);
  const auto scan = list_advanced_autorun_items(windows, [] { return false; });
  auto request_for = [&](std::string_view id, StartupDesiredState desired = StartupDesiredState::removed) {
    const auto* item = autorun_item(scan, id);
    if (item == nullptr) throw std::runtime_error("no item");
    return PlatformStartupChangeRequest{*item, item->provider_item_id, std::string(kAdvancedAutorunsSourceId), desired};
  };
  const std::string bho = "advanced-bho|64|" + std::string(kBho);
  auto changed = request_for(bho);
  changed.item.display_name = "Other";
  struct Case {
    std::string_view label;
    PlatformStartupChangeRequest request;
    std::string_view diagnostic;
    PlatformErrorCode code;
  };
  const std::vector<Case> cases = {
      {"disable", request_for(bho, StartupDesiredState::disabled), "advanced startup items only support removal",
       PlatformErrorCode::Unsupported},
      {"changed", changed, "advanced startup item changed after preflight", PlatformErrorCode::ItemChanged},
      {"view-only",
       request_for("hklm|64|SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon|Shell|0|explorer.exe"),
       "advanced startup item does not support removal", PlatformErrorCode::Unsupported},
      {"not a class id", request_for("advanced-bho|64|NotAClassId"), "browser helper object identity is invalid",
       PlatformErrorCode::InvalidPath},
      {"key with children", request_for("advanced-bho|64|" + std::string(kBhoWithChildren)),
       "remove browser helper object startup entry", PlatformErrorCode::AccessDenied},
  };
  for (const auto& test : cases) {
    const auto result = remove_advanced_autorun_item(windows, test.request);
    ASSERT_FALSE(result) << test.label;
    EXPECT_TRUE(result.error().diagnostic.starts_with(test.diagnostic))
        << test.label << ": " << result.error().diagnostic;
    EXPECT_EQ(result.error().code, test.code) << test.label;
    EXPECT_EQ(result.error().mutation_state, error::MutationState::NotAttempted) << test.label;
  }
  auto* registry = world->api().registry;
  const auto children = std::string(kBhoKey) + "\\" + std::string(kBhoWithChildren) + "\\Settings";
  EXPECT_TRUE(registry->open_key(api::RegistryRoot::LocalMachine, children, {}));

  const auto removed = remove_advanced_autorun_item(windows, request_for(bho));
  ASSERT_TRUE(removed) << removed.error().diagnostic;
  EXPECT_EQ(*removed, (PlatformStartupChangeOutcome{StartupConfiguredState::enabled,
                                                    StartupConfiguredState::notApplicable, true}));
  EXPECT_FALSE(
      registry->open_key(api::RegistryRoot::LocalMachine, std::string(kBhoKey) + "\\" + std::string(kBho), {}));
  // The class registration stays.
  EXPECT_TRUE(
      registry->open_key(api::RegistryRoot::ClassesRoot, "CLSID\\" + std::string(kBho) + "\\InprocServer32", {}));
  const auto again = remove_advanced_autorun_item(windows, request_for(bho));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().diagnostic, "advanced startup item no longer exists");
}

}  // namespace
}  // namespace quillmere::platform::windows::startup
