#include "platform/windows/api/standin/standin_extensions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/version_info/version_info.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::api::standin {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kWorld = R"({
  "services": [{"name": "VendorSvc", "imagePath": "C:\\Vendor\\svc.exe", "start": 2, "running": true},
               {"name": "Idle", "start": 4}],
  "serviceFaults": [{"service": "Idle", "operation": "queryConfig", "code": 5}],
  "taskFolders": [{"path": "\\Locked", "faults": {"getTasks": -2147024891}}],
  "tasks": [{"path": "\\Vendor\\Updater", "triggers": [8], "author": "Vendor",
             "actions": [{"type": 0, "path": "C:\\Vendor\\up.exe", "arguments": "/s"}], "hidden": true}],
  "signatures": {"C:\\Vendor\\svc.exe": "trusted"},
  "clipboard": {"formats": 2, "sequenceNumber": 9, "historyStatus": "accessDenied",
                "history": [{"id": "a", "pinned": true}], "faults": {"open": 5}},
  "comFaults": {"initialize": -2147417850}
})";

Json extension_sections(const Json& world) {
  Json out = Json::object();
  for (const char* name :
       {"services", "serviceFaults", "taskFolders", "tasks", "signatures", "clipboard", "comFaults"}) {
    out[name] = world.at(name);
  }
  return out;
}

TEST(StandinExtensions, DumpedWorldImportsIntoAnEqualMachineSharedAcrossOpens) {
  test_support::TempFolder folder;
  auto first = StandinMachine::open(folder.path() / "first", standin_test_clock());
  ASSERT_TRUE(first);
  auto status = import_world(**first, Json::parse(kWorld));
  ASSERT_TRUE(status) << status.error();
  const Json dumped = dump_world(**first);
  EXPECT_EQ(dumped.at("services"), Json::parse(R"([{"name": "VendorSvc", "running": true}])"));
  EXPECT_EQ(dumped.at("tasks")[0].at("hidden"), true);

  auto second = StandinMachine::open(folder.path() / "second", standin_test_clock());
  ASSERT_TRUE(second);
  status = import_world(**second, dumped);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(extension_sections(dump_world(**second)), extension_sections(dumped));

  // Another process opening the same machine folder sees the same state.
  auto again = StandinMachine::open(folder.path() / "first", standin_test_clock());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->extensions().tasks().task("\\vendor\\updater")->author, "Vendor");
  EXPECT_EQ((*again)->extensions().services().running_services(), std::vector<std::string>{"VendorSvc"});
  EXPECT_EQ((*again)->extensions().clipboard().sequence_number(), 9u);
  EXPECT_EQ((*again)->api().com->initialize_multithreaded(), static_cast<HResult>(0x80010106u));
}

TEST(StandinExtensions, RefusesMalformedSections) {
  test_support::TempFolder folder;
  auto machine = StandinMachine::open(folder.path() / "machine", standin_test_clock());
  ASSERT_TRUE(machine);
  for (const char* world : {R"({"tasks": [{"path": "\\"}]})", R"({"tasks": [{"triggers": [8]}]})",
                            R"({"services": [{"start": 2}]})", R"({"clipboard": {"historyStatus": "sometimes"}})"}) {
    EXPECT_FALSE(import_world(**machine, Json::parse(world))) << world;
  }
}

TEST(StandinExtensions, StartupFixtureWorldServesEveryFacility) {
  StandinTestMachine machine("startup_machine.json");
  const WindowsApi api = machine->api();

  auto manager = api.services->open_manager(service_access::kManagerConnect | service_access::kManagerEnumerate);
  ASSERT_TRUE(manager);
  auto services = (*manager)->enum_services(service_type::kWin32, service_state::kAll);
  ASSERT_TRUE(services);
  EXPECT_EQ(services->size(), 6u) << "the driver is not listed";

  auto root = (*api.tasks->connect())->folder("\\");
  ASSERT_TRUE(root);
  auto tasks = (*root)->tasks(task_enum::kHidden);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 1u);

  const std::string startup = *api.system->known_folder_path(KnownFolder::Startup);
  auto link = api.links->load(startup + "\\Vendor tray.lnk");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target_path(), "C:\\Program Files\\Vendor\\tray.exe");
  EXPECT_EQ(api.links->load(startup + "\\Gone.lnk")->target_path(), "%ProgramFiles%\\Vendor\\missing.exe");

  auto block = api.versions->version_info("C:\\Program Files\\Vendor\\updater.exe");
  ASSERT_TRUE(block);
  EXPECT_EQ(version_info::read_version_strings(*block).company_name, "Vendor Ltd.");
  EXPECT_EQ(api.trust->verify_embedded_signature("C:\\Program Files\\Vendor\\tray.exe"), trust_result::kBadDigest);
  EXPECT_EQ(api.clipboard->history_items()->items.size(), 2u);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
