#include "core/shared/storage_paths/storage_paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "test_support/temp_folder.h"

namespace quillmere::core::shared::storage_paths {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

TEST(StoragePathsTest, BuildsTheLayoutOfOneBaseFolder) {
  const auto paths = build_application_storage_paths("/base", "/cachebase");
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->data_directory, "/base/data");
  EXPECT_EQ(paths->cache_directory, "/cachebase/cache");
  EXPECT_EQ(paths->runtime_directory, "/base/runtime");
  EXPECT_EQ(paths->log_directory, "/base/data/logs");

  EXPECT_EQ(build_application_storage_paths("relative", "/c").error().diagnostic,
            "application data directory must be absolute");
  EXPECT_EQ(build_application_storage_paths("/b", "relative").error().diagnostic,
            "application cache directory must be absolute");
  auto same = *paths;
  same.cache_directory = "/base/data/.";
  EXPECT_EQ(StoragePaths::configure(same).error().diagnostic, "application storage directories must be distinct");
}

TEST(StoragePathsTest, MapsTheXdgFoldersWithTheirDefaults) {
  struct Case {
    std::string name;
    XdgEnvironment environment;
    std::string data, cache, runtime, config;
  };
  const Case cases[] = {
      {"all set",
       {"/home/u", "/xdg/data", "/xdg/cache", "/xdg/config", "/run/user/1000"},
       "/xdg/data/app.quillmere.desktop",
       "/xdg/cache/app.quillmere.desktop",
       "/run/user/1000/app.quillmere.desktop",
       "/xdg/config/app.quillmere.desktop"},
      {"defaults below home, no runtime folder",
       {"/home/u", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "/home/u/.local/share/app.quillmere.desktop",
       "/home/u/.cache/app.quillmere.desktop",
       "/home/u/.cache/app.quillmere.desktop/runtime",
       "/home/u/.config/app.quillmere.desktop"},
      {"relative values are ignored",
       {"/home/u", "data", "", "./config", "run"},
       "/home/u/.local/share/app.quillmere.desktop",
       "/home/u/.cache/app.quillmere.desktop",
       "/home/u/.cache/app.quillmere.desktop/runtime",
       "/home/u/.config/app.quillmere.desktop"},
  };
  for (const auto& test_case : cases) {
    const auto paths = build_linux_application_storage_paths(test_case.environment);
    ASSERT_TRUE(paths.has_value()) << test_case.name;
    EXPECT_EQ(paths->data_directory, test_case.data) << test_case.name;
    EXPECT_EQ(paths->cache_directory, test_case.cache) << test_case.name;
    EXPECT_EQ(paths->runtime_directory, test_case.runtime) << test_case.name;
    EXPECT_EQ(paths->config_directory, test_case.config) << test_case.name;
    EXPECT_EQ(paths->log_directory, fs::path(test_case.data) / "logs") << test_case.name;
  }
  EXPECT_FALSE(build_linux_application_storage_paths({std::nullopt, std::nullopt, "/c", "/f", "/r"}).has_value());
}

// An area handed no folders refuses every folder rather than writing somewhere of its own choosing.
TEST(StoragePathsTest, HandsOutTheConfiguredFoldersAndRefusesWithoutThem) {
  const StoragePaths empty;
  EXPECT_FALSE(empty.configured());
  for (const auto& folder : {empty.data_directory(), empty.cache_directory(), empty.runtime_directory(),
                             empty.config_directory(), empty.log_directory()}) {
    EXPECT_EQ(folder.error(), error::storage_paths_not_configured_core_error());
  }
  EXPECT_EQ(empty.paths().error(), error::storage_paths_not_configured_core_error());

  test_support::TempFolder folder;
  const auto storage =
      StoragePaths::configure(build_application_storage_paths(folder.path(), folder.path() / "c").value()).value();
  EXPECT_TRUE(storage.configured());
  EXPECT_EQ(storage.data_directory().value(), folder.path() / "data");
  EXPECT_EQ(storage.cache_directory().value(), folder.path() / "c" / "cache");
  EXPECT_EQ(storage.runtime_directory().value(), folder.path() / "runtime");
  EXPECT_EQ(storage.config_directory().value(), folder.path() / "config");
  EXPECT_EQ(storage.log_directory().value(), folder.path() / "data" / "logs");
  EXPECT_FALSE(fs::exists(folder.path() / "data"));  // nothing is created
}

// Whose folders the program may use: its own, and (for an ordinary user) folders still to be made
// inside one the system owns; never another account's, and root none a user's home holds.
TEST(StoragePathsTest, FoldersOfAnotherAccountAreForeign) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  TempFolder temp;
  const fs::path user_home = temp.path() / "user";
  fs::create_directories(user_home / ".config");
  ASSERT_EQ(::chown(user_home.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chown((user_home / ".config").c_str(), 1000, 1000), 0);
  const std::string system_owned = (temp.path() / "shared" / "runtime-1000").string();  // below root's folder
  const XdgEnvironment user{user_home.string(), std::nullopt, std::nullopt, std::nullopt, system_owned};

  EXPECT_FALSE(foreign_storage_folder(user, 1000).has_value());
  const auto for_root = foreign_storage_folder(user, 0);
  ASSERT_TRUE(for_root.has_value());
  EXPECT_EQ(for_root->variable, "HOME");
  EXPECT_EQ(for_root->owner_uid, 1000u);
  // Root's own folders with a config folder still to be made in the user's home.
  const XdgEnvironment roots{temp.path().string(), std::nullopt, std::nullopt, (user_home / ".config" / "new").string(),
                             std::nullopt};
  const auto config = foreign_storage_folder(roots, 0);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->variable, "XDG_CONFIG_HOME");
  EXPECT_EQ(config->owned, user_home / ".config");
  // An ordinary user whose home another ordinary account owns.
  const auto other = foreign_storage_folder(user, 1001);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->owner_uid, 1000u);
}

// Beyond the base folders, every application folder and the way to it: what another account
// could change or re-point is refused with the entry judged; what only this account and the system
// can change (its own link, the sticky shared folder) is not.
TEST(StoragePathsTest, ApplicationFoldersAnotherAccountCouldSteerAreForeign) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  using Reason = ForeignStorageFolder::Reason;
  constexpr std::uint32_t kOther = 1000;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> data_home;  // made below `root`; XDG_DATA_HOME
    std::optional<Reason> reason;
    const char* judged;  // relative to the root
  };
  const auto app = [](const fs::path& base) { return base / std::string(kApplicationIdentifier); };
  const std::vector<Case> cases = {
      {"a sticky shared folder with nothing of another account",
       [](const fs::path& root) {
         fs::create_directories(root / "shared");
         fs::permissions(root / "shared", fs::perms::all | fs::perms::sticky_bit);
         return root / "shared";
       },
       std::nullopt, ""},
      {"their application folder in it",
       [&](const fs::path& root) {
         fs::create_directories(app(root / "shared"));
         fs::permissions(root / "shared", fs::perms::all | fs::perms::sticky_bit);
         (void)::chown(app(root / "shared").c_str(), kOther, kOther);
         return root / "shared";
       },
       Reason::owner, "shared/app.quillmere.desktop"},
      {"an own application folder with group write",
       [&](const fs::path& root) {
         fs::create_directories(app(root / "own"));
         fs::permissions(app(root / "own"), fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec);
         return root / "own";
       },
       Reason::writable, "own/app.quillmere.desktop"},
      {"a folder on the way anyone may write in, not sticky",
       [](const fs::path& root) {
         fs::create_directories(root / "open" / "share");
         fs::permissions(root / "open", fs::perms::all);
         return root / "open" / "share";
       },
       Reason::writable, "open"},
      {"a folder of theirs on the way",
       [](const fs::path& root) {
         fs::create_directories(root / "theirs" / "share");
         (void)::chown((root / "theirs").c_str(), kOther, kOther);
         return root / "theirs" / "share";
       },
       Reason::owner, "theirs"},
      {"their link to an own folder",
       [](const fs::path& root) {
         fs::create_directories(root / "own");
         fs::create_directory_symlink(root / "own", root / "link");
         (void)::lchown((root / "link").c_str(), kOther, kOther);
         return root / "link";
       },
       Reason::link, "link"},
      {"an own link to an own folder",
       [](const fs::path& root) {
         fs::create_directories(root / "own");
         fs::create_directory_symlink(root / "own", root / "link");
         return root / "link";
       },
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path data_home = c.data_home(temp.path());
    const XdgEnvironment environment{temp.path().string(), data_home.string(), std::nullopt, std::nullopt,
                                     std::nullopt};
    const auto foreign = foreign_storage_folder(environment, 0);
    ASSERT_EQ(foreign.has_value(), c.reason.has_value()) << (foreign ? foreign->owned.string() : "");
    if (!foreign) continue;
    EXPECT_EQ(foreign->reason, *c.reason);
    EXPECT_EQ(foreign->variable, "XDG_DATA_HOME");
    EXPECT_EQ(foreign->folder, app(data_home));
    EXPECT_EQ(foreign->owned, temp.path() / c.judged);
  }
}

}  // namespace
}  // namespace quillmere::core::shared::storage_paths
