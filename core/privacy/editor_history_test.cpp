#include "core/privacy/editor_history.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;

TEST(EditorHistoryManifestTest, ReadsTheResourceAndCountsTheEntries) {
  struct Case {
    std::string_view text;
    bool reads;
    std::size_t entries;
  };
  const Case cases[] = {
      {R"({"version":1,"resource":"file:///a","entries":[{"id":"x","t":[1,[2,{"d":3}]]},"s",null]})", true, 3},
      {R"({"resource":"file:///a","entries":[]})", true, 0},
      {R"(["file:///a",[1,2]])", true, 2},
      {R"({"resource":"file:///a","entries":[]}   )", true, 0},
      {R"({"resource":"file:///a"})", false, 0},
      {R"({"resource":"a","resource":"b","entries":[]})", false, 0},
      {R"({"resource":null,"entries":[]})", false, 0},
      {R"({"resource":"a","entries":{}})", false, 0},
      {R"(["file:///a"])", false, 0},
      {R"({"resource":"a","entries":[]} {})", false, 0},
  };
  for (const auto& c : cases) {
    auto manifest = parse_vscode_history_manifest(c.text);
    EXPECT_EQ(manifest.has_value(), c.reads) << c.text;
    if (manifest) {
      EXPECT_EQ(manifest->entries.size(), c.entries) << c.text;
    }
  }
}

class EditorHistoryTest : public ::testing::Test {
 protected:
  Path history() const { return temp_.path() / "Code/User/History"; }
  void resource(std::string_view folder, std::string_view manifest) {
    temp_.write("Code/User/History/" + std::string(folder) + "/entries.json", manifest);
    temp_.write("Code/User/History/" + std::string(folder) + "/abcd.txt", "a saved version");
  }
  test_support::TempFolder temp_;
};

TEST_F(EditorHistoryTest, ListsResourcesInFolderOrderWithTheirVersionCounts) {
  resource("b1", R"({"resource":"file:///home/ann/b%20c.txt","entries":[{},{}]})");
  resource("a1", R"({"resource":"file:///c%3A/Users/Ann/a.txt","entries":[{}]})");
  resource("c1", R"({"resource":"   ","entries":[{}]})");
  resource("d1", R"({"resource":"file:///x","entries":[]})");
  temp_.write("Code/User/History/plain-file", "");
  fs::create_directories(history() / "no-manifest");
  test_support::LogCapture log;
  auto listing = list_vscode_local_history(history());
  ASSERT_TRUE(listing) << listing.error().diagnostic;
  EXPECT_EQ(log.events("vscode_history_scanned"),
            std::vector<std::string>{"vscode_history_scanned resource_count=2 item_count=3"});
  EXPECT_EQ(listing->resources,
            (std::vector<VsCodeHistoryResource>{{"c:\\Users\\Ann\\a.txt", 1}, {"\\home\\ann\\b c.txt", 2}}));
  auto posix = list_vscode_local_history(history(), LocationStyle::posix);
  EXPECT_EQ(posix->resources[1].path, "/home/ann/b c.txt");
  EXPECT_EQ(summarize_vscode_local_history(history())->item_count, 3U);
  EXPECT_EQ(*read_vscode_local_history_details(history(), 1, 5),
            (std::vector<PlatformPrivacyDetailRow>{{"\\home\\ann\\b c.txt", 2}}));

  const auto revision = listing->revision;
  fs::create_directories(history() / "another-without-manifest");
  EXPECT_EQ(list_vscode_local_history(history())->revision, revision);
  resource("a1", R"({"resource":"file:///c%3A/Users/Ann/a.txt","entries":[{},{}]})");
  EXPECT_NE(list_vscode_local_history(history())->revision, revision);
}

TEST_F(EditorHistoryTest, UnsafeShapesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const Path&)> build;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {"linked history folder",
       [](const Path& root) {
         fs::create_directories(root / "real");
         fs::create_directories(root / "Code/User");
         fs::create_directory_symlink(root / "real", root / "Code/User/History");
       },
       "VS Code local history is not a safe directory"},
      {"linked resource",
       [](const Path& root) {
         fs::create_directories(root / "real");
         fs::create_directories(root / "Code/User/History");
         fs::create_directory_symlink(root / "real", root / "Code/User/History/r");
       },
       "VS Code history resource is link-like"},
      {"manifest folder", [](const Path& root) { fs::create_directories(root / "Code/User/History/r/entries.json"); },
       "VS Code history manifest is not a safe regular file"},
      {"manifest without entries",
       [](const Path& root) {
         test_support::write_file(
             (fs::create_directories(root / "Code/User/History/r"), root / "Code/User/History/r/entries.json"),
             R"({"resource":"a"})");
       },
       "VS Code history manifest has an unsupported format"},
      {"manifest too large",
       [](const Path& root) {
         fs::create_directories(root / "Code/User/History/r");
         test_support::write_file(root / "Code/User/History/r/entries.json", std::string(2097153, ' '));
       },
       "VS Code history manifest exceeds the supported size"},
  };
  for (const auto& c : cases) {
    test_support::TempFolder temp;
    c.build(temp.path());
    auto listing = list_vscode_local_history(temp.path() / "Code/User/History");
    ASSERT_FALSE(listing) << c.name;
    EXPECT_EQ(listing.error().diagnostic, c.diagnostic) << c.name;
  }
}

TEST_F(EditorHistoryTest, ClearRemovesTheWholeFolderButNothingALinkPointsTo) {
  resource("a1", R"({"resource":"file:///a","entries":[{}]})");
  const auto outside = temp_.write("outside/keep.txt", "keep");
  fs::create_directory_symlink(outside.parent_path(), history() / "a1/link");
  test_support::LogCapture log;
  auto cleared =
      clear_vscode_local_history(history(), filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(cleared) << cleared.error().diagnostic;
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(log.events("vscode_history_cleared"), std::vector<std::string>{"vscode_history_cleared remaining_count=0"});
  EXPECT_FALSE(fs::exists(history()));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(
      *clear_vscode_local_history(history(), filesystem::permanent_delete::testing::shared_deleter_for_tests()));
  EXPECT_EQ(summarize_vscode_local_history(history())->item_count, 0U);
}

}  // namespace
}  // namespace quillmere::core::privacy
