#include "core/privacy/registry_traces.h"

#include <gtest/gtest.h>

#include "core/privacy/privacy_test_support.h"
#include "core/privacy/system_sources.h"
#include "core/shared/hash/blake3_hasher.h"

namespace quillmere::core::privacy {
namespace {

using testing::PrivacyMachine;
using enum SystemPrivacySourceKind;
constexpr std::string_view kRunMru = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RunMRU)";
constexpr std::string_view kBagMru = R"(Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\BagMRU)";
constexpr std::string_view kBags = R"(Software\Classes\Local Settings\Software\Microsoft\Windows\Shell\Bags)";

std::string hex_of(std::string_view input) { return shared::hash::to_hex(shared::hash::blake3(input)); }

TEST(RegistryHistoryTest, AbsentRootsAreASupportedEmptySourceWithTheDigestOfMissing) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  const auto source =
      scan_registry_history_source(windows, "file_dialog_history", "File dialog history", FileDialogHistory);
  EXPECT_TRUE(source.supported);
  EXPECT_EQ(source.item_count, 0U);
  EXPECT_EQ(source.revision, "registry:" + hex_of("missingmissingmissingmissing"));
  EXPECT_TRUE(source.all_time_only);
}

TEST(RegistryHistoryTest, CountsValuesButNotTheOrderListAndTheRevisionFollowsEveryChange) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  machine.text(kRunMru, "a", "cmd\\1");
  machine.text(kRunMru, "b", "notepad\\1");
  const auto first =
      scan_registry_history_source(windows, "run_dialog_history", "Run dialog history", RunDialogHistory);
  EXPECT_EQ(first.item_count, 2U);
  machine.text(kRunMru, "MRUList", "ba");
  const auto with_order =
      scan_registry_history_source(windows, "run_dialog_history", "Run dialog history", RunDialogHistory);
  EXPECT_EQ(with_order.item_count, 2U);
  EXPECT_NE(with_order.revision, first.revision);
  machine.binary(kRunMru, "b", "notepad");
  const auto retyped =
      scan_registry_history_source(windows, "run_dialog_history", "Run dialog history", RunDialogHistory);
  EXPECT_NE(retyped.revision, with_order.revision);
}

TEST(RegistryHistoryTest, AnUnreadableRootOrATooDeepTreeMakesTheSourceUnavailable) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  machine.text(kRunMru, "a", "x");
  machine.fault(kRunMru, "open");
  const auto denied =
      scan_registry_history_source(windows, "run_dialog_history", "Run dialog history", RunDialogHistory);
  EXPECT_FALSE(denied.supported);
  EXPECT_EQ(denied.revision, "unavailable");
  EXPECT_EQ(denied.item_count, 0U);
  machine.clear_faults();

  std::string deep(kRunMru);
  for (int level = 0; level < 33; ++level) deep += "\\k";
  machine.key(deep);
  EXPECT_FALSE(
      scan_registry_history_source(windows, "run_dialog_history", "Run dialog history", RunDialogHistory).supported);
}

TEST(RegistryHistoryClearTest, DeletesEveryRootBagsFirstAndVerifies) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  machine.binary(kBags, "x", "1");
  machine.binary(kBagMru, "0", "1");
  auto cleared = clear_windows_system_privacy_source(windows, FolderViewHistory);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(machine.exists(kBags));
  EXPECT_FALSE(machine.exists(kBagMru));
  EXPECT_TRUE(*clear_windows_system_privacy_source(windows, FolderViewHistory));
}

TEST(RegistryHistoryClearTest, AClearThatStopsAfterDeletingARootSaysSomethingChanged) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  constexpr std::string_view kMap = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\Map Network Drive MRU)";
  constexpr std::string_view kFind = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\FindComputerMRU)";
  machine.text(kMap, "a", "\\\\server\\share");
  machine.text(kFind, "a", "server");
  machine.fault(kFind, "delete");
  auto cleared = clear_windows_system_privacy_source(windows, NetworkConnectionHistory);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().diagnostic, "clear privacy registry history failed");
  EXPECT_EQ(cleared.error().mutation_state, platform::error::MutationState::MayHaveChanged);
  EXPECT_FALSE(machine.exists(kMap));

  PrivacyMachine untouched;
  untouched.text(kMap, "a", "x");
  untouched.fault(kMap, "delete");
  auto refused = clear_windows_system_privacy_source(untouched->api(), NetworkConnectionHistory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().mutation_state, platform::error::MutationState::NotAttempted);
}

TEST(RegistryHistoryClearTest, ARootThatCannotBeReadAfterTheClearIsReportedAsNotEmpty) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  machine.text(kRunMru, "a", "x");
  // The deletion reports the key gone, yet it stays and refuses to be read.
  machine.fault(kRunMru, "delete", platform::windows::api::win_status::kFileNotFound);
  machine.fault(kRunMru, "open");
  auto cleared = clear_windows_system_privacy_source(windows, RunDialogHistory);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
}

TEST(FolderViewHistoryTest, NumberedBagMruValuesCountAndBagsOnlyMoveTheRevision) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  const auto empty = scan_folder_view_history(windows);
  EXPECT_TRUE(empty.supported);
  EXPECT_EQ(empty.item_count, 0U);
  machine.binary(kBagMru, "0", "a");
  machine.binary(kBagMru, "1", "b");
  machine.binary(std::string(kBagMru) + "\\0", "12", "c");
  machine.binary(kBagMru, "MRUListEx", "x");
  const auto counted = scan_folder_view_history(windows);
  EXPECT_EQ(counted.item_count, 3U);
  machine.binary(std::string(kBags) + "\\1\\Shell", "Mode", "4");
  machine.binary(std::string(kBags) + "\\1\\Shell", "Sort", "1");
  const auto viewed = scan_folder_view_history(windows);
  EXPECT_EQ(viewed.item_count, 3U);
  EXPECT_NE(viewed.revision, counted.revision);
}

TEST(ApplicationRegistryTraceTest, TheShapesCountAndClearAsTheirTablesSay) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  using enum RegistryEntryShape;
  const std::array<RegistryTraceEntry, 5> table = {{
      {WholeKey, R"(Software\App\Whole)"},
      {MetadataKey, R"(Software\App\Meta)"},
      {NamedValue, R"(Software\App)", "Last"},
      {OfficeMru, R"(Software\App\User MRU)", {}, "File MRU", "Word"},
      {DirectChildRecords, R"(Software\App\Recent)", "tFileName"},
  }};
  const auto empty = compute_registry_trace_revision(windows, table);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->item_count, 0U);

  machine.text(R"(Software\App\Whole)", "a", "1");
  machine.text(R"(Software\App\Meta)", "m", "1");
  machine.text(R"(Software\App)", "Last", "C:\\last");
  machine.text(R"(Software\App)", "Other", "stays");
  machine.text(R"(Software\App\User MRU\AD_1\File MRU)", "Item 1", "[F00000000][T01]*C:\\doc.docx");
  machine.text(R"(Software\App\User MRU\AD_1\File MRU)", "item 12", "*C:\\b.docx");
  machine.text(R"(Software\App\User MRU\AD_1\File MRU)", "Item ", "x");
  machine.text(R"(Software\App\User MRU\AD_1\File MRU)", "Item word", "stays");
  machine.text(R"(Software\App\User MRU\AD_1\File MRU)", "MRUListEx", "stays");
  machine.text(R"(Software\App\Recent\c1)", "tFileName", "/C/a.pdf");
  machine.text(R"(Software\App\Recent\c2\deep)", "tFileName", "/C/b.pdf");
  const auto filled = compute_registry_trace_revision(windows, table);
  ASSERT_TRUE(filled);
  // Whole: 1, Meta: 0, Named: 1, Office items: 3, direct children: 2.
  EXPECT_EQ(filled->item_count, 7U);
  EXPECT_TRUE(filled->digest.starts_with("registry:"));

  const auto rows = read_application_registry_details(windows, table, 0, 50);
  ASSERT_TRUE(rows);
  std::vector<std::string> labels;
  for (const auto& row : *rows) labels.push_back(row.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"1", "C:\\last", "C:\\doc.docx", "C:\\b.docx", "x", "/C/a.pdf", "c2"}));

  auto cleared = clear_application_registry_traces(windows, table);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(machine.exists(R"(Software\App\Whole)"));
  EXPECT_FALSE(machine.exists(R"(Software\App\Meta)"));
  EXPECT_TRUE(machine.exists(R"(Software\App\User MRU\AD_1\File MRU)"));
  const auto after = compute_registry_trace_revision(windows, table);
  EXPECT_EQ(after->item_count, 0U);
}

TEST(ApplicationRegistryTraceTest, AFailureAfterTheFirstDeletionSaysSomethingChanged) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  const auto table = registry_trace_table(ApplicationTraceKind::WinZipHistory);
  machine.text(R"(Software\Nico Mak Computing\WinZip\mru\jobs)", "a", "1");
  machine.text(R"(Software\Nico Mak Computing\WinZip\mru\archives)", "a", "1");
  machine.fault(R"(Software\Nico Mak Computing\WinZip\mru\archives)", "delete");
  auto cleared = clear_application_registry_traces(windows, table);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().diagnostic, "clear application privacy registry trace failed");
  EXPECT_EQ(cleared.error().mutation_state, platform::error::MutationState::MayHaveChanged);
}

TEST(ApplicationRegistryTraceTest, OfficeContainersDeeperThanEightLevelsFailTheClear) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  std::string deep = R"(Software\App\User MRU)";
  for (int level = 0; level < 10; ++level) deep += "\\L";
  machine.text(deep, "Item 1", "x");
  const std::array<RegistryTraceEntry, 1> table = {
      {{RegistryEntryShape::OfficeMru, R"(Software\App\User MRU)", {}, "File MRU", "Word"}}};
  auto cleared = clear_application_registry_traces(windows, table);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().diagnostic, "clear application privacy registry trace failed");
}

TEST(ApplicationRegistryTraceTest, TheTablesHaveTheirSizes) {
  using enum ApplicationTraceKind;
  const std::array<std::pair<ApplicationTraceKind, std::size_t>, 13> sizes = {{
      {WordRecentDocuments, 6},
      {WordRecentLocations, 2},
      {WordRecentSearches, 4},
      {ExcelRecentDocuments, 7},
      {ExcelRecentLocations, 2},
      {ExcelRecentSearches, 4},
      {PowerPointRecentDocuments, 7},
      {PowerPointRecentLocations, 2},
      {PowerPointRecentSearches, 4},
      {WpsRecentDocuments, 10},
      {WpsRecentFolders, 1},
      {WordPadRecentDocuments, 1},
      {AcrobatReaderRecentDocuments, 5},
  }};
  for (const auto& [kind, size] : sizes) EXPECT_EQ(registry_trace_table(kind).size(), size);
  EXPECT_TRUE(registry_trace_table(ApplicationTraceKind::NotepadOpenTabs).empty());
}

TEST(RegistryDetailsTest, PagesSkipTheOrderListAndNameBinaryValuesByTheirPath) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  machine.text(kRunMru, "a", "cmd\\1");
  machine.text(kRunMru, "b", "   ");
  machine.text(kRunMru, "MRUList", "ab");
  auto rows = read_privacy_registry_details(windows, RunDialogHistory, 0, 10);
  ASSERT_TRUE(rows);
  // The command as typed, without the marker the Run dialog keeps after it.
  EXPECT_EQ(*rows, (std::vector<PlatformPrivacyDetailRow>{{"cmd", 1}, {"b", 1}}));
  constexpr std::string_view kOpenSave =
      R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32\OpenSavePidlMRU)";
  machine.binary(std::string(kOpenSave) + "\\docx", "0", "\x01\x02");
  auto nested = read_privacy_registry_details(windows, FileDialogHistory, 0, 10);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, (std::vector<PlatformPrivacyDetailRow>{{"docx / 0", 1}}));
  EXPECT_TRUE(read_privacy_registry_details(windows, RunDialogHistory, 0, 0)->empty());
  EXPECT_TRUE(read_privacy_registry_details(windows, RunDialogHistory, 5, 10)->empty());
  EXPECT_TRUE(read_privacy_registry_details(windows, FolderViewHistory, 0, 10)->empty());
}

TEST(RecentDocumentHistoryTest, CountsShortcutFilesAndFollowsTheRegistryRevision) {
  PrivacyMachine machine;
  const auto windows = machine->api();
  const auto recent = machine.host("C:\\Users\\standin\\AppData\\Roaming\\Microsoft\\Windows\\Recent");
  std::filesystem::create_directories(recent / "folder.lnk");
  test_support::write_file(recent / "a.lnk");
  test_support::write_file(recent / "B.LNK");
  test_support::write_file(recent / "c.lnk.txt");
  const auto source = scan_recent_document_history(windows, recent);
  EXPECT_TRUE(source.supported);
  EXPECT_EQ(source.item_count, 2U);
  EXPECT_EQ(source.paths, std::vector<Path>{recent});
  EXPECT_EQ(source.revision, "registry:" + hex_of("missing"));
  EXPECT_EQ(*read_recent_documents_registry_revision(windows, RecentDocumentHistory),
            source.revision);
  EXPECT_FALSE(*read_recent_documents_registry_revision(windows, RunDialogHistory));

  machine.binary(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)", "0", "r");
  machine.fault(R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)", "open");
  const auto denied = scan_recent_document_history(windows, recent);
  EXPECT_FALSE(denied.supported);
  EXPECT_EQ(denied.item_count, 0U);
  EXPECT_EQ(denied.paths, std::vector<Path>{recent});
  EXPECT_EQ(read_recent_documents_registry_revision(windows, RecentDocumentHistory).error().diagnostic,
            "read recent document registry revision failed");
}

}  // namespace
}  // namespace quillmere::core::privacy
