#include "core/applications/uninstall/uninstall_catalog_cache.h"
#include "core/applications/uninstall/uninstall_execution.h"

#include <gtest/gtest.h>

#include "test_support/log_capture.h"

namespace quillmere::core::applications::uninstall {
namespace {

using C = ApplicationUninstallCapability;

ApplicationUninstallCandidate candidate(std::string id, C capability) {
  ApplicationUninstallCandidate c;
  c.application_id = std::move(id);
  c.capability = capability;
  return c;
}

ApplicationUninstallCatalog catalog(std::optional<std::string> revision) {
  ApplicationUninstallCatalog c;
  c.catalog_revision = std::move(revision);
  c.candidates = {candidate("application-a", C::ready), candidate("application-b", C::applicationRunning),
                  candidate("application-c", C::requiresElevation)};
  c.ready_count = 2;
  c.blocked_count = 1;
  c.hidden_count = 1;
  return c;
}

TEST(UninstallCatalogCacheTest, ReadsNeedTheExactRevision) {
  test_support::LogCapture log;
  ApplicationUninstallCatalogCache cache;
  EXPECT_FALSE(cache.read_uninstall_catalog_cache("r1", false));
  EXPECT_TRUE(log.messages().empty());
  cache.store_uninstall_catalog_cache(catalog("rev-1"));
  EXPECT_TRUE(cache.read_uninstall_catalog_cache("rev-1", true));
  EXPECT_FALSE(cache.read_uninstall_catalog_cache("rev-2", false));
  cache.store_uninstall_catalog_cache(catalog(std::nullopt));
  EXPECT_FALSE(cache.read_uninstall_catalog_cache("", false));
}

TEST(UninstallCatalogCacheTest, RemovingARecordLeavesAViewOnlyCatalog) {
  test_support::LogCapture log;
  ApplicationUninstallCatalogCache cache;
  cache.store_uninstall_catalog_cache(catalog("rev-1"));
  cache.remove_uninstall_catalog_cache_record("application-b");
  EXPECT_FALSE(cache.read_uninstall_catalog_cache("rev-1", true));
  const auto view = cache.read_uninstall_catalog_cache("rev-1", false);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->candidates.size(), 2u);
  EXPECT_EQ(view->ready_count, 2u);
  EXPECT_EQ(view->blocked_count, 0u);
  cache.remove_uninstall_catalog_cache_record("application-unknown");
  EXPECT_EQ(log.events("application_uninstall_catalog_record_removed"),
            (std::vector<std::string>{"application_uninstall_catalog_record_removed removed_count=1 remaining_count=2 "
                                      "execution_cache_invalidated=true",
                                      "application_uninstall_catalog_record_removed removed_count=0 remaining_count=2 "
                                      "execution_cache_invalidated=true"}));
  cache.store_uninstall_catalog_cache(catalog("rev-1"));
  EXPECT_TRUE(cache.read_uninstall_catalog_cache("rev-1", true));
}

TEST(UninstallCatalogCacheTest, RecordRemovalTakesEveryExactMatchAndRecounts) {
  auto c = catalog("rev-1");
  c.candidates.push_back(candidate("application-a", C::viewOnly));
  c.ready_count = 0;  // counters that disagree are corrected even when nothing goes
  EXPECT_EQ(remove_uninstall_catalog_candidates(c, "APPLICATION-A"), 0u);
  EXPECT_EQ(c.ready_count, 2u);
  EXPECT_EQ(c.blocked_count, 2u);
  EXPECT_EQ(remove_uninstall_catalog_candidates(c, "application-a"), 2u);
  ASSERT_EQ(c.candidates.size(), 2u);
  EXPECT_EQ(c.candidates[0].application_id, "application-b");
  EXPECT_EQ(c.ready_count, 1u);
  EXPECT_EQ(c.blocked_count, 1u);
  // Removing the elevation candidate lowers the ready count, not the blocked one.
  EXPECT_EQ(remove_uninstall_catalog_candidates(c, "application-c"), 1u);
  EXPECT_EQ(c.ready_count, 0u);
  EXPECT_EQ(c.blocked_count, 1u);
  EXPECT_EQ(remove_uninstall_catalog_candidates(c, "application-b"), 1u);
  EXPECT_TRUE(c.candidates.empty());
  EXPECT_EQ(c.ready_count + c.blocked_count, 0u);
  EXPECT_EQ(c.hidden_count, 1u);
  EXPECT_EQ(c.catalog_revision, "rev-1");
}

TEST(UninstallCatalogCacheTest, UpdatesAfterCloseKeepTheRevisionAndTheFlag) {
  ApplicationUninstallCatalogCache cache;
  cache.store_uninstall_catalog_cache(catalog("rev-1"));
  auto other = catalog("rev-2");
  other.candidates.pop_back();
  cache.update_uninstall_catalog_cache_after_close(other);
  EXPECT_EQ(cache.read_uninstall_catalog_cache("rev-1", true)->candidates.size(), 3u);
  auto same = catalog("rev-1");
  same.candidates.pop_back();
  cache.update_uninstall_catalog_cache_after_close(same);
  EXPECT_EQ(cache.read_uninstall_catalog_cache("rev-1", true)->candidates.size(), 2u);
  cache.clear_uninstall_catalog_cache();
  EXPECT_FALSE(cache.read_uninstall_catalog_cache("rev-1", false));
}

// After a run, the catalog it ran from no longer lists what the run took off the machine, and still
// prepares a batch for the rest; a catalog of another revision is left alone.
TEST(UninstallCatalogCacheTest, WhatARunUninstalledLeavesTheCatalogItRanFrom) {
  ApplicationUninstallCatalogCache cache;
  cache.store_uninstall_catalog_cache(catalog("rev-1"));
  cache.remove_uninstalled_applications("rev-2", {"application-a"});
  EXPECT_EQ(cache.read_uninstall_catalog_cache("rev-1", true)->candidates.size(), 3u);
  cache.remove_uninstalled_applications("rev-1", {"application-a", "application-c"});
  const auto left = cache.read_uninstall_catalog_cache("rev-1", true);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->candidates.size(), 1u);
  EXPECT_EQ(left->candidates[0].application_id, "application-b");
  EXPECT_EQ(left->ready_count, 0u);
  EXPECT_EQ(left->blocked_count, 1u);
}

TEST(UninstallCatalogCacheTest, AnApplicationIsUninstalledOnceItsBinaryOrItsOwnUninstallerIsDone) {
  using Kind = ApplicationUninstallComponentKind;
  using Status = ApplicationActionStatus;
  using Reason = ApplicationUninstallFailureReason;
  struct Case {
    Kind kind;
    Status status;
    std::optional<Reason> reason;
    bool gone;
  };
  const std::vector<Case> cases = {
      {Kind::applicationBinary, Status::completed, std::nullopt, true},
      {Kind::nativeInstaller, Status::completed, std::nullopt, true},
      // Its own uninstaller found nothing left to remove.
      {Kind::nativeInstaller, Status::failed, Reason::componentUnavailable, true},
      {Kind::nativeInstaller, Status::failed, Reason::componentChanged, false},
      {Kind::nativeInstaller, Status::stillRunning, std::nullopt, false},
      {Kind::cache, Status::completed, std::nullopt, false},
      {Kind::applicationBinary, Status::cancelled, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ApplicationUninstallBatchResult result;
    result.dry_run = false;
    ApplicationUninstallPlanResult application;
    application.application_id = "application-x";
    application.actions.push_back({"component", c.kind, c.status, c.reason, 0, 0, std::nullopt});
    result.results.push_back(application);
    EXPECT_EQ(uninstalled_application_ids(result).size(), c.gone ? 1u : 0u)
        << static_cast<int>(c.kind) << " " << static_cast<int>(c.status);
    result.dry_run = true;
    EXPECT_TRUE(uninstalled_application_ids(result).empty());
  }
}

TEST(UninstallCatalogCacheTest, ABrokenLockIsReportedAndChangesNothing) {
  test_support::LogCapture log;
  ApplicationUninstallCatalogCache cache;
  cache.mark_broken();
  cache.store_uninstall_catalog_cache(catalog("rev-1"));
  EXPECT_FALSE(cache.read_uninstall_catalog_cache("rev-1", false));
  EXPECT_EQ(log.events("application_uninstall_catalog_cache_write_failed").size(), 1u);
  EXPECT_EQ(log.events("application_uninstall_catalog_cache_read_failed").size(), 1u);
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
