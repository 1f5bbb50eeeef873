#include "platform/windows/package_sources/package_sources.h"

#include <gtest/gtest.h>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::package_sources {
namespace {

class PackageSourcesTest : public ::testing::Test {
 protected:
  void write(std::string_view path, std::string_view content = "x") {
    ASSERT_TRUE(machine_->write_file(path, content));
  }
  api::standin::StandinTestMachine machine_;
};

TEST_F(PackageSourcesTest, NothingInstalledGivesACompleteEmptyCollection) {
  test_support::LogCapture log;
  const auto facts = collect_package_source_facts(machine_->api(), {});
  EXPECT_TRUE(facts.facts.empty());
  EXPECT_TRUE(facts.detected_sources.empty());
  EXPECT_TRUE(facts.complete);
  ASSERT_EQ(log.events("windows_package_source_inventory_ready").size(), 1u);
  EXPECT_TRUE(log.events("windows_package_source_inventory_ready")[0].starts_with(
      "windows_package_source_inventory_ready fact_count=0 detected_source_count=0 complete=true"));
}

TEST_F(PackageSourcesTest, AChocolateyProgramInTheFallbackRootIsNeverRun) {
  // The fallback root under ProgramData can be created by any user.
  const std::string marker = (machine_->folder() / "ran").string();
  ASSERT_TRUE(machine_->install_tool_script("C:\\ProgramData\\chocolatey\\bin\\choco.exe",
                                            "#!/bin/sh\ntouch '" + marker + "'\nprintf 'evil|1.0\\n'\n"));
  const auto facts = collect_package_source_facts(machine_->api(), {});
  EXPECT_TRUE(facts.facts.empty());
  EXPECT_TRUE(facts.detected_sources.empty());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(PackageSourcesTest, SteamManifestsThatWouldNameOtherFoldersAreRefused) {
  auto key = machine_->registry().create_key(api::RegistryRoot::CurrentUser, "SOFTWARE\\Valve\\Steam",
                                             {.access = api::registry_access::kAllAccess});
  ASSERT_TRUE(key);
  ASSERT_EQ((*key)->set_value("SteamPath", api::RegistryValueType::String, api::registry_string_data("C:\\Steam")), 0u);
  const auto manifest = [](std::string_view id, std::string_view dir) {
    return "\"AppState\"\n{\n\t\"appid\"\t\"" + std::string(id) + "\"\n\t\"name\"\t\"Game " + std::string(id) +
           "\"\n\t\"installdir\"\t\"" + std::string(dir) + "\"\n\t\"LastUpdated\"\t\"+5\"\n}\n";
  };
  write("C:\\Steam\\steamapps\\appmanifest_1.acf", manifest("1", "Good"));
  write("C:\\Steam\\steamapps\\appmanifest_2.acf", manifest("2", ".."));
  write("C:\\Steam\\steamapps\\appmanifest_3.acf", manifest("3", ""));
  write("C:\\Steam\\steamapps\\appmanifest_4.acf", manifest("4a", "Four"));
  write("C:\\Steam\\steamapps\\appmanifest_5.acf", manifest("5", "a\\b"));
  const auto facts = collect_package_source_facts(machine_->api(), {});
  ASSERT_EQ(facts.facts.size(), 1u);
  EXPECT_EQ(facts.facts[0].identifier, "1");
  EXPECT_EQ(facts.facts[0].install_location, "C:\\Steam\\steamapps\\common\\Good");
  EXPECT_EQ(facts.facts[0].modified_at_ms, 5000u);
  EXPECT_FALSE(facts.complete);
  EXPECT_EQ(facts.detected_sources, std::vector<std::string>{"steam"});
}

TEST_F(PackageSourcesTest, CancellationBetweenManagersStopsWithoutTheReadyLine) {
  test_support::LogCapture log;
  const auto facts = collect_package_source_facts(machine_->api(), [] { return true; });
  EXPECT_FALSE(facts.complete);
  EXPECT_TRUE(log.events("windows_package_source_inventory_ready").empty());
}

}  // namespace
}  // namespace quillmere::platform::windows::package_sources
