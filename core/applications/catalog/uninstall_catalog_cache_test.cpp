#include "core/applications/catalog/uninstall_catalog_cache.h"

#include <gtest/gtest.h>

#include "test_support/log_capture.h"

namespace quillmere::core::applications::catalog {
namespace {

ApplicationUninstallCatalog catalog(std::optional<std::string> revision) {
  ApplicationUninstallCatalog c;
  c.catalogRevision = std::move(revision);
  c.candidates = {{"application-a"}, {"application-b", false, true}, {"application-c"}};
  c.readyCount = 2;
  c.blockedCount = 1;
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
  EXPECT_EQ(view->readyCount, 2u);
  EXPECT_EQ(view->blockedCount, 0u);
  cache.remove_uninstall_catalog_cache_record("application-unknown");
  EXPECT_EQ(log.events("application_uninstall_catalog_record_removed"),
            (std::vector<std::string>{"application_uninstall_catalog_record_removed removed_count=1 remaining_count=2 "
                                      "execution_cache_invalidated=true",
                                      "application_uninstall_catalog_record_removed removed_count=0 remaining_count=2 "
                                      "execution_cache_invalidated=true"}));
  cache.store_uninstall_catalog_cache(catalog("rev-1"));
  EXPECT_TRUE(cache.read_uninstall_catalog_cache("rev-1", true));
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
}  // namespace quillmere::core::applications::catalog
