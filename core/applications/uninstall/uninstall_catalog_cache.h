#pragma once

// The last uninstall catalog a scan produced, kept so that commands acting on
// a catalog the user has reviewed reuse it instead of scanning again. A
// catalog is handed out only for the exact revision the caller names; once a
// record was removed from it, it may still be shown but no longer prepares an
// uninstall batch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/applications/uninstall/uninstall_records.h"
#include "core/operations/catalog_slot.h"

namespace quillmere::core::applications::uninstall {

// Removes every candidate with exactly that id (the others keep their order),
// recounts the ready and blocked counts, and answers how many went.
std::size_t remove_uninstall_catalog_candidates(ApplicationUninstallCatalog& catalog, std::string_view application_id);

class ApplicationUninstallCatalogCache {
 public:
  [[nodiscard]] std::optional<ApplicationUninstallCatalog> read_uninstall_catalog_cache(
      std::string_view catalog_revision, bool require_execution_cache) const;
  void store_uninstall_catalog_cache(const ApplicationUninstallCatalog& catalog);
  void update_uninstall_catalog_cache_after_close(const ApplicationUninstallCatalog& catalog);
  void clear_uninstall_catalog_cache();
  void remove_uninstall_catalog_cache_record(std::string_view application_id);
  // Takes the applications a run uninstalled out of the catalog of `catalog_revision`, so that a
  // later answer from it (a close) no longer lists them. The rest of the catalog is as the run
  // found it, so it still prepares a batch.
  void remove_uninstalled_applications(std::string_view catalog_revision, const std::vector<std::string>& application_ids);

  // For tests: behave as after a holder ended abnormally.
  void mark_broken() { broken_ = true; }

 private:
  struct Entry {
    ApplicationUninstallCatalog catalog;
    bool execution_cache_valid = true;
  };
  // Held under its revision (empty when it has none, and then never handed out).
  operations::CatalogSlot<Entry> slot_;
  std::atomic<bool> broken_ = false;
};

}  // namespace quillmere::core::applications::uninstall
