#include "core/applications/catalog/application_inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/applications/catalog/inventory_probes.h"

namespace quillmere::core::applications::catalog {
namespace {

using platform::inventory::ToolExecutable;
using ::testing::ElementsAre;

InstalledApplicationRecord application(std::string name, std::optional<std::string> version,
                                       std::vector<std::string> identifiers = {}) {
  InstalledApplicationRecord record;
  record.name = std::move(name);
  record.version = std::move(version);
  record.identifiers = std::move(identifiers);
  return record;
}

ToolExecutable tool(std::string name, std::string path) {
  ToolExecutable t;
  t.name = std::move(name);
  t.executable.canonical_path = std::move(path);
  return t;
}

TEST(ApplicationInventoryTest, NamesAndVersionsAreIndexedByInventoryKey) {
  PlatformApplicationInventory facts;
  facts.applications.push_back(application("Tool", "1.0", {"vendor.tool"}));
  facts.applications.push_back(application("  TOOL ", "2.0"));
  facts.applications.push_back(application("tool", "1.0"));
  facts.applications.push_back(application("Unversioned", std::nullopt));
  facts.applications.push_back(application("Empty", ""));
  const auto inventory = build_application_inventory_index(std::move(facts), true);

  EXPECT_EQ(inventory.application_count, 5u);
  EXPECT_THAT(inventory.application_versions.at("tool"), ElementsAre("1.0", "2.0"));
  EXPECT_THAT(inventory.application_versions.at("vendor.tool"), ElementsAre("1.0"));
  // Installed, but without a version entry: a version query finds nothing.
  EXPECT_TRUE(inventory.application_names.contains("unversioned"));
  EXPECT_FALSE(inventory.application_versions.contains("unversioned"));
  // An empty version counts as present.
  EXPECT_THAT(inventory.application_versions.at("empty"), ElementsAre(""));
  EXPECT_TRUE(inventory.system_complete);
}

TEST(ApplicationInventoryTest, ToolLookupUsesTheCandidateKeysAndTheLaterDuplicate) {
  PlatformApplicationInventory facts;
  facts.tools.push_back(tool(" CONDA.EXE ", "/first"));
  facts.tools.push_back(tool("conda.exe", "/second"));
  facts.tools_complete = true;
  const auto inventory = build_application_inventory_index(std::move(facts), true);

  EXPECT_EQ(inventory.tools.size(), 1u);
  const auto found = find_application_inventory_tool(inventory, {"conda", "Conda.Exe"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->canonical_path, "/second");
  EXPECT_FALSE(find_application_inventory_tool(inventory, {"conda"}));
  EXPECT_FALSE(find_application_inventory_tool(inventory, {}));
  EXPECT_TRUE(inventory.tools_complete);
}

TEST(ApplicationInventoryTest, EmptyInventoryAnswersEveryQuestionNegatively) {
  const auto inventory = empty_application_inventory();
  const std::vector<std::string> names{"anything"};
  EXPECT_FALSE(inventory_has_application(inventory, names));
  EXPECT_FALSE(inventory_has_executable(inventory, names));
  EXPECT_FALSE(inventory_has_file_system(inventory, names));
  EXPECT_FALSE(inventory_has_capability(inventory, names));
  EXPECT_EQ(inventory_application_versions(inventory, "anything"), nullptr);
  EXPECT_EQ(inventory.application_count, 0u);
  EXPECT_FALSE(inventory.applications_complete || inventory.tools_complete || inventory.file_systems_complete ||
               inventory.capabilities_complete || inventory.system_complete);
}

TEST(InventoryProbesTest, ProbesCompareInventoryKeys) {
  PlatformApplicationInventory facts;
  facts.applications.push_back(application("google chrome ", "120.0"));
  // An identifier ending in a capital sigma is stored under its final-sigma key.
  facts.applications.push_back(application("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "1"));
  facts.tools.push_back(tool("docker.exe", "/d"));
  facts.file_systems = {"NTFS"};
  facts.capabilities = {"usn-journal"};
  const auto inventory = build_application_inventory_index(std::move(facts), true);

  EXPECT_TRUE(inventory_has_application(inventory, std::vector<std::string>{"Google Chrome", "com.google.Chrome"}));
  EXPECT_TRUE(inventory_has_application(inventory, std::vector<std::string>{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}));
  // The same word with a medial sigma is a different key.
  EXPECT_FALSE(inventory_has_application(inventory, std::vector<std::string>{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}));
  EXPECT_TRUE(inventory_has_executable(inventory, std::vector<std::string>{"Docker.exe"}));
  EXPECT_FALSE(inventory_has_executable(inventory, std::vector<std::string>{"docker"}));
  EXPECT_TRUE(inventory_has_file_system(inventory, std::vector<std::string>{"ntfs"}));
  EXPECT_TRUE(inventory_has_capability(inventory, std::vector<std::string>{" USN-Journal"}));
  ASSERT_NE(inventory_application_versions(inventory, "GOOGLE CHROME"), nullptr);
}

TEST(InventoryProbesTest, PathKeysTakeTheLastPieceAndItsBundleOrProgramStem) {
  struct Case {
    std::string_view text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Foo\\Foo.EXE", {"foo.exe", "foo"}},
      {"chrome", {"chrome"}},
      {"/Applications/Safari.app", {"safari.app", "safari"}},
      {".app", {".app", ""}},
      {"C:\\dir\\", {""}},
      {"a/b\\c.exe", {"c.exe", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(application_path_keys(c.text), c.keys) << c.text;
}

TEST(InventoryProbesTest, RunningProcessesMatchByNameOrLastPathPiece) {
  const std::vector<RunningProcess> processes{{"chrome.exe", "C:\\Program Files\\Google\\chrome.exe"},
                                              {"Helper", "/Applications/Tool.app/Contents/MacOS/Helper"},
                                              {"orphan.exe", std::nullopt}};
  const auto index = build_inventory_process_index(processes);
  EXPECT_EQ(index.process_count, 3u);
  EXPECT_TRUE(running_processes_contain(index, std::vector<std::string>{"chrome"}));
  EXPECT_TRUE(running_processes_contain(index, std::vector<std::string>{"D:\\other\\CHROME.EXE"}));
  EXPECT_TRUE(running_processes_contain(index, std::vector<std::string>{"tool"}));
  EXPECT_FALSE(running_processes_contain(index, std::vector<std::string>{"firefox"}));
  EXPECT_TRUE(index.name_keys.contains("orphan"));
  EXPECT_TRUE(index.executable_paths.contains("c:\\program files\\google\\chrome.exe"));
}

InstalledApplicationRecord iconic(std::string name, std::string icon, std::vector<std::string> related = {}) {
  auto record = application(std::move(name), std::nullopt);
  record.icon_path = std::move(icon);
  record.possible_related_paths = std::move(related);
  return record;
}

TEST(InventoryProbesTest, PathMatchingPrefersRelatedExecutablesAndRefusesAmbiguity) {
  const std::vector<InstalledApplicationRecord> related_wins{iconic("Editor", "C:\\E\\e.ico", {"C:\\E\\code.exe"}),
                                                             iconic("Code", "C:\\C\\c.ico")};
  EXPECT_EQ(match_inventory_application_by_path(related_wins, "D:\\x\\Code.exe"), "C:\\E\\e.ico");

  const std::vector<InstalledApplicationRecord> tie_different{iconic("A", "C:\\a.ico", {"C:\\A\\run.exe"}),
                                                              iconic("B", "C:\\b.ico", {"C:\\B\\run.exe"})};
  EXPECT_EQ(match_inventory_application_by_path(tie_different, "run.exe"), std::nullopt);

  const std::vector<InstalledApplicationRecord> tie_same{iconic("A", "C:\\same.ico", {"C:\\A\\run.exe"}),
                                                         iconic("B", "C:\\same.ico", {"C:\\B\\run.exe"})};
  EXPECT_EQ(match_inventory_application_by_path(tie_same, "run.exe"), "C:\\same.ico");

  auto no_icon = application("run", std::nullopt);
  const std::vector<InstalledApplicationRecord> without_icon{no_icon};
  EXPECT_EQ(match_inventory_application_by_path(without_icon, "run.exe"), std::nullopt);
}

TEST(InventoryProbesTest, ExecutableMatchingNeedsARunningRelatedPath) {
  const std::vector<RunningProcess> processes{{"tool.exe", "C:\\Tools\\tool.exe"}};
  const auto index = build_inventory_process_index(processes);
  const std::vector<InstalledApplicationRecord> applications{iconic("Other", "C:\\o.ico", {"C:\\Else\\tool.exe"}),
                                                             iconic("Tool", "C:\\t.ico", {"c:/TOOLS/Tool.exe"})};
  EXPECT_EQ(match_inventory_application_by_executable(applications, "C:\\Tools\\tool.exe", index), "C:\\t.ico");
}

TEST(InventoryProbesTest, NameMatchingScoresPrimaryIdentifierAboveNames) {
  auto by_primary = iconic("Something", "C:\\p.ico");
  by_primary.primary_identifier = "Notes";
  auto by_name = iconic("notes", "C:\\n.ico");
  const std::vector<InstalledApplicationRecord> applications{by_name, by_primary};
  EXPECT_EQ(match_inventory_application_by_process_names(applications, std::vector<std::string>{"NOTES"}), "C:\\p.ico");
  EXPECT_EQ(match_inventory_application_by_process_names({}, std::vector<std::string>{"NOTES"}), std::nullopt);
}

TEST(InventoryProbesTest, RunningCandidatesAreSortedWithoutCaseRepeats) {
  const std::vector<RunningProcess> processes{{"Code.exe", std::nullopt}, {"git.exe", "C:\\Git\\git.exe"}};
  const auto index = build_inventory_process_index(processes);
  EXPECT_THAT(select_running_process_candidates(index, std::vector<std::string>{"git", "Code", "code", "absent"}, {}),
              ElementsAre("Code", "git"));
  EXPECT_THAT(select_running_process_candidates(
                  index, {}, std::vector<std::string>{"C:\\GIT\\git.exe", "D:\\x\\code.exe", "D:\\x\\none.exe"}),
              ElementsAre("code.exe", "git.exe"));
  // A snapshot of image names only still finds an executable path by its last piece.
  const auto names_only = build_inventory_process_index(std::vector<RunningProcess>{{"Code.exe", std::nullopt}});
  EXPECT_THAT(select_running_process_candidates(
                  names_only, {}, std::vector<std::string>{"C:\\Git\\git.exe", "D:\\x\\CODE.exe", "D:\\x\\none.exe"}),
              ElementsAre("CODE.exe"));
}

}  // namespace
}  // namespace quillmere::core::applications::catalog
