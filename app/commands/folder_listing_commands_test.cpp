#include "app/commands/folder_listing_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/commands/app_update_commands.h"
#include "app/commands/command_test_support.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/host_fixtures.h"
#include "test_support/other_account.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;

class FolderListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quillmere-folder-listing-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "beta" / "inner");
    fs::create_directories(root_ / "Alpha");
    fs::create_directories(root_ / ".hidden");
    std::ofstream(root_ / "file.txt") << "not a folder";
    fs::create_directory_symlink(root_ / "beta", root_ / "link-to-beta");
    ::mkfifo((root_ / "pipe").c_str(), 0600);
    // A name that is not UTF-8 could not come back from the page unchanged.
    fs::create_directory(root_ / std::string("bad\xff"));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(FolderListingTest, ListsTheFoldersAndLinksDirectlyInsideAndSaysWhenThereIsMore) {
  auto listing = list_folders(root_.string());
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->path, root_.string());
  EXPECT_EQ(listing->folders, (std::vector<std::string>{".hidden", "Alpha", "beta"}));
  EXPECT_EQ(listing->links, (std::vector<std::string>{"link-to-beta"}));
  EXPECT_TRUE(listing->holds_other_entries);
  EXPECT_FALSE(listing->truncated);

  // Files alone make a folder that lists nothing, but is not empty.
  auto files_only = list_folders((root_ / "beta").string());
  std::ofstream(root_ / "beta" / "inner" / "only.txt") << "a file";
  auto inner = list_folders((root_ / "beta" / "inner").string());
  ASSERT_TRUE(files_only.has_value() && inner.has_value());
  EXPECT_FALSE(files_only->holds_other_entries);
  EXPECT_TRUE(inner->folders.empty() && inner->links.empty());
  EXPECT_TRUE(inner->holds_other_entries);

  auto cut = list_folders(root_.string(), 2);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->folders.size() + cut->links.size(), 2u);
  EXPECT_TRUE(cut->truncated);
}

TEST_F(FolderListingTest, RefusesPathsItWasNotGivenAsIs) {
  const std::string root = root_.string();
  const struct {
    std::string label;
    std::string path;
    FolderListingRefusal refusal;
  } cases[] = {
      {"empty", "", FolderListingRefusal::NotAbsolute},
      {"relative", "tmp", FolderListingRefusal::NotAbsolute},
      {"NUL inside", std::string("/tmp\0/etc", 9), FolderListingRefusal::NulCharacter},
      {"line break", "/tmp\n/etc", FolderListingRefusal::ControlCharacter},
      {"delete character", "/tmp\x7f", FolderListingRefusal::ControlCharacter},
      {"step back", root + "/beta/..", FolderListingRefusal::RelativeStep},
      {"step here", root + "/./beta", FolderListingRefusal::RelativeStep},
      {"too long", "/" + std::string(kFolderListingPathLimit, 'a'), FolderListingRefusal::TooLong},
      {"missing", root + "/missing", FolderListingRefusal::NotFound},
      {"below a file", root + "/file.txt/inner", FolderListingRefusal::NotFound},
      {"a file", root + "/file.txt", FolderListingRefusal::NotAFolder},
      {"a pipe", root + "/pipe", FolderListingRefusal::NotAFolder},
      // A link is never followed, also when it is the path itself.
      {"a link to a folder", root + "/link-to-beta", FolderListingRefusal::Link},
  };
  for (const auto& c : cases) {
    auto listing = list_folders(c.path);
    ASSERT_FALSE(listing.has_value()) << c.label;
    EXPECT_EQ(listing.error(), c.refusal) << c.label;
  }
}

TEST_F(FolderListingTest, TheCommandAnswersNamesAndRefusesBadPaths) {
  testing::CommandHarness harness;
  // The program's home is the test's folder, as the start hands it on.
  register_folder_listing_commands(harness.registry(), typed_folder_resolver(root_.string(), {}));
  auto answer = harness.call("list_folders", {{"path", (root_ / "beta").string()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"({"path":")" + (root_ / "beta").string() +
                             R"(","folders":["inner"],"truncated":false,"links":[],"holdsOtherEntries":false})");

  // A folder typed from the home is listed under the folder it names, the name the page shows
  // and hands back when it is chosen.
  const struct {
    std::string typed;
    fs::path named;
  } typed[] = {{"~", root_},
               {"~/", root_},
               {"~/beta", root_ / "beta"},
               {"~/beta/inner/", root_ / "beta" / "inner"},
               {"$HOME/beta", root_ / "beta"},
               {"${HOME}", root_},
               {(root_ / "beta").string() + "//", root_ / "beta"}};
  for (const auto& c : typed) {
    auto listed = harness.call("list_folders", {{"path", c.typed}});
    ASSERT_TRUE(listed.ok) << c.typed << ": " << listed.text;
    EXPECT_EQ(listed.value["path"], c.named.string()) << c.typed;
  }

  // What is still no full path says so, also for another user's home and other variables; it is
  // what was typed, so trying again changes nothing.
  for (const std::string relative : {"relative/path", "beta", "~nobody/beta", "$HOMEWORK", "$USER/beta", "~beta"}) {
    auto refused = harness.call("list_folders", {{"path", relative}});
    EXPECT_FALSE(refused.ok) << relative;
    EXPECT_EQ(refused.value["code"], "invalidInput") << relative;
    EXPECT_EQ(refused.value["details"]["reason"], "pathNotAbsolute") << relative;
    EXPECT_EQ(refused.value["retryable"], false) << relative;
  }

  // Each path that is no folder to list says what it is instead; retrying changes none of them.
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {{"missing", "pathNotFound"}, {"file.txt", "notAFolder"}, {"link-to-beta", "folderIsLink"}};
  for (const auto& c : cases) {
    auto answer = harness.call("list_folders", {{"path", (root_ / c.name).string()}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value["code"], "operationFailed") << c.name;
    EXPECT_EQ(answer.value["details"]["reason"], c.reason) << c.name;
    EXPECT_EQ(answer.value["retryable"], false) << c.name;
  }
}

// The answer is made from the listing's own names and kinds: a folder whose name holds a control
// character is named as the listing gave it, a link to a file is a link, a folder whose inside
// cannot be read is still listed (nothing inside it is read), and a folder that cannot be listed
// at all is unavailable, the one refusal that may read on a later try. The superuser opens
// anything, so the unreadable case runs as an ordinary user.
TEST_F(FolderListingTest, TheAnswerTakesTheListingsKindsAndAFolderItCannotListIsUnavailable) {
  const fs::path mixed = root_ / "mixed";
  fs::create_directories(mixed / std::string("tab\tname"));
  fs::create_directories(mixed / "locked" / "inside");
  std::ofstream(mixed / "notes.txt") << "a file";
  fs::create_symlink(mixed / "notes.txt", mixed / "file-link");
  fs::permissions(mixed / "locked", fs::perms::none);
  testing::CommandHarness harness;
  register_folder_listing_commands(harness.registry(), typed_folder_resolver(root_.string(), {}));
  const auto call = [&](const fs::path& path) { return harness.call("list_folders", {{"path", path.string()}}); };

  std::optional<test_support::UnprivilegedUser> ordinary;
  if (test_support::running_as_superuser()) {
    ASSERT_TRUE(ordinary.emplace().active());
  }
  const auto listed = call(mixed);
  const auto locked = call(mixed / "locked");
  ordinary.reset();
  fs::permissions(mixed / "locked", fs::perms::owner_all);

  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.text, R"({"path":")" + mixed.string() +
                             R"(","folders":["locked","tab\tname"],"truncated":false,"links":["file-link"],)"
                             R"("holdsOtherEntries":true})");
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.value["code"], "operationFailed");
  EXPECT_EQ(locked.value["details"]["reason"], "folderUnavailable");
  EXPECT_EQ(locked.value["retryable"], true);
}

// Under the Windows switch the browser goes to a drive as that machine names it, and still to
// the home: both list the host folder they name, which is what Confirm then adds.
TEST_F(FolderListingTest, UnderTheWindowsSwitchADriveIsListedAsItsFolder) {
  platform::windows::api::standin::StandinTestMachine machine;
  ASSERT_TRUE(machine->map_drive("D:", root_ / "beta"));
  testing::CommandHarness harness;
  register_folder_listing_commands(harness.registry(),
                                   typed_folder_resolver(root_.string(), machine_folder_resolver(&*machine)));
  const struct {
    std::string typed;
    fs::path named;
  } cases[] = {{"D:\\", root_ / "beta"},
               {"d:", root_ / "beta"},
               {"D:\\inner", root_ / "beta" / "inner"},
               {"~/Alpha", root_ / "Alpha"}};
  for (const auto& c : cases) {
    auto listed = harness.call("list_folders", {{"path", c.typed}});
    ASSERT_TRUE(listed.ok) << c.typed << ": " << listed.text;
    EXPECT_EQ(listed.value["path"], c.named.string()) << c.typed;
  }
  auto missing = harness.call("list_folders", {{"path", "E:\\"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["details"]["reason"], "pathNotAbsolute") << "a drive the machine lacks is no folder of it";
}

TEST(AppUpdateNotice, AFreshStartHasNoNoticeYet) {
  testing::CommandHarness harness;
  register_app_update_commands(harness.registry(), harness.app().time().clock());
  auto answer = harness.call("get_app_update_notice");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"({"schemaVersion":1,"revision":0,"version":null,"checked":false})");
}

}  // namespace
}  // namespace quillmere::app::commands
