#include "platform/windows/inventory/tool_executables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::inventory {
namespace {

using ::testing::ElementsAre;

TEST(ToolExecutablesTest, PathAndPathextSplitting) {
  EXPECT_THAT(split_search_path("C:\\A;\"C:\\semi;colon\";;C:\\B"),
              ElementsAre("C:\\A", "C:\\semi;colon", "", "C:\\B"));
  EXPECT_THAT(pathext_candidates("C:\\T", "name", ".COM;;.EXE;"), ElementsAre("C:\\T\\name.COM", "C:\\T\\name.EXE"));
  EXPECT_THAT(pathext_candidates("C:\\T", "name", ";"), ElementsAre());
  EXPECT_THAT(pathext_candidates("C:\\T", "name", " .EXE"), ElementsAre("C:\\T\\name .EXE"));
}

class ToolSearchTest : public ::testing::Test {
 protected:
  void tool(std::string_view path) { ASSERT_TRUE(machine_->install_tool_script(path, "#!/bin/sh\nexit 0\n")); }
  std::vector<std::string> found(const ToolExecutableSearch& search) {
    std::vector<std::string> names;
    for (const auto& t : search.tools) names.push_back(t.name + "@" + t.executable.canonical_path.filename().string());
    return names;
  }
  api::standin::StandinTestMachine machine_;
};

TEST_F(ToolSearchTest, EarlierFoldersWinAndRefusedCandidatesAreLogged) {
  test_support::LogCapture log;
  ASSERT_TRUE(machine_->set_environment_variable("PATH", "C:\\A;\"C:\\semi;colon\";;C:\\B"));
  ASSERT_TRUE(machine_->set_environment_variable("PATHEXT", ".EXE;.CMD"));
  // Present but not a program: refused, then found in a later folder.
  ASSERT_TRUE(machine_->write_file("C:\\A\\git.exe", "not a program"));
  tool("C:\\B\\git.exe");
  tool("C:\\semi;colon\\node.exe");
  tool("C:\\B\\node.exe");
  tool("C:\\B\\npm.CMD");
  const auto search = find_tool_executables(machine_->api(), {"git.exe", "node.exe", "NODE.EXE", "npm", "absent.exe"});
  ASSERT_EQ(search.tools.size(), 3u);
  EXPECT_EQ(search.tools[0].name, "node.exe");
  EXPECT_EQ(search.tools[1].name, "git.exe");
  EXPECT_EQ(search.tools[2].name, "npm");
  EXPECT_TRUE(search.complete);
  EXPECT_EQ(log.events("tool_inventory_candidate_rejected"),
            std::vector<std::string>{"tool_inventory_candidate_rejected tool_name=git.exe reason=invalidExecutable"});

  ASSERT_TRUE(machine_->write_file("C:\\A\\only-refused.exe", "not a program"));
  EXPECT_FALSE(find_tool_executables(machine_->api(), {"only-refused.exe"}).complete);
  ASSERT_TRUE(machine_->remove_environment_variable("PATH"));
  const auto without_path = find_tool_executables(machine_->api(), {"git.exe"});
  EXPECT_TRUE(without_path.tools.empty());
  EXPECT_FALSE(without_path.complete);
}

}  // namespace
}  // namespace quillmere::platform::windows::inventory
