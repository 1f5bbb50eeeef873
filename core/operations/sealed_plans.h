#pragma once

// Plans: what the user reviewed, sealed so that what runs is exactly that.
// An area writes its plan's fields into a PlanSeal in a fixed order; the
// digest is BLAKE3 over a versioned domain label and those fields, and the id
// is a prefix and the first 16 digits of the digest. A pending-plan slot hands
// the one plan an area prepared out once, and only for the revision it was
// made from.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/operations/refusals.h"

namespace quillmere::core::operations {

struct PlanDigest {
  std::string id;
  // 64 lower-case hexadecimal digits.
  std::string digest;
  bool operator==(const PlanDigest&) const = default;
};

// Collects the fields of a plan unambiguously: each field is written with its
// length, so that ("ab", "c") and ("a", "bc") seal differently.
class PlanSeal {
 public:
  explicit PlanSeal(std::string_view domain_label);
  PlanSeal& text(std::string_view value);
  PlanSeal& number(std::uint64_t value);
  PlanSeal& flag(bool value);
  PlanSeal& optional_text(const std::optional<std::string>& value);

  [[nodiscard]] PlanDigest finish(std::string_view id_prefix) const;

 private:
  std::string bytes_;
};

// Each area gives each refusal its own text; an expired or stale plan is gone once refused.
using PendingPlanRefusal = SlotRefusal;

// The one plan an area keeps between preparing it and carrying it out: a new
// plan replaces the held one, and the held plan is taken once, before it
// expires, for the revision it was made from.
template <class Plan>
class PendingPlanSlot {
 public:
  void put(std::string id, std::uint64_t expires_at_ms, Plan plan, std::optional<std::string> revision = {}) {
    const std::scoped_lock lock(mutex_);
    held_ = Held{std::move(id), expires_at_ms, std::move(revision), std::move(plan)};
  }

  // A copy of the plan held under `id`, left in place.
  [[nodiscard]] std::optional<Plan> peek(std::string_view id) const {
    auto held = look(id);
    if (!held) return std::nullopt;
    return std::move(*held);
  }

  // A copy of the plan held under `id`, left in place; why not, when it is not held.
  [[nodiscard]] std::expected<Plan, PendingPlanRefusal> look(std::string_view id) const {
    const std::scoped_lock lock(mutex_);
    if (!held_) return std::unexpected(PendingPlanRefusal::unknown);
    if (held_->id != id) return std::unexpected(PendingPlanRefusal::replaced);
    return held_->plan;
  }

  // Takes the plan under `id`. A plan asked for under another id stays (the
  // request names no plan of ours); an expired or stale one is gone.
  [[nodiscard]] std::expected<Plan, PendingPlanRefusal> take(std::string_view id, std::uint64_t now_ms,
                                                             const std::optional<std::string>& revision = {}) {
    const std::scoped_lock lock(mutex_);
    if (!held_) return std::unexpected(PendingPlanRefusal::unknown);
    if (held_->id != id) return std::unexpected(PendingPlanRefusal::replaced);
    Held taken = std::move(*held_);
    held_.reset();
    if (now_ms > taken.expires_at_ms) return std::unexpected(PendingPlanRefusal::expired);
    if (taken.revision != revision) return std::unexpected(PendingPlanRefusal::stale);
    return std::move(taken.plan);
  }

  void clear() {
    const std::scoped_lock lock(mutex_);
    held_.reset();
  }

 private:
  struct Held {
    std::string id;
    std::uint64_t expires_at_ms = 0;
    std::optional<std::string> revision;
    Plan plan;
  };
  mutable std::mutex mutex_;
  std::optional<Held> held_;
};

}  // namespace quillmere::core::operations
