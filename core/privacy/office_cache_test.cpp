#include "core/privacy/office_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/privacy/application_catalog.h"
#include "core/privacy/privacy_test_support.h"
#include "test_support/bind_mount.h"
#include "test_support/log_capture.h"
#include "test_support/other_account.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;
using platform::error::MutationState;

TEST(OfficeCacheRecordsTest, OnlyAnArrayOfStringMembersReads) {
  struct Case {
    std::string text;
    bool reads;
    std::size_t records;
  };
  // A record nested inside an unknown member, `levels` arrays deep in all.
  const auto nested = [](std::size_t levels) {
    return "[{\"x\":" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}]";
  };
  const Case cases[] = {
      {"[]", true, 0},
      {R"([["Word","file:///a"],[]])", true, 2},
      {R"([["a","b","c","d","e","f","g"]])", false, 0},
      {nested(127), true, 1},
      {nested(128), false, 0},
      {"[{}]\r\n\t ", true, 1},
      {R"([{"Path":"C:\\a","Other":{"x":[[1]]},"application":5}])", true, 1},
      {"{}", false, 0},
      {R"([{"Path":null}])", false, 0},
      {R"([{"DocumentUrl":"a","DocumentUrl":"b"}])", false, 0},
      {"[] x", false, 0},
      {R"([{"FileName":7}])", false, 0},
  };
  for (const auto& c : cases) {
    auto records = parse_office_cache_records(c.text);
    EXPECT_EQ(records.has_value(), c.reads) << c.text;
    if (records) {
      EXPECT_EQ(records->size(), c.records) << c.text;
    }
  }
}

class OfficeCacheTest : public ::testing::Test {
 protected:
  Path write(std::string_view relative, std::string_view content) { return temp_.write(relative, content); }
  [[nodiscard]] const Path& folder() const { return temp_.path(); }

  test_support::TempFolder temp_;
};

TEST_F(OfficeCacheTest, ListsUniqueTextsOfTheApplicationAndKindInByteOrder) {
  write("MruServiceCache/acc1/Word/Documents_1",
        R"([{"Application":"word","DocumentUrl":"file:///C:/b.docx"},
            {"Application":"Excel","DocumentUrl":"file:///C:/x.xlsx"},
            {"DocumentUrl":"  ","Path":"C:\\a.docx"},
            {"Application":" Word","Path":"C:\\skipped.docx"},
            {}])");
  write("MruServiceCache/acc2/Word/Documents_2", R"([{"FileName":"C:\\b.docx"}])");
  write("MruServiceCache/acc2/Word/documents_3", R"([{"FileName":"C:\\lower.docx"}])");
  write("MruServiceCache/acc2/Word/Places_", R"([{"PlaceUrl":"https://share/site","FolderName":"f"}])");
  write("MruServiceCache/stray-file", "");
  auto documents = list_office_recent_item_cache(folder(), OfficeApplication::Word, false);
  ASSERT_TRUE(documents) << documents.error().diagnostic;
  EXPECT_EQ(documents->items, (std::vector<std::string>{"C:\\a.docx", "C:\\b.docx"}));
  auto places = list_office_recent_item_cache(folder(), OfficeApplication::Word, true);
  EXPECT_EQ(places->items, std::vector<std::string>{"https://share/site"});

  const auto before = documents->revision;
  write("MruServiceCache/acc1/Word/Documents_1", "[]");
  EXPECT_NE(list_office_recent_item_cache(folder(), OfficeApplication::Word, false)->revision, before);
}

TEST_F(OfficeCacheTest, NoCacheFolderListsNothingWithAFixedRevision) {
  auto first = list_office_recent_item_cache(folder() / "none", OfficeApplication::Excel, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->items.empty());
  EXPECT_EQ(first->revision,
            list_office_recent_item_cache(folder() / "none2", OfficeApplication::Excel, false)->revision);
  EXPECT_NE(first->revision,
            list_office_recent_item_cache(folder() / "none", OfficeApplication::Word, false)->revision);
}

TEST_F(OfficeCacheTest, LinksAndShapesOutsideTheBoundsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const Path&)> build;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {"linked account",
       [](const Path& root) {
         fs::create_directories(root / "elsewhere/Word");
         fs::create_directories(root / "MruServiceCache");
         fs::create_directory_symlink(root / "elsewhere", root / "MruServiceCache/acc");
       },
       "Office recent-item cache contains a reparse point"},
      {"linked cache file",
       [](const Path& root) {
         test_support::write_file(root / "target", "[]");
         fs::create_directories(root / "MruServiceCache/acc/Word");
         fs::create_symlink(root / "target", root / "MruServiceCache/acc/Word/Documents_x");
       },
       "Office recent-item cache is not a safe regular file"},
      {"folder named like a cache file",
       [](const Path& root) { fs::create_directories(root / "MruServiceCache/acc/Word/Documents_dir"); },
       "Office recent-item cache is not a safe regular file"},
      {"65 accounts",
       [](const Path& root) {
         for (int i = 0; i < 65; ++i) fs::create_directories(root / "MruServiceCache" / ("a" + std::to_string(i)));
       },
       "Office recent-item cache exceeds the supported account count"},
      {"257 files",
       [](const Path& root) {
         fs::create_directories(root / "MruServiceCache/acc/Word");
         for (int i = 0; i < 257; ++i) {
           test_support::write_file(root / "MruServiceCache/acc/Word" / ("Documents_" + std::to_string(i)), "[]");
         }
       },
       "Office recent-item cache exceeds the supported file count"},
      {"a file one byte too large",
       [](const Path& root) {
         fs::create_directories(root / "MruServiceCache/acc/Word");
         test_support::write_file(root / "MruServiceCache/acc/Word/Documents_big", std::string(4194305, ' '));
       },
       "Office recent-item cache exceeds the supported size"},
      {"an object instead of an array",
       [](const Path& root) {
         fs::create_directories(root / "MruServiceCache/acc/Word");
         test_support::write_file(root / "MruServiceCache/acc/Word/Documents_obj", "{}");
       },
       "Office recent-item cache has an unsupported format"},
  };
  for (const auto& c : cases) {
    test_support::TempFolder temp;
    c.build(temp.path());
    auto listed = list_office_recent_item_cache(temp.path(), OfficeApplication::Word, false);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error().diagnostic, c.diagnostic) << c.name;
  }
  test_support::TempFolder exact;
  exact.write("MruServiceCache/acc/Word/Documents_big", "[]" + std::string(4194302, ' '));
  EXPECT_TRUE(list_office_recent_item_cache(exact.path(), OfficeApplication::Word, false));
}

TEST_F(OfficeCacheTest, ClearDeletesTheKindsFilesAndEveryAggregateFileOfTheApplication) {
  const auto documents = write("MruServiceCache/acc/Word/Documents_1", R"([{"Path":"C:\\a.docx"}])");
  const auto places = write("MruServiceCache/acc/Word/Places_1", R"([{"Path":"C:\\folder"}])");
  const auto aggregate = write("aggmru/acc/w-mru4-1.json", "{}");
  const auto excel_aggregate = write("aggmru/acc/x-mru4-1.json", "{}");
  test_support::LogCapture log;
  auto cleared = clear_office_recent_item_cache(folder(), OfficeApplication::Word, false,
                                                filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(cleared) << cleared.error().diagnostic;
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(fs::exists(documents));
  EXPECT_FALSE(fs::exists(aggregate));
  EXPECT_TRUE(fs::exists(places));
  EXPECT_TRUE(fs::exists(excel_aggregate));
  EXPECT_TRUE(*clear_office_recent_item_cache(folder(), OfficeApplication::Word, false,
                                              filesystem::permanent_delete::testing::shared_deleter_for_tests()));
  EXPECT_TRUE(*clear_office_recent_item_cache(folder(), OfficeApplication::Word, true,
                                              filesystem::permanent_delete::testing::shared_deleter_for_tests()));
  // Each clear lists what is left, and says what it removed and what remains.
  const std::string documents_scanned =
      "windows_office_service_mru_scanned application=Word kind=Documents file_count=0 item_count=0";
  EXPECT_EQ(log.events("windows_office_service_mru_scanned"),
            (std::vector<std::string>{
                documents_scanned, documents_scanned,
                "windows_office_service_mru_scanned application=Word kind=Places file_count=0 item_count=0"}));
  EXPECT_EQ(log.events("windows_office_service_mru_cleared"),
            (std::vector<std::string>{"windows_office_service_mru_cleared application=Word kind=Documents "
                                      "removed_file_count=2 remaining_count=0",
                                      "windows_office_service_mru_cleared application=Word kind=Documents "
                                      "removed_file_count=0 remaining_count=0",
                                      "windows_office_service_mru_cleared application=Word kind=Places "
                                      "removed_file_count=1 remaining_count=0"}));
}

TEST_F(OfficeCacheTest, ADeletionThatFailsPartWaySaysSomethingChanged) {
  const auto first = write("MruServiceCache/acc/Word/Documents_1", R"([{"Path":"C:\\a.docx"}])");
  const auto second = write("MruServiceCache/acc/Word/Documents_2", R"([{"Path":"C:\\b.docx"}])");
  test_support::TempFolder other;
  const auto source = other.write("pinned", R"([{"Path":"C:\\pinned.docx"}])");
  // A file that is a mount point cannot be unlinked: the second deletion fails.
  test_support::BindMount pinned(source, second);
  if (!pinned.failure().empty()) GTEST_SKIP() << pinned.failure();
  auto cleared = clear_office_recent_item_cache(folder(), OfficeApplication::Word, false,
                                                filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().diagnostic.starts_with("remove Office recent-item cache")) << cleared.error().diagnostic;
  EXPECT_EQ(cleared.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_FALSE(fs::exists(first));
}

// A cache file the program may list but not open (another account's, say) fails at the open, with
// the open's own label, apart from a read that fails part way.
TEST_F(OfficeCacheTest, AFileThatCannotBeOpenedSaysSo) {
  const auto file = write("MruServiceCache/acc/Word/Documents_1", R"([{"Path":"C:\\a.docx"}])");
  for (const auto& dir : {folder(), folder() / "MruServiceCache", folder() / "MruServiceCache/acc",
                          folder() / "MruServiceCache/acc/Word"}) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  }
  fs::permissions(file, fs::perms::none);
  const auto list = [&] {
    auto listed = list_office_recent_item_cache(folder(), OfficeApplication::Word, false);
    return listed ? std::string("listed") : listed.error().diagnostic;
  };
  // The superuser opens anything: the listing then runs as another account.
  const auto answered = test_support::running_as_superuser() ? test_support::run_as_account(65534, list)
                                                             : std::optional<std::string>(list());
  ASSERT_TRUE(answered.has_value());
  const std::string& diagnostic = *answered;
  EXPECT_TRUE(diagnostic.starts_with("open Office recent-item cache: ")) << diagnostic;
  EXPECT_NE(diagnostic.find("kind=PermissionDenied"), std::string::npos) << diagnostic;
  fs::permissions(file, fs::perms::owner_all);
}

TEST(OfficeSourcesTest, TheCacheCountWinsOverTheRegistryCountAndTheRevisionCombinesBoth) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  const auto office = machine.host("C:\\Users\\standin\\AppData\\Local") / "Microsoft/Office/16.0";
  for (int i = 1; i <= 5; ++i) {
    machine.text(R"(Software\Microsoft\Office\16.0\Word\File MRU)", "Item " + std::to_string(i), "*C:\\r.docx");
  }
  const auto registry_only =
      scan_native_application_source(windows, "word", "Recent documents", ApplicationDataKind::recent_documents,
                                     ApplicationTraceKind::WordRecentDocuments);
  EXPECT_EQ(registry_only.item_count, 5U);
  EXPECT_TRUE(registry_only.revision.starts_with("office:"));
  test_support::write_file(
      (fs::create_directories(office / "MruServiceCache/a/Word"), office / "MruServiceCache/a/Word/Documents_1"),
      R"([{"Path":"C:\\a.docx"},{"Path":"C:\\b.docx"}])");
  const auto with_cache =
      scan_native_application_source(windows, "word", "Recent documents", ApplicationDataKind::recent_documents,
                                     ApplicationTraceKind::WordRecentDocuments);
  EXPECT_EQ(with_cache.item_count, 2U);
  EXPECT_NE(with_cache.revision, registry_only.revision);

  // The details show the cache alone while it holds items.
  auto rows = read_application_privacy_details(windows, ApplicationTraceKind::WordRecentDocuments, 0, 10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2U);

  auto cleared = clear_application_privacy_traces(windows, ApplicationTraceKind::WordRecentDocuments,
                                                  filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(scan_native_application_source(windows, "word", "Recent documents", ApplicationDataKind::recent_documents,
                                           ApplicationTraceKind::WordRecentDocuments)
                .item_count,
            0U);
}

TEST(OfficeSourcesTest, WithoutTheLocalFolderTheOfficeKindsAreUnavailableButTheSearchesAreNot) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  machine.text(R"(Software\Microsoft\Office\16.0\Common\Open Find\Microsoft Word\Settings)", "a", "x");
  ASSERT_TRUE(machine->set_known_folder(platform::windows::api::KnownFolder::LocalAppData, std::nullopt));
  const auto documents =
      scan_native_application_source(windows, "word", "Recent documents", ApplicationDataKind::recent_documents,
                                     ApplicationTraceKind::WordRecentDocuments);
  EXPECT_EQ(documents.availability, SourceAvailability::unavailable);
  EXPECT_EQ(documents.revision, "unavailable");
  const auto searches =
      scan_native_application_source(windows, "word", "Recent searches", ApplicationDataKind::recent_searches,
                                     ApplicationTraceKind::WordRecentSearches);
  EXPECT_EQ(searches.availability, SourceAvailability::available);
  EXPECT_EQ(searches.item_count, 1U);
}

TEST(OfficeSourcesTest, ARegistryListThatRefusesReadingNeedsPermission) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  machine.text(R"(Software\Kingsoft\Office\6.0\plugins\ksomisc\RecentFiles\wpsoffice)", "a", "x");
  machine.fault(R"(Software\Kingsoft\Office\6.0\plugins\ksomisc\RecentFiles\wpsoffice)", "open");
  const auto source =
      scan_native_application_source(windows, "wps_office", "Recent documents", ApplicationDataKind::recent_documents,
                                     ApplicationTraceKind::WpsRecentDocuments);
  EXPECT_EQ(source.availability, SourceAvailability::permission_required);
  EXPECT_EQ(source.item_count, 0U);
}

}  // namespace
}  // namespace quillmere::core::privacy
