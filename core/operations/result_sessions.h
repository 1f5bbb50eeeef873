#pragma once

// Results kept in memory under an id, so that later commands (open, narrow,
// delete) act on what the page was actually shown and never on a path the
// page sends back. A store keeps the newest results up to its capacity; an
// older id has expired. Entries of a result are named by their key or their
// shown text through a ListedEntryIndex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/sync/poisonable_mutex.h"
#include "core/shared/paths/entry_key.h"

namespace quillmere::core::operations {

enum class SessionMiss : std::uint8_t {
  expired,
  // A request failed while holding the store: what it holds can no longer be trusted.
  unavailable,
};

template <class Result>
class ResultSessionStore {
 public:
  using IdMember = std::uint64_t Result::*;

  ResultSessionStore(std::size_t capacity, IdMember id) : capacity_(capacity), id_(id) {}
  ResultSessionStore(const ResultSessionStore&) = delete;
  ResultSessionStore& operator=(const ResultSessionStore&) = delete;

  // Gives the result the next id and keeps a copy as the newest; kept results
  // that `replaced` names go first, and beyond the capacity the oldest go.
  // The id is taken before locking, so an id never comes back even when
  // keeping fails.
  [[nodiscard]] std::expected<Result, SessionMiss> keep(Result result,
                                                        const std::function<bool(const Result&)>& replaced = {}) {
    result.*id_ = next_id_.fetch_add(1);
    Result kept = result;
    if (auto stored = keep_under_own_id(std::move(kept), replaced); !stored) {
      return std::unexpected(stored.error());
    }
    return result;
  }

  // Keeps the result under the id it already carries, for a result whose id
  // its maker took elsewhere (a scan names its result after its operation).
  // The results it replaces are released outside the lock, or handed to
  // `released` when given, for a caller that frees them in its own time.
  [[nodiscard]] std::expected<void, SessionMiss> keep_under_own_id(
      Result result, const std::function<bool(const Result&)>& replaced = {},
      std::deque<Result>* released = nullptr) {
    std::deque<Result> dropped;  // released outside the lock
    {
      base::sync::PoisonableMutex::Lock lock(mutex_);
      if (!lock.usable()) return std::unexpected(SessionMiss::unavailable);
      if (replaced) move_out_if(replaced, dropped);
      results_.push_front(std::move(result));
      while (results_.size() > capacity_) {
        dropped.push_back(std::move(results_.back()));
        results_.pop_back();
      }
    }
    if (released != nullptr) {
      for (auto& r : dropped) released->push_back(std::move(r));
    }
    return {};
  }

  // Runs `use` on the kept result under the store's lock and gives its answer.
  template <class Use>
  [[nodiscard]] auto with(std::uint64_t id, Use&& use) -> std::expected<std::invoke_result_t<Use, Result&>, SessionMiss>
  requires(!std::is_void_v<std::invoke_result_t<Use, Result&>>) {
    base::sync::PoisonableMutex::Lock lock(mutex_);
    if (!lock.usable()) return std::unexpected(SessionMiss::unavailable);
    Result* found = find(id);
    if (found == nullptr) return std::unexpected(SessionMiss::expired);
    return std::forward<Use>(use)(*found);
  }

  // A copy of the kept result.
  [[nodiscard]] std::expected<Result, SessionMiss> copy(std::uint64_t id) {
    return with(id, [](Result& r) { return r; });
  }

  // Drops every kept result the predicate names.
  [[nodiscard]] std::expected<void, SessionMiss> drop_if(const std::function<bool(const Result&)>& dropping) {
    std::deque<Result> dropped;
    base::sync::PoisonableMutex::Lock lock(mutex_);
    if (!lock.usable()) return std::unexpected(SessionMiss::unavailable);
    move_out_if(dropping, dropped);
    return {};
  }

  [[nodiscard]] base::sync::PoisonableMutex& mutex_for_tests() { return mutex_; }

 private:
  Result* find(std::uint64_t id) {
    for (auto& r : results_) {
      if (r.*id_ == id) return &r;
    }
    return nullptr;
  }
  void move_out_if(const std::function<bool(const Result&)>& which, std::deque<Result>& out) {
    for (auto it = results_.begin(); it != results_.end();) {
      if (which(*it)) {
        out.push_back(std::move(*it));
        it = results_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t capacity_;
  IdMember id_;
  std::atomic<std::uint64_t> next_id_{1};
  base::sync::PoisonableMutex mutex_;
  std::deque<Result> results_;  // newest first
};

// The entries of one result by key and by shown text, built once per request
// so that a selection of thousands stays linear. Two names that differ only in
// bytes that are not UTF-8 are shown alike: such a text alone names no single
// entry, and only the entry's key, written from its own bytes, can.
class ListedEntryIndex {
 public:
  // Entries are numbered in the order they are added.
  void add(std::string_view native_path, std::string shown_text);

  // The number of the one entry the selection names. A key sent with a text
  // must be that entry's key, not another's.
  [[nodiscard]] std::expected<std::size_t, shared::paths::EntrySelectionFailure> select(
      const shared::paths::EntrySelection& selection) const;

 private:
  using Index = std::unordered_map<std::string, std::optional<std::size_t>>;
  static void note(Index& index, std::string name, std::size_t position);

  std::vector<std::string> shown_;
  Index by_key_;
  Index by_shown_;
};

}  // namespace quillmere::core::operations
