#pragma once

// The last catalog an area scanned, kept so that a later request acts on
// exactly what the user was shown: the request names the catalog's id, and
// a catalog scanned since, one held past its time or one made from another
// revision of what it describes is refused with its own reason. Readers get
// copies; the held catalog stays for the next request.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/operations/refusals.h"

namespace quillmere::core::operations {

// Each area gives each reason its own text in a RefusalTable.
using CatalogRefusal = SlotRefusal;

template <class Catalog>
class CatalogSlot {
 public:
  // Holds `catalog` under `id`, replacing the one held. Without an expiry it
  // is held until replaced; without a revision it answers any revision.
  void put(std::string id, Catalog catalog, std::optional<std::uint64_t> expires_at_ms = std::nullopt,
           std::optional<std::string> revision = std::nullopt) {
    const std::scoped_lock lock(mutex_);
    held_ = Held{std::move(id), expires_at_ms, std::move(revision), std::move(catalog)};
  }

  // A copy of the held catalog, whatever its id.
  [[nodiscard]] std::optional<Catalog> latest() const {
    const std::scoped_lock lock(mutex_);
    if (!held_) return std::nullopt;
    return held_->catalog;
  }

  // A copy of the catalog held under `id`, read at `now_ms` for `revision`
  // (none: any revision).
  [[nodiscard]] std::expected<Catalog, CatalogRefusal> read(
      std::string_view id, std::uint64_t now_ms = 0, const std::optional<std::string>& revision = std::nullopt) const {
    const std::scoped_lock lock(mutex_);
    if (!held_) return std::unexpected(CatalogRefusal::unknown);
    if (held_->id != id) return std::unexpected(CatalogRefusal::replaced);
    if (held_->expires_at_ms && now_ms > *held_->expires_at_ms) return std::unexpected(CatalogRefusal::expired);
    if (revision && held_->revision && held_->revision != revision) return std::unexpected(CatalogRefusal::stale);
    return held_->catalog;
  }

  // Brings the held catalog in step with a change the area made to what it
  // describes: `change(id, catalog)` runs under the slot's lock. False when
  // nothing is held.
  template <class Change>
  bool change(Change&& change) {
    const std::scoped_lock lock(mutex_);
    if (!held_) return false;
    std::forward<Change>(change)(std::as_const(held_->id), held_->catalog);
    return true;
  }

  void clear() {
    const std::scoped_lock lock(mutex_);
    held_.reset();
  }

 private:
  struct Held {
    std::string id;
    std::optional<std::uint64_t> expires_at_ms;
    std::optional<std::string> revision;
    Catalog catalog;
  };
  mutable std::mutex mutex_;
  std::optional<Held> held_;
};

}  // namespace quillmere::core::operations
