#include "platform/windows/startup/service_start_type_change.h"

#include <gtest/gtest.h>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/service_items.h"
#include "platform/windows/startup/startup_change_dispatch.h"
#include "platform/windows/startup/startup_test_world.h"

namespace quillmere::platform::windows::startup {
namespace {

using error::MutationState;
using error::PlatformErrorCode;
using D = StartupDesiredState;
using S = StartupConfiguredState;

PlatformStartupChangeRequest service_request(const api::WindowsApi& windows, std::string_view name, D desired) {
  const auto id = service_provider_item_id(name);
  for (auto& item : list_service_startup_items(windows, [] { return false; }).items) {
    if (item.provider_item_id == id) return {item, id, std::string(kServicesSourceId), desired};
  }
  throw std::runtime_error("no service item");
}

api::RegistryKeyPtr service_key(const api::WindowsApi& windows, std::string_view name) {
  return *windows.registry->open_key(api::RegistryRoot::LocalMachine,
                                     std::string(api::standin::kServicesKeyPath) + "\\" + std::string(name),
                                     {api::registry_access::kAllAccess, api::RegistryView::Key64});
}

std::optional<std::uint32_t> dword(const api::WindowsApi& windows, std::string_view service, std::string_view value) {
  auto read = service_key(windows, service)->query_value(value);
  if (!read || read->data.size() != 4) return std::nullopt;
  return read->data[0] | (read->data[1] << 8) | (read->data[2] << 16) | (read->data[3] << 24);
}

std::optional<std::string> backup(const api::WindowsApi& windows, std::string_view service) {
  auto read = service_key(windows, service)->query_value(kServiceRestoreValueName);
  return read ? startup_registry_value_text(*read) : std::nullopt;
}

void set_text(const api::WindowsApi& windows, std::string_view service, std::string_view name, std::string_view text,
              api::RegistryValueType type = api::RegistryValueType::String) {
  ASSERT_EQ(service_key(windows, service)->set_value(name, type, api::registry_string_data(text)), 0);
}

void set_dword(const api::WindowsApi& windows, std::string_view service, std::string_view name, std::uint32_t value) {
  ASSERT_EQ(
      service_key(windows, service)->set_value(name, api::RegistryValueType::Dword, api::registry_dword_data(value)),
      0);
}

TEST(ServiceStartTypeChange, DisableKeepsBackupAndEnableRestoresIt) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  world->set_elevated(true);
  struct Step {
    std::string_view label;
    std::function<void()> before;  // run before the plan is taken
    D desired;
    std::uint32_t start;
    std::uint32_t delayed;
    bool backup_left;
  };
  const std::string updater = "\"C:\\Program Files\\Vendor\\updater.exe\" /service";
  const std::vector<Step> steps = {
      {"disable keeps the delayed flag", [] {}, D::disabled, 4, 1, true},
      {"disable again writes nothing", [] {}, D::disabled, 4, 1, true},
      {"enable restores the flag after another tool cleared it",
       [&] { set_dword(windows, "VendorUpdate", "DelayedAutostart", 0); }, D::enabled, 2, 1, false},
      {"disable with the flag off", [&] { set_dword(windows, "VendorUpdate", "DelayedAutostart", 0); }, D::disabled, 4,
       0, true},
      {"a changed binary path keeps the present flag",
       [&] {
         set_text(windows, "VendorUpdate", "ImagePath", "\"C:\\Program Files\\Vendor\\updater.exe\" /other",
                  api::RegistryValueType::ExpandString);
         set_dword(windows, "VendorUpdate", "DelayedAutostart", 1);
       },
       D::enabled, 2, 1, false},
      {"enable without a backup keeps the present flag",
       [&] {
         set_dword(windows, "VendorUpdate", "Start", 4);
         set_dword(windows, "VendorUpdate", "DelayedAutostart", 1);
       },
       D::enabled, 2, 1, false},
  };
  for (const auto& step : steps) {
    step.before();
    const auto request = service_request(windows, "VendorUpdate", step.desired);
    const auto result = change_service_start_type(windows, request);
    ASSERT_TRUE(result) << step.label << ": " << result.error().diagnostic;
    EXPECT_TRUE(result->verified) << step.label;
    EXPECT_EQ(result->configured_state, step.desired == D::enabled ? S::enabled : S::disabled) << step.label;
    EXPECT_EQ(dword(windows, "VendorUpdate", "Start"), step.start) << step.label;
    EXPECT_EQ(dword(windows, "VendorUpdate", "DelayedAutostart"), step.delayed) << step.label;
    EXPECT_EQ(backup(windows, "VendorUpdate").has_value(), step.backup_left) << step.label;
  }

  // The record as written: compact, in field order, over the binary path as configured.
  ASSERT_TRUE(change_service_start_type(windows, service_request(windows, "VendorUpdate", D::disabled)));
  EXPECT_EQ(backup(windows, "VendorUpdate"),
            serialize_service_restore_config(
                {1, service_binary_digest("\"C:\\Program Files\\Vendor\\updater.exe\" /other"), 1}));
  EXPECT_EQ(serialize_service_restore_config({1, "ab", 0}), R"({"schema_version":1,"binary_digest":"ab","delayed":0})");
  // Through the dispatcher, a service goes to the elevated helper, which is not built here.
  const std::vector requests{service_request(windows, "VendorUpdate", D::enabled)};
  EXPECT_FALSE(apply_windows_startup_changes(windows, requests, unavailable_startup_helper()));
  EXPECT_EQ(dword(windows, "VendorUpdate", "Start"), 4u);
}

TEST(ServiceStartTypeChange, BackupRecordsAreParsedStrictly) {
  const std::string digest(64, 'a');
  struct Case {
    std::string text;
    std::string_view stage;  // empty: accepted
    std::uint32_t restored = 0;
  };
  const std::vector<Case> cases = {
      {R"({"schema_version":1,"binary_digest":")" + digest + R"(","delayed":1})", "", 1},
      {R"({"delayed":1,"schema_version":1,"binary_digest":")" + digest + "\"}  \n", "", 1},
      {R"([1,")" + digest + R"(",1])", "", 1},
      {R"({"schema_version":1,"binary_digest":"other","delayed":1})", "", 0},
      {R"({"schema_version":1,"binary_digest":"x","delayed":1,"extra":0})", "invalid_backup"},
      {R"({"schema_version":1,"binary_digest":"x","binary_digest":"y","delayed":1})", "invalid_backup"},
      {R"({"schema_version":1,"binary_digest":"x"})", "invalid_backup"},
      {R"({"schema_version":1,"binary_digest":"x","delayed":1} x)", "invalid_backup"},
      {R"({"schema_version":-1,"binary_digest":"x","delayed":1})", "invalid_backup"},
      {"not json", "invalid_backup"},
      {R"({"schema_version":1,"binary_digest":")" + std::string(1000, 'a') + R"(","delayed":1})", "invalid_backup"},
      {R"({"schema_version":2,"binary_digest":"x","delayed":1})", "backup_version"},
      {R"({"schema_version":1,"binary_digest":"x","delayed":2})", "backup_version"},
  };
  for (const auto& test : cases) {
    const auto parsed = parse_service_restore_backup(test.text, digest, 0);
    if (test.stage.empty()) {
      ASSERT_TRUE(parsed) << test.text;
      EXPECT_EQ(*parsed, test.restored) << test.text;
    } else {
      ASSERT_FALSE(parsed) << test.text;
      EXPECT_EQ(parsed.error().diagnostic, "service_change stage=" + std::string(test.stage));
      EXPECT_EQ(parsed.error().code, PlatformErrorCode::InvalidData);
    }
  }
}

TEST(ServiceStartTypeChange, RefusalsBeforeAnyWrite) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  world->set_elevated(true);
  struct Case {
    std::string_view label;
    std::function<PlatformStartupChangeRequest()> request;
    std::string_view diagnostic;  // registry stages carry the error's text after it
    PlatformErrorCode code;
  };
  auto with_id = [&](std::string id) {
    return [&windows, id] {
      auto request = service_request(windows, "VendorUpdate", D::disabled);
      request.provider_item_id = id;
      return request;
    };
  };
  const std::vector<Case> cases = {
      {"removal", [&] { return service_request(windows, "VendorUpdate", D::removed); },
       "service_change stage=unsupported_action", PlatformErrorCode::Unsupported},
      {"separator in the name", with_id("service:vendor\\update"), "service_change stage=identity",
       PlatformErrorCode::InvalidPath},
      {"slash in the name", with_id("service:vendor/update"), "service_change stage=identity",
       PlatformErrorCode::InvalidPath},
      {"empty name", with_id("service:"), "service_change stage=identity", PlatformErrorCode::InvalidPath},
      {"no prefix", with_id("vendorupdate"), "service_change stage=identity", PlatformErrorCode::InvalidPath},
      {"257 bytes", with_id("service:" + std::string(257, 'a')), "service_change stage=identity",
       PlatformErrorCode::InvalidPath},
      {"deleted service", with_id("service:" + std::string(256, 'a')),
       "service_change stage=open_service hresult=80070424", PlatformErrorCode::ItemChanged},
      {"under the Windows directory", [&] { return service_request(windows, "Schedule", D::disabled); },
       "service_change stage=preflight", PlatformErrorCode::ItemChanged},
      {"launch-protected", [&] { return service_request(windows, "WinDefend", D::disabled); },
       "service_change stage=preflight", PlatformErrorCode::ItemChanged},
      {"image path changed since the scan",
       [&] {
         auto request = service_request(windows, "VendorUpdate", D::disabled);
         set_text(windows, "VendorUpdate", "ImagePath", "\"C:\\Program Files\\Vendor\\updater.exe\" /x",
                  api::RegistryValueType::ExpandString);
         return request;
       },
       "service_change stage=preflight", PlatformErrorCode::ItemChanged},
      {"unreadable backup on enable",
       [&] {
         set_dword(windows, "VendorUpdate", "Start", 4);
         set_text(windows, "VendorUpdate", std::string(kServiceRestoreValueName), R"({"schema_version":2})");
         return service_request(windows, "VendorUpdate", D::enabled);
       },
       "service_change stage=invalid_backup", PlatformErrorCode::InvalidData},
      {"backup of another type",
       [&] {
         set_dword(windows, "VendorUpdate", std::string(kServiceRestoreValueName), 1);
         return service_request(windows, "VendorUpdate", D::enabled);
       },
       "service_change stage=read_backup", PlatformErrorCode::InvalidData},
  };
  for (const auto& test : cases) {
    const auto request = test.request();
    const auto start = dword(windows, "VendorUpdate", "Start");
    const auto kept = backup(windows, "VendorUpdate");
    const auto result = change_service_start_type(windows, request);
    ASSERT_FALSE(result) << test.label;
    EXPECT_EQ(result.error().diagnostic.substr(0, test.diagnostic.size()), test.diagnostic) << test.label;
    EXPECT_EQ(result.error().code, test.code) << test.label;
    EXPECT_EQ(result.error().mutation_state, MutationState::NotAttempted) << test.label;
    EXPECT_EQ(dword(windows, "VendorUpdate", "Start"), start) << test.label;
    EXPECT_EQ(backup(windows, "VendorUpdate"), kept) << test.label;
  }
}

TEST(ServiceStartTypeChange, FailuresAfterTheWriteSayItMayHaveChanged) {
  testing::StartupTestWorld world;
  const auto windows = world->api();
  world->set_elevated(true);
  auto& services = world->extensions().services();
  auto& registry = world->registry();
  const std::string key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VendorUpdate";

  // A backup that cannot be read is not taken for no backup: the enable stops, the record stays.
  ASSERT_TRUE(change_service_start_type(windows, service_request(windows, "VendorUpdate", D::disabled)));
  const auto saved = backup(windows, "VendorUpdate");
  registry.inject_fault({key, std::string(kServiceRestoreValueName), "query", api::win_status::kAccessDenied});
  auto result = change_service_start_type(windows, service_request(windows, "VendorUpdate", D::enabled));
  registry.clear_faults();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().diagnostic.starts_with("service_change stage=read_backup")) << result.error().diagnostic;
  EXPECT_EQ(result.error().code, PlatformErrorCode::AccessDenied);
  EXPECT_EQ(result.error().mutation_state, MutationState::NotAttempted);
  EXPECT_EQ(dword(windows, "VendorUpdate", "Start"), 4u);
  EXPECT_EQ(backup(windows, "VendorUpdate"), saved);

  // The delayed flag cannot be restored: the start type goes back to disabled, and the answer says whether it did.
  set_dword(windows, "VendorUpdate", "DelayedAutostart", 0);
  services.inject_fault({"VendorUpdate", "changeDelayedAutoStart", api::win_status::kAccessDenied});
  result = change_service_start_type(windows, service_request(windows, "VendorUpdate", D::enabled));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().diagnostic, "service_change stage=restore_delay hresult=80070005 rollback=verified");
  EXPECT_EQ(result.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(result.error().code, PlatformErrorCode::AccessDenied);
  EXPECT_EQ(dword(windows, "VendorUpdate", "Start"), 4u);
  EXPECT_EQ(backup(windows, "VendorUpdate"), saved);
  services.clear_faults();

  // The start type cannot be written.
  services.inject_fault({"VendorUpdate", "changeConfig", 1072});
  result = change_service_start_type(windows, service_request(windows, "VendorUpdate", D::enabled));
  services.clear_faults();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().diagnostic, "service_change stage=write_start_type hresult=80070430");
  EXPECT_EQ(result.error().code, PlatformErrorCode::ItemChanged);
  EXPECT_EQ(result.error().mutation_state, MutationState::MayHaveChanged);

  // The backup cannot be deleted after a verified enable: a warning, and the change stands.
  registry.inject_fault({key, std::string(kServiceRestoreValueName), "delete", api::win_status::kAccessDenied});
  result = change_service_start_type(windows, service_request(windows, "VendorUpdate", D::enabled));
  registry.clear_faults();
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_EQ(*result, (PlatformStartupChangeOutcome{S::disabled, S::enabled, true}));
  EXPECT_EQ(dword(windows, "VendorUpdate", "DelayedAutostart"), 1u);
  EXPECT_TRUE(backup(windows, "VendorUpdate"));
}

}  // namespace
}  // namespace quillmere::platform::windows::startup
