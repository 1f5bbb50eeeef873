#include "core/privacy/system_sources.h"
#include "core/privacy/privacy_traces.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/privacy/privacy_test_support.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;
namespace api = platform::windows::api;
using namespace std::chrono_literals;

api::standin::StandinClipboard& clipboard(testing::PrivacyMachine& machine) {
  return machine->extensions().clipboard();
}

TEST(ClipboardSourcesTest, TheCurrentClipboardCountsItsFormatsWithoutOpeningIt) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  const auto empty = scan_current_clipboard_source(windows);
  EXPECT_EQ(empty.item_count, 0U);
  EXPECT_TRUE(empty.supported);
  ASSERT_TRUE(clipboard(machine).set_content(3));
  const auto filled = scan_current_clipboard_source(windows);
  EXPECT_EQ(filled.item_count, 3U);
  EXPECT_NE(filled.revision, empty.revision);
  EXPECT_TRUE(filled.revision.starts_with("clipboard:"));
  auto cleared = clear_windows_system_privacy_source(windows, SystemPrivacySourceKind::CurrentClipboard);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
}

TEST(ClipboardSourcesTest, TheHistoryRevisionFollowsItsItemsAndTheirOrder) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  ASSERT_TRUE(clipboard(machine).add_history_item({"a", false}));
  ASSERT_TRUE(clipboard(machine).add_history_item({"b", true}));
  const auto first = scan_clipboard_history_source(windows);
  EXPECT_TRUE(first.supported);
  EXPECT_EQ(first.item_count, 2U);
  EXPECT_TRUE(first.revision.starts_with("history:"));
  ASSERT_TRUE(clipboard(machine).set_history_status(api::ClipboardHistoryStatus::Disabled));
  const auto off = scan_clipboard_history_source(windows);
  EXPECT_FALSE(off.supported);
  EXPECT_EQ(off.revision, "unavailable");
}

TEST(ClipboardSourcesTest, AHistoryThatDoesNotAnswerIsWaitedForOnlyUntilTheLimit) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  ASSERT_TRUE(clipboard(machine).add_history_item({"a", false}));
  // A history that never answers: a limit that was not kept would hold the test until the run's
  // limit.
  ASSERT_TRUE(clipboard(machine).set_history_delay(std::chrono::hours(24 * 365)));
  const auto source = scan_clipboard_history_source(windows, 50ms);
  auto cleared = clear_windows_system_privacy_source(windows, SystemPrivacySourceKind::ClipboardHistory, 50ms);
  EXPECT_FALSE(source.supported);
  EXPECT_EQ(source.revision, "unavailable");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().diagnostic, "clear clipboard history failed");
  EXPECT_EQ(cleared.error().mutation_state, platform::error::MutationState::MayHaveChanged);
  EXPECT_EQ(clipboard(machine).history().size(), 1U);
}

TEST(SystemClearTest, FileBackedKindsAreRefusedWithTheirTexts) {
  testing::PrivacyMachine machine;
  const auto windows = machine->api();
  using enum SystemPrivacySourceKind;
  const std::array<std::pair<SystemPrivacySourceKind, std::string_view>, 4> cases = {{
      {RecentItems, "recent items are cleared through the Core file safety boundary"},
      {RecentApplications, "recent application history is unavailable on Windows"},
      {ShellHistory, "file-backed privacy traces are cleared through the Core safety boundary"},
      {JumpLists, "file-backed privacy traces are cleared through the Core safety boundary"},
  }};
  for (const auto& [kind, text] : cases) {
    auto cleared = clear_windows_system_privacy_source(windows, kind);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().diagnostic, text);
    EXPECT_EQ(cleared.error().code, PlatformErrorCode::Unsupported);
  }
}

TEST(JumpListSourceTest, CountsDestinationFilesInEitherFolderButNoFolderOrLink) {
  test_support::TempFolder temp;
  EXPECT_FALSE(scan_jump_list_source(temp.path()));
  const auto automatic = temp.path() / "Microsoft/Windows/Recent/AutomaticDestinations";
  fs::create_directories(automatic);
  test_support::write_file(automatic / "a.automaticDestinations-ms");
  test_support::write_file(automatic / "b.CUSTOMDESTINATIONS-MS");
  test_support::write_file(automatic / "c.txt");
  fs::create_directories(automatic / "d.automaticDestinations-ms");
  fs::create_symlink(automatic / "a.automaticDestinations-ms", automatic / "e.automaticDestinations-ms");
  const auto source = scan_jump_list_source(temp.path());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->paths, std::vector<Path>{automatic});
  EXPECT_EQ(source->item_count, 2U);
  EXPECT_TRUE(source->all_time_only);
}

TEST(ShellHistorySourceTest, CountsLinesOfThePlainHistoryFiles) {
  test_support::TempFolder temp;
  const auto home = temp.path() / "home";
  EXPECT_FALSE(scan_shell_history_source(linux_shell_history_candidates(home, home / ".local/share")));
  temp.write("home/.bash_history", "ls\n\ncd /tmp\r\nexit");
  temp.write("home/.python_history", "");
  temp.write("home/.local/share/powershell/PSReadLine/ConsoleHost_history.txt", "Get-Item\n");
  fs::create_directories(home / ".psql_history");
  fs::create_symlink(home / ".bash_history", home / ".mysql_history");
  const auto source = scan_shell_history_source(linux_shell_history_candidates(home, home / ".local/share"));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->paths, (std::vector<Path>{home / ".bash_history",
                                              home / ".local/share/powershell/PSReadLine/ConsoleHost_history.txt",
                                              home / ".python_history"}));
  EXPECT_EQ(source->item_count, 5U);
  EXPECT_EQ(source->revision, "");

  std::string many;
  for (int i = 0; i < 150'000; ++i) many += "x\n";
  EXPECT_EQ(count_history_lines(temp.write("many", many)), 100'000U);
}

// A command of several lines is one command in the count and one row in the details. zsh writes
// it as lines ending in a backslash (its file known by its name or by its first line); bash, when
// it keeps times, as the lines between one time line and the next.
// zsh's history setting is read as the rc file's text, never run: the last plain assignment names
// the file, a value only the shell could tell names none (even after a plain one).
TEST(ShellHistorySourceTest, TheZshRcFileNamesTheHistoryFileOnlyByAPlainAssignment) {
  const Path home = "/home/ann";
  struct Case {
    std::string_view rc;
    std::optional<Path> file;
  };
  const std::vector<Case> cases{
      {"HISTFILE=~/.histfile\nSAVEHIST=1000\n", home / ".histfile"},
      {"  export HISTFILE=\"$HOME/.local/state/zsh/history\"\n", home / ".local/state/zsh/history"},
      {"HISTFILE='${HOME}/h'\n", home / "h"},
      {"HISTFILE=/srv/shared/history\n", Path("/srv/shared/history")},
      {"HISTFILE=~/a\nHISTFILE=~/b\n", home / "b"},
      {"HISTFILE=~/a\nHISTFILE=$(mktemp)\n", std::nullopt},
      {"HISTFILE=~/$USER.hist\n", std::nullopt},
      {"HISTFILE=`id`\n", std::nullopt},
      {"HISTFILE=~/*\n", std::nullopt},
      {"HISTFILE=~/a b\n", std::nullopt},
      {"HISTFILE=~other/.histfile\n", std::nullopt},
      {"HISTFILE=relative/file\n", std::nullopt},
      {"HISTFILE=~/../bob/.histfile\n", std::nullopt},
      {"HISTFILE=~/\n", std::nullopt},
      {"HISTFILE=~/x\x01y\n", std::nullopt},
      {"# HISTFILE=~/.histfile\nMY_HISTFILE=~/x\n", std::nullopt},
      {std::string_view("HISTFILE=~/a\0\n", 14), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zsh_history_file_from_rc(c.rc, home), c.file) << c.rc;
  }
  EXPECT_EQ(zsh_history_file_from_rc("HISTFILE=~/a\n" + std::string(kShellRcLimit, '#'), home), std::nullopt);
}

TEST(ShellHistorySourceTest, ACommandOfSeveralLinesIsOneCommand) {
  test_support::TempFolder temp;
  const std::string extended =
      ": 1700000000:0;for f in *.log; do\\\n  gzip $f\\\ndone\n: 1700000005:0;ls\n";
  struct Case {
    std::string_view file;
    std::string text;
    std::uint64_t commands;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {".zsh_history", extended, 2, {"zsh \u00b7 for f in *.log; do   gzip $f done", "zsh \u00b7 ls"}},
      // The name zsh's first start suggests, and any name in zsh's extended form.
      {".histfile", "echo a\\\nb\n", 1, {"Terminal \u00b7 echo a b"}},
      {"kept/history", extended, 2, {"Terminal \u00b7 for f in *.log; do   gzip $f done", "Terminal \u00b7 ls"}},
      // Other shells keep a line ending in a backslash as a line.
      // bash without times: every line is a command, whatever it looks like.
      {".bash_history",
       "for i in 1 2; do\necho item $i\ndone\n",
       3,
       {"Bash \u00b7 for i in 1 2; do", "Bash \u00b7 echo item $i", "Bash \u00b7 done"}},
      // bash with times: the lines after a time line up to the next are one command; the blank lines
      // of a here-document are part of it, and a time line with no command after it is none.
      {".bash_history",
       "#1700000000\nfor i in 1 2; do\necho item $i\ndone\n#1700000005\ncat <<EOF\n\nhello\nEOF\n\n#1700000009\n"
       "#1700000010\r\nls \"a\r\nb\"\r\n",
       3,
       {"Bash \u00b7 for i in 1 2; do echo item $i done", "Bash \u00b7 cat <<EOF hello EOF", "Bash \u00b7 ls \"a b\""}},
      // Times kept only from some day on: the lines before the first time line are a command each.
      {".bash_history",
       "old one\nold two\n#1700000000\nif true; then\nfi\n",
       3,
       {"Bash \u00b7 old one", "Bash \u00b7 old two", "Bash \u00b7 if true; then fi"}},
      {".bash_history", "echo a\\\nb\n", 2, {"Bash \u00b7 echo a\\", "Bash \u00b7 b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    const auto file = temp.write(c.file, c.text);
    EXPECT_EQ(count_history_lines(file), c.commands);
    const auto labels = [&](std::uint64_t offset, std::uint32_t limit) {
      auto rows = read_privacy_system_source_details(SystemPrivacySourceKind::ShellHistory, {file}, offset, limit);
      EXPECT_TRUE(rows) << rows.error().diagnostic;
      std::vector<std::string> shown;
      for (const auto& row : rows.value_or(std::vector<PrivacyDetailEntry>{})) shown.push_back(row.label);
      return shown;
    };
    EXPECT_EQ(labels(0, 10), c.rows);
    // A page starts and ends at commands, not at lines.
    const auto second = c.rows.begin() + std::min<std::ptrdiff_t>(1, std::ssize(c.rows));
    EXPECT_EQ(labels(1, 1), std::vector<std::string>(second, second + (second != c.rows.end() ? 1 : 0)));
  }
}

}  // namespace
}  // namespace quillmere::core::privacy
