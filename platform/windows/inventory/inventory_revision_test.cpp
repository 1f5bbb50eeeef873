#include "platform/windows/inventory/inventory_revision.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::inventory {
namespace {

constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

class InventoryRevisionTest : public ::testing::Test {
 protected:
  void registration(std::string_view name, std::string_view display_name,
                    api::RegistryView view = api::RegistryView::Key64) {
    auto key = machine_->system_registry().create_key(api::RegistryRoot::LocalMachine,
                                                      std::string(kUninstall) + std::string(name),
                                                      {.access = api::registry_access::kAllAccess, .view = view});
    ASSERT_TRUE(key);
    ASSERT_EQ((*key)->set_value("DisplayName", api::RegistryValueType::String, api::registry_string_data(display_name)),
              0u);
  }
  std::string revision() {
    auto text = compute_windows_inventory_revision(machine_->api(), {});
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
  }
  api::standin::StandinTestMachine machine_;
};

TEST_F(InventoryRevisionTest, UnchangedSourcesGiveTheSameRevisionAndAnyChangeANewOne) {
  registration("Tool", "Tool");
  const auto first = revision();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(revision(), first);

  registration("Other", "Other", api::RegistryView::Key32);
  const auto added = revision();
  EXPECT_NE(added, first);

  // One more value in a registration changes its value count.
  auto key = machine_->system_registry().open_key(
      api::RegistryRoot::LocalMachine, std::string(kUninstall) + "Tool",
      {.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64});
  ASSERT_TRUE(key);
  ASSERT_EQ((*key)->set_value("DisplayVersion", api::RegistryValueType::String, api::registry_string_data("2")), 0u);
  EXPECT_NE(revision(), added);
}

TEST_F(InventoryRevisionTest, PackageFoldersChangeTheRevisionButNotByLetterCase) {
  ASSERT_TRUE(machine_->set_environment_variable("SCOOP", "C:\\Scoop"));
  ASSERT_TRUE(machine_->write_file("C:\\Scoop\\apps\\git\\current\\install.json", "{}"));
  const auto apps = *machine_->to_host("C:\\Scoop\\apps");
  const auto apps_time = std::filesystem::last_write_time(apps);
  const auto first = compute_package_source_revision(machine_->api());
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first, compute_package_source_revision(machine_->api()));

  // A rename touches the folder itself; its time is put back so only the entry's name differs.
  std::filesystem::rename(apps / "git", apps / "GIT");
  std::filesystem::last_write_time(apps, apps_time);
  EXPECT_EQ(compute_package_source_revision(machine_->api()), first);

  ASSERT_TRUE(machine_->write_file("C:\\Scoop\\apps\\new.txt", "x"));
  std::filesystem::last_write_time(apps, apps_time);
  EXPECT_NE(compute_package_source_revision(machine_->api()), first);
}

// A link in a package folder is described by its own record, as the folder's enumeration gives
// it: a link that leads nowhere still counts with its own time, not as an entry of size 0 and
// time 0 that no later change would move.
TEST_F(InventoryRevisionTest, ALinkInAPackageFolderCountsWithItsOwnRecord) {
  ASSERT_TRUE(machine_->set_environment_variable("SCOOP", "C:\\Scoop"));
  ASSERT_TRUE(machine_->write_file("C:\\Scoop\\apps\\git\\current\\install.json", "{}"));
  const auto apps = *machine_->to_host("C:\\Scoop\\apps");
  std::filesystem::create_symlink("missing-target", apps / "shim");
  const auto apps_time = std::filesystem::last_write_time(apps);
  const auto first = compute_package_source_revision(machine_->api());
  // The link's own access and modification times move to a fixed moment in 2001 (its target is
  // missing: only the link itself can change).
  constexpr time_t kLinkModified = 1'000'000'000;
  const timeval times[2] = {{kLinkModified, 0}, {kLinkModified, 0}};
  ASSERT_EQ(::lutimes((apps / "shim").c_str(), times), 0);
  std::filesystem::last_write_time(apps, apps_time);
  EXPECT_NE(compute_package_source_revision(machine_->api()), first);
}

// The listing step over an enumeration that fails on some entries: every read counts towards the
// limit, a failed one is skipped (not listed as an empty entry, and not the end of the listing).
TEST(PackageSourceListing, FailedEntriesAreSkippedAndEveryReadCountsTowardsTheLimit) {
  using Read = std::optional<std::expected<PackageSourceRecord, error::IoError>>;
  const auto failed = Read(std::unexpected(error::IoError{}));
  const auto entry = [](std::string name, std::uint64_t size, std::int64_t ns) {
    return Read(PackageSourceRecord{std::move(name), size, ns});
  };
  const std::vector<Read> reads{entry("README.TXT", 5, 7), failed, entry("\xC3\x84PFEL.TXT", 9, -1), failed,
                                entry("tail", 1, 2)};
  const auto listing = [&](std::size_t limit, std::size_t end_after) {
    std::size_t at = 0;
    return list_package_source_directory(
        [&]() -> Read { return at < std::min(end_after, reads.size()) ? reads[at++] : std::nullopt; }, limit);
  };
  const struct {
    std::size_t limit;
    std::size_t end_after;
    std::vector<PackageSourceListingEntry> listed;
  } cases[] = {
      {10, 5, {{"readme.txt", 5, 7}, {"\xC3\x84pfel.txt", 9, 0}, {"tail", 1, 2}}},
      {4, 5, {{"readme.txt", 5, 7}, {"\xC3\x84pfel.txt", 9, 0}}},
      {2, 5, {{"readme.txt", 5, 7}}},
      {10, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listing(c.limit, c.end_after), c.listed) << c.limit << " " << c.end_after;
  }
}

TEST_F(InventoryRevisionTest, AToolAddedOnTheSearchPathChangesTheRevision) {
  ASSERT_TRUE(machine_->write_file("C:\\Tools\\readme.txt", "tools"));
  ASSERT_TRUE(machine_->set_environment_variable("PATH", "C:\\Windows;C:\\Tools"));
  const auto before = revision();
  EXPECT_EQ(revision(), before);
  const auto folder = *machine_->to_host("C:\\Tools");
  const auto time = std::filesystem::last_write_time(folder);
  ASSERT_TRUE(machine_->write_file("C:\\Tools\\docker.exe", "MZ"));
  std::filesystem::last_write_time(folder, time + std::chrono::seconds(1));
  EXPECT_NE(revision(), before);
}

// A memo may only save work: with it, every reading equals the reading without it,
// including after changes made through another handle on the same machine.
TEST_F(InventoryRevisionTest, AMemoisedRevisionEqualsAFreshOneAfterEveryChange) {
  registration("Tool", "Tool");
  InventoryRevisionMemo memo;
  auto memoised = [&] {
    auto text = compute_windows_inventory_revision(machine_->api(), {}, &memo);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
  };
  const auto first = memoised();
  EXPECT_EQ(first, revision());
  EXPECT_EQ(memoised(), first);

  auto elsewhere = api::standin::StandinMachine::open(machine_->folder(), api::standin::standin_test_clock());
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  auto key = (*elsewhere)
                 ->system_registry()
                 .open_key(api::RegistryRoot::LocalMachine, std::string(kUninstall) + "Tool",
                           {.access = api::registry_access::kAllAccess, .view = api::RegistryView::Key64});
  ASSERT_TRUE(key);
  ASSERT_EQ((*key)->set_value("DisplayVersion", api::RegistryValueType::String, api::registry_string_data("2")), 0u);
  const auto changed = memoised();
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed, revision());

  // A key time alone is part of the digest too.
  ASSERT_TRUE((*elsewhere)
                  ->system_registry()
                  .set_last_write_time(api::RegistryRoot::LocalMachine, std::string(kUninstall) + "Tool",
                                       api::RegistryView::Key64, 1));
  EXPECT_NE(memoised(), changed);
  EXPECT_EQ(memoised(), revision());
}

TEST_F(InventoryRevisionTest, AnUninstallKeyWhoseMetadataCannotBeReadFailsTheRevisionWithTheSystemText) {
  registration("Tool", "Tool");
  ASSERT_TRUE(machine_->system_registry().inject_fault(
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", std::nullopt, "query"}));
  const auto result = compute_windows_inventory_revision(machine_->api(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "windows_inventory_revision_failed error=Access is denied. (os error 5)");
}

TEST_F(InventoryRevisionTest, CancellationStopsTheRevision) {
  registration("Tool", "Tool");
  const auto result = compute_windows_inventory_revision(machine_->api(), [] { return true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "windows_application_inventory_revision_cancelled");
}

}  // namespace
}  // namespace quillmere::platform::windows::inventory
