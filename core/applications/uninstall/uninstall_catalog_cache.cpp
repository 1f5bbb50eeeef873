#include "core/applications/uninstall/uninstall_catalog_cache.h"

#include <algorithm>
#include <utility>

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
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_cache_read_failed",
                    {{"error", kCatalogLockError}});
    return std::nullopt;
  }
  // A catalog without a revision is held under none and answers no revision, the empty one included.
  auto entry = slot_.read(catalog_revision);
  if (!entry || !entry->catalog.catalog_revision) return std::nullopt;
  if (require_execution_cache && !entry->execution_cache_valid) return std::nullopt;
  return std::move(entry->catalog);
}

void ApplicationUninstallCatalogCache::store_uninstall_catalog_cache(const ApplicationUninstallCatalog& catalog) {
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_cache_write_failed",
                    {{"error", kCatalogLockError}});
    return;
  }
  slot_.put(catalog.catalog_revision.value_or(""), Entry{catalog, true});
}

void ApplicationUninstallCatalogCache::update_uninstall_catalog_cache_after_close(
    const ApplicationUninstallCatalog& catalog) {
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_close_update_failed");
    return;
  }
  (void)slot_.change([&](const std::string&, Entry& entry) {
    if (entry.catalog.catalog_revision == catalog.catalog_revision) entry.catalog = catalog;
  });
}

void ApplicationUninstallCatalogCache::clear_uninstall_catalog_cache() {
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_cache_clear_failed");
    return;
  }
  slot_.clear();
}

void ApplicationUninstallCatalogCache::remove_uninstalled_applications(std::string_view catalog_revision,
                                                                       const std::vector<std::string>& application_ids) {
  if (application_ids.empty()) return;
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_uninstalled_removal_failed");
    return;
  }
  (void)slot_.change([&](const std::string&, Entry& entry) {
    if (entry.catalog.catalog_revision != catalog_revision) return;
    std::size_t removed = 0;
    for (const auto& id : application_ids) removed += remove_uninstall_catalog_candidates(entry.catalog, id);
    base::log::info(kCatalogCacheTarget, "application_uninstall_catalog_uninstalled_removed",
                    {{"removed_count", removed}, {"remaining_count", entry.catalog.candidates.size()}});
  });
}

void ApplicationUninstallCatalogCache::remove_uninstall_catalog_cache_record(std::string_view application_id) {
  if (broken_) {
    base::log::warn(kCatalogCacheTarget, "application_uninstall_catalog_record_removal_failed");
    return;
  }
  (void)slot_.change([&](const std::string&, Entry& entry) {
    const auto removed = remove_uninstall_catalog_candidates(entry.catalog, application_id);
    entry.execution_cache_valid = false;
    base::log::info(kCatalogCacheTarget, "application_uninstall_catalog_record_removed",
                    {{"removed_count", removed},
                     {"remaining_count", entry.catalog.candidates.size()},
                     {"execution_cache_invalidated", true}});
  });
}

}  // namespace quillmere::core::applications::uninstall
