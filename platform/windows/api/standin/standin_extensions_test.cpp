#include "platform/windows/api/standin/standin_extensions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/system_resources/temp_folder_for_tests.h"
#include "platform/windows/api/standin/world.h"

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
                "history": [{"id": "a", "pinned": true}], "faults": {"open": 5}}
})";

Json extension_sections(const Json& world) {
  Json out = Json::object();
  for (const char* name : {"services", "serviceFaults", "taskFolders", "tasks", "signatures", "clipboard"}) {
    out[name] = world.at(name);
  }
  return out;
}

TEST(StandinExtensions, DumpedWorldImportsIntoAnEqualMachineSharedAcrossOpens) {
  system_resources::TempFolderForTests folder;
  auto first = StandinMachine::open(folder.path() / "first");
  ASSERT_TRUE(first);
  auto status = import_world(**first, Json::parse(kWorld));
  ASSERT_TRUE(status) << status.error();
  const Json dumped = dump_world(**first);
  EXPECT_EQ(dumped.at("services"), Json::parse(R"([{"name": "VendorSvc", "running": true}])"));
  EXPECT_EQ(dumped.at("tasks")[0].at("hidden"), true);

  auto second = StandinMachine::open(folder.path() / "second");
  ASSERT_TRUE(second);
  status = import_world(**second, dumped);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(extension_sections(dump_world(**second)), extension_sections(dumped));

  // Another process opening the same machine folder sees the same state.
  auto again = StandinMachine::open(folder.path() / "first");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->extensions().tasks().task("\\vendor\\updater")->author, "Vendor");
  EXPECT_EQ((*again)->extensions().services().running_services(), std::vector<std::string>{"VendorSvc"});
  EXPECT_EQ((*again)->extensions().clipboard().sequence_number(), 9u);
}

TEST(StandinExtensions, RefusesMalformedSections) {
  system_resources::TempFolderForTests folder;
  auto machine = StandinMachine::open(folder.path() / "machine");
  ASSERT_TRUE(machine);
  for (const char* world : {R"({"tasks": [{"path": "\\"}]})", R"({"tasks": [{"triggers": [8]}]})",
                            R"({"services": [{"start": 2}]})", R"({"clipboard": {"historyStatus": "sometimes"}})"}) {
    EXPECT_FALSE(import_world(**machine, Json::parse(world))) << world;
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
