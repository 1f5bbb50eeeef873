#include "core/privacy/source_paths.h"

#include <gtest/gtest.h>

#include <set>

#include "core/privacy/privacy_labels.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;

TEST(PrivacyLabelsTest, EveryLabelIsVersionedAndDistinct) {
  std::set<std::string_view> seen;
  for (const auto label : labels::kAll) {
    EXPECT_TRUE(seen.insert(label).second) << label;
    EXPECT_NE(label.find(".v1"), std::string_view::npos) << label;
  }
  EXPECT_EQ(labels::kOfficeMruRevision.size(), 32U);
  EXPECT_EQ(labels::kFolderViewHistory.size(), 41U);
}

TEST(DisplayPathFromFileUriTest, StoredLocationsBecomeTheirShownText) {
  struct Case {
    std::string_view stored;
    LocationStyle style;
    std::string_view shown;
  };
  const Case cases[] = {
      {"file:///c%3A/Users/Ann/My%20File.docx", LocationStyle::windows, R"(c:\Users\Ann\My File.docx)"},
      {"file:///C:/a.mp4", LocationStyle::windows, R"(C:\a.mp4)"},
      {"file://server/share/a.txt", LocationStyle::windows, R"(\\server\share\a.txt)"},
      {"https://example.com/a%20b/c", LocationStyle::windows, "https://example.com/a b/c"},
      {"file:///home/ann/notes%0Aday.txt", LocationStyle::windows, R"(\home\ann\notes day.txt)"},
      {"file:///home/ann/My%20Notes.md", LocationStyle::posix, "/home/ann/My Notes.md"},
      {"file://host/share", LocationStyle::posix, "//host/share"},
      {"  C:\\plain\\path.txt  ", LocationStyle::windows, R"(C:\plain\path.txt)"},
      {"100%", LocationStyle::windows, "100%"},
      {"a%4", LocationStyle::windows, "a%4"},
      {"file://", LocationStyle::windows, R"(\\)"},
      {"%FF%FE", LocationStyle::windows, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_path_from_file_uri(c.stored, c.style), c.shown) << c.stored;
  }
  EXPECT_EQ(display_path_from_file_uri(std::string(3000, 'x')).size(), 2048U);
}

TEST(PageHistoryDetailRowsTest, OffsetAndLimitCutThePage) {
  const std::vector<std::string> items = {"a", "b", "c", "d", "e"};
  const auto page = page_history_detail_rows(items, 2, 2);
  ASSERT_EQ(page.size(), 2U);
  EXPECT_EQ(page[0], (PlatformPrivacyDetailRow{"c", 1}));
  EXPECT_EQ(page[1], (PlatformPrivacyDetailRow{"d", 1}));
  EXPECT_TRUE(page_history_detail_rows(items, 5, 10).empty());
  EXPECT_TRUE(page_history_detail_rows(items, 0, 0).empty());
}

TEST(PrivacyPathTestsTest, LinksAndFoldersAreToldApart) {
  test_support::TempFolder temp;
  const auto file = temp.write("file.txt", "x");
  fs::create_directory(temp.path() / "folder");
  fs::create_symlink(file, temp.path() / "link");
  fs::create_directory_symlink(temp.path() / "folder", temp.path() / "folder-link");
  const auto missing = temp.path() / "missing";

  EXPECT_TRUE(path_is_plain_file(file));
  EXPECT_FALSE(path_is_plain_file(temp.path() / "folder"));
  EXPECT_FALSE(path_is_plain_file(temp.path() / "link"));
  EXPECT_FALSE(path_is_plain_file(missing));

  EXPECT_TRUE(path_is_present_and_not_reparse_point(temp.path() / "folder"));
  EXPECT_FALSE(path_is_present_and_not_reparse_point(temp.path() / "folder-link"));
  EXPECT_FALSE(path_is_present_and_not_reparse_point(missing));

  EXPECT_TRUE(is_existing_directory(temp.path() / "folder-link"));
  EXPECT_EQ(existing_file_candidate(file), file);
  EXPECT_FALSE(existing_file_candidate(temp.path() / "link"));
  EXPECT_FALSE(existing_file_candidate(temp.path() / "folder"));
  EXPECT_FALSE(read_bounded_file(temp.path() / "link"));
  EXPECT_EQ(read_bounded_file(file), "x");
}

TEST(PrivacyPathTestsTest, BoundedReadTakesExactlyEightMebibytes) {
  test_support::TempFolder temp;
  const auto exact = temp.write("exact", std::string(kBoundedFileLimit, 'a'));
  const auto over = temp.write("over", std::string(kBoundedFileLimit + 1, 'a'));
  EXPECT_EQ(read_bounded_file(exact)->size(), kBoundedFileLimit);
  EXPECT_FALSE(read_bounded_file(over));
}

TEST(PrivacyPathTestsTest, ProgramFolderCandidatesKeepTheirOrderAndTheLocalCopyWins) {
  test_support::TempFolder temp;
  const ProgramFolders folders{{temp.path() / "pf", temp.path() / "pf"}};
  const std::array<std::string_view, 2> relative = {"A/a.exe", "B/b.exe"};
  EXPECT_EQ(program_files_candidates(folders, relative).size(), 4U);
  const auto installed = temp.write("pf/B/b.exe", "");
  const auto local = temp.write("local/b.exe", "");
  EXPECT_EQ(find_program_executable(local, "B/b.exe", folders), local);
  EXPECT_EQ(find_program_executable(temp.path() / "none.exe", "B/b.exe", folders), installed);
  EXPECT_EQ(find_first_program_file({}, relative, folders), installed);
}

}  // namespace
}  // namespace quillmere::core::privacy
