#include "core/privacy/packaged_app_history.h"

#include <gtest/gtest.h>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/privacy/privacy_test_support.h"
#include "platform/windows/api/standin/standin_registry.h"
#include "test_support/log_capture.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;
namespace api = platform::windows::api;
constexpr std::string_view kTab = "0f8fad5b-d9cb-469f-a165-70867728950e.bin";
constexpr std::string_view kPaintList = R"(Software\Microsoft\Windows\CurrentVersion\Applets\Paint\Recent File List)";

std::string tab_state(std::u16string_view text, std::string_view header = std::string_view("\x4E\x50\x00\x01", 4)) {
  std::string out(header);
  std::uint32_t length = static_cast<std::uint32_t>(text.size());
  do {
    std::uint8_t byte = length & 0x7F;
    length >>= 7;
    if (length != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length != 0);
  for (const char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

TEST(NotepadTabStateTest, TheTabTextOrItsUnsavedNameIsTheEntry) {
  struct Case {
    std::string content;
    std::string text;
  };
  const std::string unsaved = "Unsaved tab \xC2\xB7 0f8fad5b";
  const Case cases[] = {
      {tab_state(u"C:\\notes\\todo.txt"), "C:\\notes\\todo.txt"},
      {tab_state(std::u16string(200, u'x')), std::string(200, 'x')},
      {tab_state(u"C:\\a.txt", std::string_view("\x4E\x50\x00\x02", 4)), unsaved},
      {tab_state(u"   "), unsaved},
      {tab_state(u"C:\\a.txt").substr(0, 10), unsaved},
      {std::string("\x4E\x50\x00\x01\x80", 5), unsaved},
      {tab_state(std::u16string(1, char16_t(0xD800))), unsaved},
      {"", unsaved},
  };
  for (const auto& c : cases) EXPECT_EQ(notepad_tab_entry_text(c.content, kTab), c.text);
  EXPECT_TRUE(is_notepad_tab_state_name(kTab));
  EXPECT_TRUE(is_notepad_tab_state_name("0F8FAD5B-D9CB-469F-A165-70867728950E.bin"));
  EXPECT_FALSE(is_notepad_tab_state_name("0f8fad5b-d9cb-469f-a165-70867728950e.BIN"));
  EXPECT_FALSE(is_notepad_tab_state_name("0f8fad5b-d9cb-469f-a165-70867728950e.0.bin"));
  EXPECT_FALSE(is_notepad_tab_state_name("0f8fad5bxd9cb-469f-a165-70867728950e.bin"));
}

TEST(NotepadHistoryTest, TabFilesAreEntriesAndEveryStateFileIsHashedAndCleared) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  const auto state =
      machine.host("C:\\Users\\standin\\AppData\\Local") / "Packages/Microsoft.WindowsNotepad_8wekyb3d8bbwe/LocalState";
  fs::create_directories(state / "TabState");
  fs::create_directories(state / "WindowState");
  test_support::write_file(state / "TabState" / std::string(kTab), tab_state(u"C:\\draft.txt"));
  test_support::write_file(state / "TabState/0f8fad5b-d9cb-469f-a165-70867728950e.0.bin", "companion");
  test_support::write_file(state / "TabState/11111111-2222-3333-4444-555555555555.BIN", "upper");
  test_support::write_file(state / "WindowState/window.bin", "window");
  test_support::write_file(state / "TabState/notes.txt", "not a state file");

  auto summary = summarize_packaged_app_history(windows, ApplicationTraceKind::NotepadOpenTabs);
  ASSERT_TRUE(summary && *summary) << (*summary).error().diagnostic;
  EXPECT_EQ((*summary)->item_count, 1U);
  auto rows = read_packaged_app_history_details(windows, ApplicationTraceKind::NotepadOpenTabs, 0, 10);
  EXPECT_EQ(**rows, (std::vector<PlatformPrivacyDetailRow>{{"C:\\draft.txt", 1}}));
  const auto revision = (*summary)->revision;
  test_support::write_file(state / "WindowState/window.bin", "moved");
  EXPECT_NE((*summarize_packaged_app_history(windows, ApplicationTraceKind::NotepadOpenTabs))->revision, revision);

  test_support::LogCapture log;
  auto cleared = clear_packaged_app_history(windows, ApplicationTraceKind::NotepadOpenTabs,
                                            filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_TRUE(**cleared);
  EXPECT_EQ(log.events("windows_notepad_session_history_cleared"),
            std::vector<std::string>{"windows_notepad_session_history_cleared removed_file_count=4 remaining_count=0"});
  EXPECT_TRUE(fs::exists(state / "TabState/notes.txt"));
  EXPECT_FALSE(fs::exists(state / "WindowState/window.bin"));
  EXPECT_TRUE(fs::is_directory(state / "TabState"));
  EXPECT_FALSE(summarize_packaged_app_history(windows, ApplicationTraceKind::VlcPlaybackHistory));

  fs::create_directories(state / "TabState/folder.bin");
  EXPECT_EQ((*summarize_packaged_app_history(windows, ApplicationTraceKind::NotepadOpenTabs)).error().diagnostic,
            "Notepad state entry is not a safe regular file");
}

TEST(PaintHistoryTest, BothListsAreReadInNumberOrderOnceEachAndClearedOfHistoryValuesOnly) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  const std::string hive_windows =
      "C:\\Users\\standin\\AppData\\Local\\Packages\\Microsoft.Paint_8wekyb3d8bbwe\\SystemAppData\\Helium\\User.dat";
  const auto hive_host = machine.host(hive_windows);
  fs::create_directories(hive_host.parent_path());
  ASSERT_TRUE(api::standin::StandinRegistry::create_app_hive(hive_host, machine->clock()));
  {
    auto root = machine->registry().load_app_key(hive_windows, api::registry_access::kAllAccess);
    ASSERT_TRUE(root);
    auto list = (*root)->create_subkey(kPaintList, {.access = api::registry_access::kAllAccess});
    ASSERT_TRUE(list);
    (*list)->set_value("File10", api::RegistryValueType::String, api::registry_string_data("C:\\ten.png"));
    (*list)->set_value("File1", api::RegistryValueType::String, api::registry_string_data("C:\\one.png"));
    (*list)->set_value("File2", api::RegistryValueType::String, api::registry_string_data("   "));
    (*list)->set_value("Setting", api::RegistryValueType::String, api::registry_string_data("kept"));
  }
  machine.text(kPaintList, "file3", "C:\\ONE.png");
  machine.text(kPaintList, "File4", "C:\\four.png");
  machine.text(kPaintList, "File1a", "kept");
  machine.text(kPaintList, "FileX", "kept");

  auto listing = list_paint_recent_documents(windows);
  ASSERT_TRUE(listing) << listing.error().diagnostic;
  EXPECT_EQ(listing->items, (std::vector<std::string>{"C:\\one.png", "C:\\ten.png", "C:\\four.png"}));

  test_support::LogCapture log;
  auto cleared = clear_packaged_app_history(windows, ApplicationTraceKind::PaintRecentDocuments,
                                            filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(cleared && *cleared) << (*cleared).error().diagnostic;
  EXPECT_TRUE(**cleared);
  EXPECT_EQ(log.events("windows_paint_history_cleared"),
            std::vector<std::string>{"windows_paint_history_cleared remaining_count=0"});
  auto user = machine->registry().open_key(api::RegistryRoot::CurrentUser, kPaintList, {});
  ASSERT_TRUE(user);
  EXPECT_TRUE((*user)->query_value("File1a"));
  EXPECT_FALSE((*user)->query_value("File4"));

  machine.set(kPaintList, "File5", api::RegistryValueType::Dword, api::registry_dword_data(1));
  EXPECT_EQ(list_paint_recent_documents(windows).error().diagnostic.substr(0, 28), "decode Paint recent document");
}

TEST(PaintHistoryTest, NothingInstalledListsNothingWithTheMissingMarkers) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  auto listing = list_paint_recent_documents(windows);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->items.empty());
  EXPECT_TRUE(**clear_packaged_app_history(windows, ApplicationTraceKind::PaintRecentDocuments,
                                           filesystem::permanent_delete::testing::shared_deleter_for_tests()));
  EXPECT_EQ(parse_recent_file_value_name("FILE7"), 7U);
  EXPECT_FALSE(parse_recent_file_value_name("File"));
  EXPECT_FALSE(parse_recent_file_value_name("File4294967296"));
}

}  // namespace
}  // namespace quillmere::core::privacy
