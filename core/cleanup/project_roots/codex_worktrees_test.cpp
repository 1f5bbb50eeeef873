#include "core/cleanup/project_roots/codex_worktrees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::project_roots {
namespace {

namespace fs = std::filesystem;
using shared::error::CoreErrorCode;
using test_support::LogCapture;
using test_support::TempFolder;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A home with its worktrees folder and a repository whose administrative
// folders the checkouts link to.
class CodexWorktreesTest : public ::testing::Test {
 protected:
  fs::path home() const { return folder_.path() / "codex-home"; }
  fs::path repository() const { return folder_.path() / "repo"; }

  // A linked worktree: ".git" names the administrative folder, whose "gitdir" names ".git" back.
  fs::path add_checkout(std::string_view group, std::string_view name, std::string_view owner_json = "") const {
    const auto checkout = home() / "worktrees" / group / name;
    const auto gitdir = repository() / ".git" / "worktrees" / name;
    fs::create_directories(checkout);
    fs::create_directories(gitdir);
    write_text(checkout / ".git", "gitdir: " + gitdir.string() + "\n");
    write_text(gitdir / "gitdir", (checkout / ".git").string() + "\n");
    if (!owner_json.empty()) write_text(gitdir / "codex-thread.json", owner_json);
    return checkout;
  }

  std::expected<std::vector<fs::path>, shared::error::CoreError> discover() const {
    return discover_codex_worktrees(home(), [] { return false; });
  }

  TempFolder folder_;
};

TEST_F(CodexWorktreesTest, ResolvesTheHomeFromTheVariableOrTheProfile) {
  const auto profile = [](std::string text) -> KnownUserDirectoriesSource {
    return [text] {
      shared::known_folders::KnownUserDirectories known;
      known.user_profile = text;
      return std::expected<shared::known_folders::KnownUserDirectories, platform::error::PlatformError>(known);
    };
  };
  struct Case {
    std::optional<std::string> variable;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {std::nullopt, "/home/u/.codex"},
      {"", "/home/u/.codex"},
      {"/data/agent", "/data/agent"},
      {"relative/agent", ""},
      {"/", ""},
  };
  for (const auto& test_case : cases) {
    const auto home = resolve_codex_home(test_case.variable, profile("/home/u"));
    if (test_case.expected.empty()) {
      ASSERT_FALSE(home.has_value()) << *test_case.variable;
      EXPECT_EQ(home.error().code, CoreErrorCode::InvalidInput);
      EXPECT_EQ(home.error().diagnostic, "Codex home must be an absolute data directory");
    } else {
      EXPECT_EQ(home.value(), test_case.expected) << test_case.variable.value_or("(unset)");
    }
  }
  const auto no_profile = resolve_codex_home(std::nullopt, [] {
    return std::expected<shared::known_folders::KnownUserDirectories, platform::error::PlatformError>(
        std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed,
                                                             "Windows user profile is unavailable")));
  });
  EXPECT_EQ(no_profile.error().diagnostic, "Windows user profile is unavailable");
}

TEST_F(CodexWorktreesTest, ListsOnlyCheckoutsWhoseGitLinkGoesBothWays) {
  const auto good = add_checkout("g1", "good");
  // A relative link is resolved against the checkout.
  const auto relative = add_checkout("g2", "relative");
  write_text(relative / ".git", "  gitdir: ../../../../repo/.git/worktrees/relative\r\n");

  // An ordinary clone: ".git" is a folder.
  fs::create_directories(home() / "worktrees" / "g1" / "clone" / ".git");
  // No "gitdir: " prefix.
  const auto unprefixed = add_checkout("g1", "unprefixed");
  write_text(unprefixed / ".git", (repository() / ".git" / "worktrees" / "unprefixed").string());
  // The administrative folder is not inside a "worktrees" folder.
  const auto misplaced = home() / "worktrees" / "g1" / "misplaced";
  fs::create_directories(misplaced);
  fs::create_directories(repository() / ".git" / "elsewhere" / "misplaced");
  write_text(misplaced / ".git", "gitdir: " + (repository() / ".git" / "elsewhere" / "misplaced").string());
  write_text(repository() / ".git" / "elsewhere" / "misplaced" / "gitdir", (misplaced / ".git").string());
  // The back-link names another checkout.
  const auto borrowed = add_checkout("g1", "borrowed");
  write_text(repository() / ".git" / "worktrees" / "borrowed" / "gitdir", (good / ".git").string());
  // The back-link names a missing file.
  const auto dangling = add_checkout("g1", "dangling");
  write_text(repository() / ".git" / "worktrees" / "dangling" / "gitdir", (folder_.path() / "gone" / ".git").string());
  // ".git" too long, or not UTF-8.
  const auto oversized = add_checkout("g1", "oversized");
  write_text(oversized / ".git", "gitdir: " + (repository() / ".git" / "worktrees" / "oversized").string() +
                                     std::string(kSmallTextFileMaxBytes + 1, ' '));
  const auto garbled = add_checkout("g1", "garbled");
  write_text(garbled / ".git", "gitdir: " + (repository() / ".git" / "worktrees" / "garbled").string() + "\xff");
  // A link standing where a checkout would be.
  fs::create_directory_symlink(good, home() / "worktrees" / "g2" / "linked");
  // A file at group depth.
  write_text(home() / "worktrees" / "notes.txt", "x");

  auto found = discover();
  ASSERT_TRUE(found.has_value()) << found.error().diagnostic;
  std::ranges::sort(*found);
  EXPECT_EQ(*found, (std::vector<fs::path>{good, relative}));
  EXPECT_EQ(read_checkout_gitdir(good), repository() / ".git" / "worktrees" / "good");
  EXPECT_FALSE(read_checkout_gitdir(borrowed).has_value());
}

TEST_F(CodexWorktreesTest, AMissingOrEmptyHomeGivesNothingAndALinkedHomeIsRefused) {
  LogCapture log;
  EXPECT_TRUE(discover().value().empty());  // no home at all
  fs::create_directories(home());
  EXPECT_TRUE(discover().value().empty());  // no worktrees folder
  write_text(home() / "worktrees", "a file");
  EXPECT_TRUE(discover().value().empty());
  fs::remove(home() / "worktrees");
  fs::create_directory(folder_.path() / "real-worktrees");
  fs::create_directory_symlink(folder_.path() / "real-worktrees", home() / "worktrees");
  EXPECT_TRUE(discover().value().empty());
  EXPECT_TRUE(log.events("codex_worktree_discovery_failed").empty());

  const auto linked_home = folder_.path() / "linked-home";
  fs::create_directory_symlink(home(), linked_home);
  const auto refused = discover_codex_worktrees(linked_home, [] { return false; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
  EXPECT_EQ(refused.error().diagnostic, "Codex home must be an unlinked directory");
  fs::create_directories(home() / "inner");
  EXPECT_EQ(discover_codex_worktrees(linked_home / "inner", [] { return false; }).error().diagnostic,
            "Codex home has a linked ancestor");
}

TEST_F(CodexWorktreesTest, AFolderOfFiveHundredTwelveEntriesIsWalkedAndOneMoreFailsTheDiscovery) {
  const auto checkout = add_checkout("group", "kept");
  for (int i = 1; i < 512; ++i) fs::create_directory(home() / "worktrees" / "group" / ("extra-" + std::to_string(i)));
  auto found = discover();
  ASSERT_TRUE(found.has_value()) << found.error().diagnostic;
  EXPECT_EQ(*found, std::vector<fs::path>{checkout});

  fs::create_directory(home() / "worktrees" / "group" / "one-too-many");
  const auto refused = discover();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "Codex worktree location has too many entries");
}

TEST_F(CodexWorktreesTest, CancellationGivesAnEmptyListRatherThanAnError) {
  add_checkout("g1", "a");
  add_checkout("g1", "b");
  std::atomic<int> asked = 0;
  const auto found = discover_codex_worktrees(home(), [&] { return ++asked > 2; });
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

TEST_F(CodexWorktreesTest, FindsTheCheckoutHoldingAPath) {
  // With the home, the first two components below its worktrees folder name the checkout; nothing is read.
  const auto deep = home() / "worktrees" / "a" / "b" / "c" / "d";
  EXPECT_EQ(inspect_codex_worktree(deep, home()), home() / "worktrees" / "a" / "b");

  // Without it, the nearest ancestor whose administrative folder names an owning thread.
  const auto owned = add_checkout("g", "owned", R"({"ownerThreadId":"thread-1"})");
  fs::create_directories(owned / "target" / "debug");
  EXPECT_EQ(inspect_codex_worktree(owned / "target" / "debug", std::nullopt), owned);
  for (const auto* marker : {R"({"ownerThreadId":""})", R"({"ownerThreadId":7})", "not json"}) {
    const auto unowned = add_checkout("g", "unowned", marker);
    EXPECT_FALSE(inspect_codex_worktree(unowned / "src", std::nullopt).has_value()) << marker;
    fs::remove_all(unowned);
    fs::remove_all(repository() / ".git" / "worktrees" / "unowned");
  }
  EXPECT_FALSE(inspect_codex_worktree(folder_.path() / "elsewhere", home()).has_value());
}

TEST_F(CodexWorktreesTest, TellsWhichDesktopApplicationsRun) {
  shared::processes::RunningProcessIndex index;
  EXPECT_TRUE(codex_application_processes_in(index).empty());
  index.name_keys = {"codex", "bash"};
  EXPECT_EQ(codex_application_processes_in(index), std::vector<std::string>{"Codex"});
  index.name_keys = {"chatgpt", "codex"};
  EXPECT_EQ(codex_application_processes_in(index), (std::vector<std::string>{"Codex", "ChatGPT"}));
}

}  // namespace
}  // namespace quillmere::core::cleanup::project_roots
