// The recent-items shortcut walk, the clipboard history re-check, and the details of shortcut,
// jump-list and shell-history sources, over fixture folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/privacy/privacy_service.h"
#include "core/privacy/privacy_traces.h"
#include "test_support/bind_mount.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;
using platform::error::MutationState;
using Sys = SystemPrivacySourceKind;

// Clears answer `confirmed`; a rescan finds the clipboard history with `remaining` entries.
class ClearingPlatform final : public PrivacySourcePlatform {
 public:
  bool confirmed = true;
  std::optional<std::uint64_t> remaining;
  mutable std::vector<Sys> cleared;
  std::expected<PrivacySourceInventory, PlatformError> scan_privacy_traces(const CancellationProbe&) const override {
    PrivacySourceInventory inventory;
    SystemPrivacySource unsupported;
    unsupported.kind = Sys::ClipboardHistory;
    unsupported.supported = false;
    unsupported.item_count = 99;
    inventory.system_sources.push_back(unsupported);
    if (remaining) {
      SystemPrivacySource history;
      history.kind = Sys::ClipboardHistory;
      history.item_count = *remaining;
      inventory.system_sources.push_back(history);
    }
    return inventory;
  }
  std::expected<bool, PlatformError> clear_system_privacy_traces(Sys kind) const override {
    cleared.push_back(kind);
    return confirmed;
  }
  std::expected<bool, PlatformError> clear_application_traces(ApplicationTraceKind,
                                                              const TraceDeleter&) const override {
    return true;
  }
  std::expected<std::optional<std::string>, PlatformError> privacy_sources_revision(Sys) const override {
    return std::nullopt;
  }
  std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_privacy_registry_details(
      Sys, std::uint64_t, std::uint32_t) const override {
    return std::vector<PlatformPrivacyDetailRow>{};
  }
  std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_recent_item_details(
      ApplicationTraceKind, std::uint64_t, std::uint32_t) const override {
    return std::vector<PlatformPrivacyDetailRow>{};
  }
};

PrivacySourceRecord system_record(Sys kind, std::vector<fs::path> paths, std::uint64_t shown = 10,
                                  bool native_revision = false) {
  PrivacySourceRecord record;
  record.item.item_count = shown;
  record.target = SystemSourceTarget{kind, native_revision, std::move(paths)};
  return record;
}

std::vector<std::string> labels(const std::vector<PrivacyDetailEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    EXPECT_EQ(row.item_count, 1U);
    out.push_back(row.label);
  }
  return out;
}

class RecentTracesTest : public ::testing::Test {
 protected:
  fs::path folder(std::string_view name) {
    const auto path = home_.path() / name;
    fs::create_directories(path);
    return path;
  }
  test_support::TempFolder home_{"quillmere-recent-traces"};
  ClearingPlatform platform_;
};

TEST_F(RecentTracesTest, TheShortcutWalkDeletesOnlyShortcutsAndCountsThem) {
  const auto recent = folder("Recent");
  home_.write("Recent/a.LNK", "shortcut");
  home_.write("Recent/b.lnk", "shortcut");
  home_.write("Recent/c.txt", "kept");
  home_.write("Recent/sub/inner.lnk", "inside a sub-folder");
  home_.write("Recent/.lnk", "no extension: the dot leads the name");

  auto cleared = execute_privacy_source(platform_, system_record(Sys::RecentItems, {recent}),
                                        filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(cleared) << cleared.error().error.diagnostic;
  EXPECT_EQ(*cleared, 2U);
  EXPECT_FALSE(fs::exists(recent / "a.LNK"));
  EXPECT_FALSE(fs::exists(recent / "b.lnk"));
  EXPECT_TRUE(fs::exists(recent / "c.txt"));
  EXPECT_TRUE(fs::exists(recent / "sub/inner.lnk"));
  EXPECT_TRUE(fs::exists(recent / ".lnk"));
  EXPECT_TRUE(platform_.cleared.empty()) << "recent items never reach the platform";
}

TEST_F(RecentTracesTest, TheShortcutWalkStopsAtAnUnsafeEntryOrFolderAndReportsWhatItDeleted) {
  const auto first = folder("first");
  home_.write("first/one.lnk", "shortcut");
  home_.write("first/two.lnk", "shortcut");
  const auto second = folder("second");
  home_.write("target.txt", "elsewhere");
  fs::create_symlink(home_.path() / "target.txt", second / "link.lnk");
  const auto third = folder("third");
  fs::create_directory(third / "folder.lnk");
  const auto linked = home_.path() / "linked";
  fs::create_directory_symlink(first, linked);

  struct Case {
    const char* name;
    std::vector<fs::path> folders;
    const char* error;
    MutationState state;
    std::uint64_t confirmed;
  };
  const std::vector<Case> cases = {
      {"link under a shortcut name after a cleared folder",
       {first, second},
       "recent item identity is unsafe",
       MutationState::MayHaveChanged,
       2},
      {"folder under a shortcut name", {third}, "recent item identity is unsafe", MutationState::NotAttempted, 0},
      {"the folder is a link", {linked}, "recent items directory identity is unsafe", MutationState::NotAttempted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write("first/one.lnk", "shortcut");
    home_.write("first/two.lnk", "shortcut");
    auto failed = execute_privacy_source(platform_, system_record(Sys::RecentItems, c.folders),
                                         filesystem::permanent_delete::testing::shared_deleter_for_tests());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.diagnostic, c.error);
    EXPECT_EQ(failed.error().error.mutation_state, c.state);
    EXPECT_EQ(failed.error().confirmed, c.confirmed);
  }
  // Nothing behind a link is touched.
  EXPECT_TRUE(fs::exists(home_.path() / "target.txt"));
  EXPECT_TRUE(fs::is_directory(third / "folder.lnk"));
  ASSERT_FALSE(execute_privacy_source(platform_, system_record(Sys::RecentItems, {linked}),
                                      filesystem::permanent_delete::testing::shared_deleter_for_tests()));
  EXPECT_TRUE(fs::exists(first / "one.lnk"));
  auto missing = execute_privacy_source(platform_, system_record(Sys::RecentItems, {home_.path() / "absent"}),
                                        filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().error.diagnostic.starts_with("recent items metadata unavailable: "))
      << missing.error().error.diagnostic;
}

// A file mounted under a shortcut name is told apart by the listing as a mount, as the disk
// analysis tells it, so the walk stops there before handing it to the deletion engine: the file
// it shows stays, and no staging folder is left beside it.
TEST_F(RecentTracesTest, TheShortcutWalkStopsAtAMountedShortcut) {
  const auto recent = folder("Recent");
  const auto precious = home_.write("precious.txt", "the only copy");
  home_.write("Recent/mounted.lnk", "");
  test_support::BindMount mount(precious, recent / "mounted.lnk");
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();

  auto refused = execute_privacy_source(platform_, system_record(Sys::RecentItems, {recent}),
                                        filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.diagnostic, "recent item identity is unsafe");
  EXPECT_EQ(refused.error().error.mutation_state, MutationState::NotAttempted);
  EXPECT_EQ(refused.error().confirmed, 0U);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(recent), {}), std::vector<fs::path>{recent / "mounted.lnk"});
  EXPECT_TRUE(fs::exists(precious));
}

TEST_F(RecentTracesTest, TheRecentDocumentRegistryIsClearedAfterTheShortcutsWhenTheSourceHasOne) {
  const auto recent = folder("Recent");
  home_.write("Recent/a.lnk", "shortcut");
  auto with_registry = execute_privacy_source(platform_, system_record(Sys::RecentDocumentHistory, {recent}, 5, true),
                                              filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(with_registry);
  EXPECT_EQ(*with_registry, 1U);
  EXPECT_EQ(platform_.cleared, std::vector<Sys>{Sys::RecentDocumentHistory});

  // Only the registry: the count stays at the shortcuts deleted, none.
  auto registry_only = execute_privacy_source(platform_, system_record(Sys::RecentDocumentHistory, {}, 5, true),
                                              filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(registry_only);
  EXPECT_EQ(*registry_only, 0U);

  home_.write("Recent/b.lnk", "shortcut");
  platform_.confirmed = false;
  auto unconfirmed = execute_privacy_source(platform_, system_record(Sys::RecentDocumentHistory, {recent}, 5, true),
                                            filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().error.diagnostic, "recent document registry verification failed");
  EXPECT_EQ(unconfirmed.error().error.mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(unconfirmed.error().confirmed, 1U);

  // Without a registry list the platform is not asked.
  platform_.cleared.clear();
  ASSERT_TRUE(execute_privacy_source(platform_, system_record(Sys::RecentDocumentHistory, {recent}, 5, false),
                                     filesystem::permanent_delete::testing::shared_deleter_for_tests()));
  EXPECT_TRUE(platform_.cleared.empty());
}

TEST_F(RecentTracesTest, AClearedClipboardHistoryCountsOnlyWhatTheRescanNoLongerFinds) {
  struct Case {
    std::optional<std::uint64_t> remaining;
    bool confirmed;
    std::optional<std::uint64_t> count;
    const char* error;
  };
  const Case cases[] = {
      {2, true, 8, nullptr},
      {12, true, 0, nullptr},
      {std::nullopt, true, std::nullopt, "privacy native action post-verification is unavailable"},
      {0, false, std::nullopt, "privacy native action verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "counted");
    platform_.remaining = c.remaining;
    platform_.confirmed = c.confirmed;
    auto cleared = execute_privacy_source(platform_, system_record(Sys::ClipboardHistory, {}, 10),
                                          filesystem::permanent_delete::testing::shared_deleter_for_tests());
    if (c.count) {
      ASSERT_TRUE(cleared) << cleared.error().error.diagnostic;
      EXPECT_EQ(*cleared, *c.count);
    } else {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().error.diagnostic, c.error);
      EXPECT_EQ(cleared.error().error.mutation_state, MutationState::MayHaveChanged);
      EXPECT_EQ(cleared.error().confirmed, 0U);
    }
  }
  // Other sources cleared by the platform count what the review showed.
  platform_.confirmed = true;
  EXPECT_EQ(execute_privacy_source(platform_, system_record(Sys::RunDialogHistory, {}, 7),
                                   filesystem::permanent_delete::testing::shared_deleter_for_tests())
                .value(),
            7U);
}

TEST_F(RecentTracesTest, ShortcutAndJumpListDetailsShowOnlyTheirOwnFiles) {
  const auto recent = folder("Recent");
  home_.write("Recent/b.lnk", "");
  home_.write("Recent/a.LNK", "");
  home_.write("Recent/c.txt", "");
  fs::create_directory(recent / "d.lnk");
  const auto jumps = folder("Jumps");
  home_.write("Jumps/x.automaticDestinations-ms", "");
  home_.write("Jumps/y.CUSTOMDESTINATIONS-MS", "");
  home_.write("Jumps/z.ms", "");

  const auto text = [](const fs::path& p) { return p.string(); };
  struct Case {
    Sys kind;
    fs::path root;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {Sys::RecentItems, recent, {text(recent / "a.LNK"), text(recent / "b.lnk"), text(recent / "d.lnk")}},
      {Sys::RecentDocumentHistory, recent / "b.lnk", {text(recent / "b.lnk")}},
      {Sys::JumpLists, jumps, {text(jumps / "x.automaticDestinations-ms"), text(jumps / "y.CUSTOMDESTINATIONS-MS")}},
      {Sys::FolderViewHistory,
       jumps,
       {text(jumps / "x.automaticDestinations-ms"), text(jumps / "y.CUSTOMDESTINATIONS-MS"), text(jumps / "z.ms")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto rows = read_privacy_system_source_details(c.kind, {c.root}, 0, 50);
    ASSERT_TRUE(rows) << rows.error().diagnostic;
    EXPECT_EQ(labels(*rows), c.rows);
  }
  // A link among the entries ends the page even when its name would not be shown.
  fs::create_symlink(home_.path() / "elsewhere", recent / "e.txt");
  auto refused = read_privacy_system_source_details(Sys::RecentItems, {recent}, 0, 50);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "privacy detail directory contains a link-like entry");
}

TEST_F(RecentTracesTest, ShellHistoryRowsFollowTheFileWithTheirProgramAndCommand) {
  const auto bash = home_.write(".bash_history", "ls\n\ncd /tmp\r\n  git\tstatus \t\n" + std::string(5000, 'x'));
  const auto zsh = home_.write(".zsh_history", ": 170:0;make\n: 170;make\n: 17x:0;ls\n");
  const auto other = home_.write("notes_history", "echo hi");
  const auto read = [](std::vector<fs::path> roots, std::uint64_t offset, std::uint32_t limit) {
    auto rows = read_privacy_system_source_details(Sys::ShellHistory, roots, offset, limit);
    EXPECT_TRUE(rows) << rows.error().diagnostic;
    return rows ? labels(*rows) : std::vector<std::string>{};
  };
  const auto rows = read({bash, zsh, other}, 0, 50);
  ASSERT_EQ(rows.size(), 9U);
  EXPECT_EQ(std::vector(rows.begin(), rows.begin() + 4),
            (std::vector<std::string>{"Bash \u00b7 ls", "Bash", "Bash \u00b7 cd /tmp", "Bash \u00b7 git status"}));
  EXPECT_EQ(rows[4].size(), 2048U + 1) << "a long line is cut to 2,048 characters (the dot takes two bytes)";
  EXPECT_EQ(std::vector(rows.begin() + 5, rows.end()),
            (std::vector<std::string>{"zsh \u00b7 make", "zsh \u00b7 : 170;make", "zsh \u00b7 : 17x:0;ls",
                                      "Terminal \u00b7 echo hi"}));
  // One line index runs across the files; the page stops as soon as it is full.
  EXPECT_EQ(read({bash}, 1, 1), std::vector<std::string>{"Bash"});
  EXPECT_EQ(read({bash, zsh}, 4, 3), (std::vector<std::string>(rows.begin() + 4, rows.begin() + 7)));

  std::string many;
  for (int i = 0; i < 100'005; ++i) many += "c" + std::to_string(i) + "\n";
  const auto long_history = home_.write(".python_history", many);
  EXPECT_EQ(read({long_history, other}, 99'999, 5),
            (std::vector<std::string>{"Python \u00b7 c99999", "Terminal \u00b7 echo hi"}))
      << "only the first 100,000 lines of a file count";

  auto folder_root = read_privacy_system_source_details(Sys::ShellHistory, {home_.path()}, 0, 5);
  ASSERT_FALSE(folder_root);
  EXPECT_EQ(folder_root.error().diagnostic, "privacy text detail source is unsafe");
  auto missing = read_privacy_system_source_details(Sys::ShellHistory, {home_.path() / ".sh_history"}, 0, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().diagnostic.starts_with("privacy text detail is unavailable: "))
      << missing.error().diagnostic;
}

}  // namespace
}  // namespace quillmere::core::privacy
