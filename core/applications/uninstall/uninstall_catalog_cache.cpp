#include "core/applications/uninstall/uninstall_catalog_cache.h"

#include <algorithm>
#include <mutex>

#include "base/log/log.h"

namespace quillmere::core::applications::uninstall {
namespace {

constexpr std::string_view kCatalogCacheTarget = "quillmere_lib::services::application_uninstall_catalog";
constexpr std::string_view kCatalogLockError = "the cache lock was left by a failed holder";

}  // namespace

std::size_t remove_uninstall_catalog_candidates(ApplicationUninstallCatalog& catalog, std::string_view application_id) {
  const auto removed = std::erase_if(catalog.candidates, [&](const ApplicationUninstallCandidate& candidate) {
    return candidate.application_id == application_id;
  });
  recount_uninstall_catalog(catalog);
  return removed;
}

std::optional<ApplicationUninstallCatalog> ApplicationUninstallCatalogCache::read_uninstall_catalog_cache(
    std::string_view catalog_revision, bool require_execution_cache) const {
  std::shared_lock lock(mutex_);
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_cache_read_failed",
                    {{"error", kCatalogLockError}});
    return std::nullopt;
  }
  if (!entry_ || (require_execution_cache && !entry_->execution_cache_valid)) return std::nullopt;
  if (!entry_->catalog.catalog_revision || *entry_->catalog.catalog_revision != catalog_revision) return std::nullopt;
  return entry_->catalog;
}

void ApplicationUninstallCatalogCache::store_uninstall_catalog_cache(const ApplicationUninstallCatalog& catalog) {
  std::unique_lock lock(mutex_);
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_cache_write_failed",
                    {{"error", kCatalogLockError}});
    return;
  }
  entry_ = Entry{catalog, true};
}

void ApplicationUninstallCatalogCache::update_uninstall_catalog_cache_after_close(
    const ApplicationUninstallCatalog& catalog) {
  std::unique_lock lock(mutex_);
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_close_update_failed");
    return;
  }
  if (entry_ && entry_->catalog.catalog_revision == catalog.catalog_revision) entry_->catalog = catalog;
}

void ApplicationUninstallCatalogCache::clear_uninstall_catalog_cache() {
  std::unique_lock lock(mutex_);
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_cache_clear_failed");
    return;
  }
  entry_.reset();
}

void ApplicationUninstallCatalogCache::remove_uninstall_catalog_cache_record(std::string_view application_id) {
  std::unique_lock lock(mutex_);
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_record_removal_failed");
    return;
  }
  if (!entry_) return;
  const auto removed = remove_uninstall_catalog_candidates(entry_->catalog, application_id);
  entry_->execution_cache_valid = false;
  base::log::info(kCatalogCacheTarget, "application_uninstall_catalog_record_removed",
                  {{"removed_count", removed},
                   {"remaining_count", entry_->catalog.candidates.size()},
                   {"execution_cache_invalidated", true}});
}

}  // namespace quillmere::core::applications::uninstall
