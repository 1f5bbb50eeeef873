#include "platform/windows/api/standin/standin_services.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::api::standin {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::uint32_t kRead = service_access::kQueryConfig | service_access::kQueryStatus;

class StandinServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto status = import_world(*machine_, Json::parse(R"({
      "services": [
        {"name": "VendorSvc", "displayName": "Vendor Service", "imagePath": "\"C:\\Vendor\\svc.exe\" -k",
         "start": 2, "delayedAutostart": 1, "description": "Keeps vendor things", "running": true},
        {"name": "bare", "type": 32, "start": 4},
        {"name": "Gone", "start": 2, "markedForDeletion": true},
        {"name": "Protected", "start": 2, "launchProtected": 3},
        {"name": "disk", "type": 1, "start": 0}
      ],
      "registry": [{"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\NotAService", "values": []}]
    })"));
    ASSERT_TRUE(status) << status.error();
  }

  std::unique_ptr<ServiceManagerHandle> manager(std::uint32_t access = service_access::kManagerConnect |
                                                                       service_access::kManagerEnumerate) {
    auto opened = machine_->api().services->open_manager(access);
    EXPECT_TRUE(opened);
    return opened ? std::move(*opened) : nullptr;
  }

  StandinTestMachine machine_;
};

TEST_F(StandinServicesTest, ListsWin32ServicesWithTheirStates) {
  auto all = manager()->enum_services(service_type::kWin32, service_state::kAll);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& entry : *all) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "Gone", "Protected", "VendorSvc"}));
  EXPECT_EQ(all->back().display_name, "Vendor Service");
  EXPECT_EQ(all->back().current_state, service_state::kRunning);
  EXPECT_EQ(all->front().display_name, "");

  auto active = manager()->enum_services(service_type::kWin32, service_state::kActive);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().name, "VendorSvc");
  EXPECT_EQ(manager(service_access::kManagerConnect)->enum_services(service_type::kWin32, service_state::kAll).error(),
            win_status::kAccessDenied);
}

TEST_F(StandinServicesTest, ReadsConfigurationFromTheServiceKey) {
  auto service = manager()->open_service("vendorsvc", kRead);
  ASSERT_TRUE(service);
  auto config = (*service)->query_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->binary_path, "\"C:\\Vendor\\svc.exe\" -k");
  EXPECT_EQ(config->start_type, service_start::kAuto);
  EXPECT_EQ(config->service_type, service_type::kOwnProcess);
  EXPECT_EQ((*service)->query_description(), "Keeps vendor things");
  EXPECT_EQ((*service)->query_delayed_auto_start(), 1u);
  EXPECT_EQ((*service)->query_launch_protected(), 0u);
  EXPECT_EQ((*service)->query_status()->current_state, service_state::kRunning);

  auto bare = manager()->open_service("bare", service_access::kQueryStatus);
  EXPECT_EQ((*bare)->query_description().error(), win_status::kAccessDenied) << "opened without the config right";
  EXPECT_EQ((*manager()->open_service("Protected", kRead))->query_launch_protected(), 3u);
}

TEST_F(StandinServicesTest, OpenFailuresThatTheStartupPartsBranchOn) {
  struct Case {
    const char* name;
    std::uint32_t access;
    WinStatus expected;
  };
  const Case cases[] = {
      {"Missing", kRead, service_status_code::kServiceDoesNotExist},
      {"NotAService", kRead, service_status_code::kServiceDoesNotExist},
      {"Gone", kRead, service_status_code::kServiceMarkedForDelete},
      {"VendorSvc", kRead | service_access::kChangeConfig, win_status::kAccessDenied},
  };
  for (const Case& c : cases) {
    auto opened = manager()->open_service(c.name, c.access);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name;
  }

  ASSERT_TRUE(machine_->extensions().services().inject_fault({"VendorSvc", "queryConfig", 5}));
  auto service = manager()->open_service("VendorSvc", kRead);
  EXPECT_EQ((*service)->query_config().error(), win_status::kAccessDenied);
  EXPECT_TRUE((*service)->query_status()) << "other reads still work";
  ASSERT_TRUE(machine_->extensions().services().inject_fault({"", "openManager", 5}));
  EXPECT_EQ(machine_->api().services->open_manager(service_access::kManagerConnect).error(), win_status::kAccessDenied);
}

TEST_F(StandinServicesTest, ElevatedChangesWriteTheServiceKey) {
  machine_->set_elevated(true);
  auto service = manager()->open_service("VendorSvc", kRead | service_access::kChangeConfig);
  ASSERT_TRUE(service);
  auto key = machine_->registry().open_key(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\VendorSvc",
                                           {.view = RegistryView::Key64});
  ASSERT_TRUE(key);
  ASSERT_TRUE(machine_->system_registry().set_last_write_time(
      RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\VendorSvc", RegistryView::Key64, 1000));

  EXPECT_EQ((*service)->change_start_type(service_start::kDisabled), 0u);
  EXPECT_EQ((*service)->change_delayed_auto_start(false), 0u);
  EXPECT_EQ((*service)->query_config()->start_type, service_start::kDisabled);
  EXPECT_EQ((*service)->query_delayed_auto_start(), 0u);
  EXPECT_NE((*key)->query_info()->last_write_time, 1000u) << "a change writes the key";
  EXPECT_EQ((*service)->change_start_type(7), win_status::kInvalidParameter);

  // A service deleted while a handle is open answers as marked for deletion.
  ASSERT_EQ(machine_->system_registry()
                .open_key(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services",
                          {.access = registry_access::kAllAccess})
                .value()
                ->delete_tree("VendorSvc"),
            0u);
  EXPECT_EQ((*service)->query_config().error(), service_status_code::kServiceMarkedForDelete);
  EXPECT_EQ((*service)->change_start_type(service_start::kAuto), service_status_code::kServiceMarkedForDelete);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
