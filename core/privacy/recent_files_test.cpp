#include "core/privacy/recent_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/privacy/privacy_platform.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;

std::string recent_list_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// As GTK writes the list: two files and an address that is not a local file.
constexpr std::string_view kRecentlyUsed = R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0"
      xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info"
>
  <bookmark href="file:///home/ann/Documents/report%20Q3.odt" added="2026-12-01T10:00:00.000000Z" modified="2026-12-01T10:00:00.000000Z" visited="2026-12-01T10:00:00.000000Z">
    <info>
      <metadata owner="http://freedesktop.org">
        <mime:mime-type type="application/vnd.oasis.opendocument.text"/>
        <bookmark:applications>
          <bookmark:application name="LibreOffice" exec="&apos;soffice %u&apos;" modified="2026-12-01T10:00:00.000000Z" count="1"/>
        </bookmark:applications>
      </metadata>
    </info>
  </bookmark>
  <bookmark href="file:///home/ann/Pictures/cat.png" added="2026-12-02T10:00:00Z" modified="2026-12-02T10:00:00Z" visited="2026-12-02T10:00:00Z"/>
  <bookmark href="sftp://server/notes.txt" added="2026-12-03T10:00:00Z" modified="2026-12-03T10:00:00Z" visited="2026-12-03T10:00:00Z"/>
</xbel>
)";

TEST(RecentlyUsedFilesTest, TheListIsCountedListedAndClearedToAValidEmptyDocument) {
  test_support::TempFolder temp;
  const auto file = temp.write(".local/share/recently-used.xbel", kRecentlyUsed);
  ASSERT_EQ(recently_used_file(temp.path() / ".local/share"), file);

  auto listing = list_recently_used(file);
  ASSERT_TRUE(listing) << listing.error().diagnostic;
  EXPECT_EQ(listing->items, (std::vector<std::string>{"/home/ann/Documents/report Q3.odt", "/home/ann/Pictures/cat.png",
                                                      "sftp://server/notes.txt"}));
  EXPECT_TRUE(listing->revision.starts_with("history:"));
  const auto source = scan_recently_used_source(file);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->id, "recent_document_history");
  EXPECT_EQ(source->kind, SystemPrivacySourceKind::RecentDocumentHistory);
  EXPECT_EQ(source->item_count, 3U);
  EXPECT_TRUE(source->supported);
  EXPECT_TRUE(source->paths.empty());  // the platform clears it: the file is rewritten, never deleted

  ASSERT_EQ(clear_recently_used(file), true);
  const auto after = recent_list_text(file);
  EXPECT_NE(after.find("<xbel version=\"1.0\""), std::string::npos);
  EXPECT_EQ(after.find("<bookmark "), std::string::npos);
  auto emptied = list_recently_used(file);
  ASSERT_TRUE(emptied) << emptied.error().diagnostic;
  EXPECT_TRUE(emptied->items.empty());
  EXPECT_NE(emptied->revision, listing->revision);
  // Nothing but the list is left in its folder (the temporary file was renamed over it).
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  // An empty list is not written again.
  const auto written = fs::last_write_time(file);
  EXPECT_EQ(clear_recently_used(file), true);
  EXPECT_EQ(fs::last_write_time(file), written);
}

TEST(RecentlyUsedFilesTest, AListThatIsNotReadableXbelIsDescribedAndNeverRewritten) {
  test_support::TempFolder temp;
  EXPECT_FALSE(scan_recently_used_source(temp.path() / "recently-used.xbel"));
  std::string deep = "<xbel>";
  for (int i = 0; i < 70; ++i) deep += "<a>";
  for (int i = 0; i < 70; ++i) deep += "</a>";
  deep += "</xbel>";
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"cut short", std::string(kRecentlyUsed.substr(0, 400))},
      {"another root", R"(<bookmarks><bookmark href="file:///a"/></bookmarks>)"},
      {"an entity", R"(<!DOCTYPE xbel [<!ENTITY x "y">]><xbel><bookmark href="&x;"/></xbel>)"},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto file = temp.write("recently-used.xbel", c.text);
    EXPECT_FALSE(list_recently_used(file));
    const auto source = scan_recently_used_source(file);
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->supported);
    EXPECT_FALSE(clear_recently_used(file));
    EXPECT_EQ(recent_list_text(file), c.text);
  }
  const auto big = temp.write("recently-used.xbel", "<xbel/>");
  fs::resize_file(big, kRecentFilesSizeLimit + 1);
  EXPECT_EQ(list_recently_used(big).error().diagnostic, "the recently used files list exceeds the supported size");
}

// The Linux sources offer the list as the recent document history and clear it through the platform.
TEST(RecentlyUsedFilesTest, TheLinuxSourcesOfferListAndClearIt) {
  test_support::TempFolder temp;
  const auto file = temp.write(".local/share/recently-used.xbel", kRecentlyUsed);
  LinuxPrivacyFolders folders;
  folders.home = temp.path();
  folders.config_home = temp.path() / ".config";
  folders.cache_home = temp.path() / ".cache";
  folders.data_home = temp.path() / ".local/share";
  folders.program_folders = {};
  const auto sources = linux_privacy_sources(folders);
  auto inventory = sources->scan_privacy_traces({});
  ASSERT_TRUE(inventory) << inventory.error().diagnostic;
  const auto found = std::ranges::find(inventory->system_sources, SystemPrivacySourceKind::RecentDocumentHistory,
                                       &SystemPrivacySource::kind);
  ASSERT_NE(found, inventory->system_sources.end());
  EXPECT_EQ(found->item_count, 3U);
  auto rows = sources->read_privacy_registry_details(SystemPrivacySourceKind::RecentDocumentHistory, 1, 5);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<PlatformPrivacyDetailRow>{{"/home/ann/Pictures/cat.png", 1}, {"sftp://server/notes.txt", 1}}));
  EXPECT_EQ(sources->clear_system_privacy_traces(SystemPrivacySourceKind::RecentDocumentHistory), true);
  EXPECT_EQ(recent_list_text(file).find("<bookmark "), std::string::npos);
}

}  // namespace
}  // namespace quillmere::core::privacy
