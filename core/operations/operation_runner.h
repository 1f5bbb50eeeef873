#pragma once

// One runner for every change the program makes. An area hands it the items
// it chose (already checked against its result session or plan) and its
// steps; the runner owns the rest of the chain, the same for every area:
//
//   1. take the operation (busy and queueing as the coordinator decides);
//   2. preflight: every refusal is decided before the first item is applied,
//      for the whole operation or for single items;
//   3. per item, until cancelled: the area's apply step re-checks the item
//      against what it was chosen for, then applies it; a failed item fails
//      alone and the run goes on;
//   4. throttled progress after each item, and once at the end;
//   5. the area brings its sessions and caches in step (settle);
//   6. the history record is written, then the batch log line: both before a
//      settle failure or a cancellation is reported, so no change goes
//      unrecorded;
//   7. the settle failure is reported (as may-have-changed when anything was
//      applied), or the cancellation (unless the area tells cancelled items in
//      its outcome), or the area's verdict on the whole run; else the
//      operation is marked completed.
//
// An area supplies only its steps and its history details.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "core/history/operation_record.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"

namespace quillmere::core::operations {

// Why one item was not applied.
struct ItemFailure {
  std::string text;
  std::optional<shared::error::CoreErrorReason> reason;
  // Part of the item may be gone although it failed.
  bool may_have_changed = false;
};

// What became of each item, in the order given. An item left unset was not
// attempted because the operation was cancelled first.
template <class Done>
struct OperationOutcome {
  std::vector<std::optional<std::expected<Done, ItemFailure>>> items;
  bool cancelled = false;

  [[nodiscard]] std::size_t applied_count() const {
    std::size_t n = 0;
    for (const auto& item : items) n += item && item->has_value() ? 1 : 0;
    return n;
  }
  [[nodiscard]] std::size_t failed_count() const {
    std::size_t n = 0;
    for (const auto& item : items) n += item && !item->has_value() ? 1 : 0;
    return n;
  }
  [[nodiscard]] bool anything_changed() const {
    for (const auto& item : items) {
      if (item && (item->has_value() || item->error().may_have_changed)) return true;
    }
    return false;
  }
};

// What the runner knows of the run, for the history record and the batch line.
struct OperationFacts {
  std::uint64_t operation_id = 0;
  std::uint64_t started_at_ms = 0;
  // Set once every item ran, before the history is written.
  std::uint64_t finished_at_ms = 0;
  std::uint64_t elapsed_ms = 0;
};

struct OperationProgress {
  std::size_t finished = 0;
  std::size_t total = 0;
};

// What the runner works with: the coordinator is the caller's (without one every run is refused),
// and so is the history (without one the record is not kept, which is logged); an empty clock is
// the wall clock.
struct OperationServices {
  shared::operations::OperationCoordinator* coordinator = nullptr;
  std::function<std::expected<void, shared::error::CoreError>(history::OperationRecord)> save_history;
  // Unix milliseconds.
  std::function<std::uint64_t()> now_ms;
  std::function<void(const OperationProgress&)> progress;
  std::chrono::milliseconds progress_interval{100};
};

// Per item, the refusal decided before anything was applied (empty: go).
using PreflightVerdicts = std::vector<std::optional<ItemFailure>>;

struct BatchLine {
  base::log::Level level = base::log::Level::Info;
  std::string_view event;
  std::vector<base::log::Field> fields;
};

template <class Item, class Done>
struct OperationSteps {
  shared::operations::OperationKind kind = shared::operations::OperationKind::permanent_delete;
  std::string_view log_target;

  // Optional. An error refuses the whole operation with nothing changed; else
  // one verdict per item. It knows the run, so that an area can note the
  // batch before its first item is applied.
  std::function<std::expected<PreflightVerdicts, shared::error::CoreError>(const OperationFacts&, std::span<const Item>,
                                                                           const std::stop_token&)>
      preflight;
  // Re-checks the item against what it was chosen for, then applies it.
  std::function<std::expected<Done, ItemFailure>(const Item&, const std::stop_token&)> apply;
  // Optional: sessions and caches brought in step with what was applied.
  std::function<std::expected<void, shared::error::CoreError>(const OperationFacts&, std::span<const Item>,
                                                              const OperationOutcome<Done>&)>
      settle;
  // Optional: the history record of the run.
  std::function<history::OperationRecord(const OperationFacts&, std::span<const Item>, const OperationOutcome<Done>&)>
      history;
  // Written at warning level when the history cannot be saved.
  std::string_view history_failed_event = "operation_history_save_failed";
  // Optional: the batch line.
  std::function<std::optional<BatchLine>(const OperationFacts&, std::span<const Item>, const OperationOutcome<Done>&)>
      batch_line;
  // Optional: the error the whole operation ends with although it ran, for an
  // area whose request stands or falls as one (a single entry).
  std::function<std::optional<shared::error::CoreError>(const OperationOutcome<Done>&)> verdict;
  // Optional, for an area whose result tells each item, the cancelled ones
  // included: every item left when the operation is cancelled takes this
  // result, and the run ends with the outcome (marked cancelled) instead of
  // the cancellation error.
  std::function<Done(const Item&)> cancelled;
  // Optional: each item as it begins and as it ends, unthrottled, for an area
  // that draws its own picture of the run (the services' progress only counts).
  std::function<void(const Item&)> item_started;
  std::function<void(const Item&, const std::expected<Done, ItemFailure>&)> item_finished;
};

namespace detail {

// Sends progress at most once per interval, and always the last report.
class ProgressThrottle {
 public:
  ProgressThrottle(const OperationServices& services, std::size_t total);
  void finished_one();
  void finish();

 private:
  const OperationServices& services_;
  std::size_t total_;
  std::size_t finished_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

std::uint64_t now_ms(const OperationServices& services);
// Saves the record; a failure is logged, never reported: the change itself happened.
void save_history(const OperationServices& services, std::string_view log_target, std::string_view failed_event,
                  history::OperationRecord record);
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started);
shared::error::CoreError settle_failure(shared::error::CoreError error, bool anything_changed);

}  // namespace detail

template <class Item, class Done>
[[nodiscard]] std::expected<OperationOutcome<Done>, shared::error::CoreError> run_operation(
    const OperationSteps<Item, Done>& steps, std::span<const Item> items, const OperationServices& services = {}) {
  auto guard = shared::operations::begin_operation_on(services.coordinator, steps.kind);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto started = std::chrono::steady_clock::now();
  OperationFacts facts;
  facts.operation_id = guard->operation_id();
  facts.started_at_ms = detail::now_ms(services);

  const std::stop_token stop = guard->cancellation_token();
  PreflightVerdicts verdicts(items.size());
  if (steps.preflight) {
    auto decided = steps.preflight(facts, items, stop);
    if (!decided) return std::unexpected(std::move(decided.error()));
    if (decided->size() == items.size()) verdicts = std::move(*decided);
  }

  OperationOutcome<Done> outcome;
  outcome.items.resize(items.size());
  detail::ProgressThrottle progress(services, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (stop.stop_requested()) {
      outcome.cancelled = true;
      if (!steps.cancelled) break;
    }
    if (steps.item_started) steps.item_started(items[i]);
    if (outcome.cancelled) {
      outcome.items[i] = steps.cancelled(items[i]);
    } else if (verdicts[i]) {
      outcome.items[i] = std::unexpected(std::move(*verdicts[i]));
    } else {
      outcome.items[i] = steps.apply(items[i], stop);
    }
    if (steps.item_finished) steps.item_finished(items[i], *outcome.items[i]);
    progress.finished_one();
  }
  progress.finish();

  std::expected<void, shared::error::CoreError> settled;
  if (steps.settle) settled = steps.settle(facts, items, outcome);

  facts.finished_at_ms = detail::now_ms(services);
  facts.elapsed_ms = detail::elapsed_ms_since(started);
  if (steps.history) {
    detail::save_history(services, steps.log_target, steps.history_failed_event, steps.history(facts, items, outcome));
  }
  if (steps.batch_line) {
    if (const auto line = steps.batch_line(facts, items, outcome)) {
      base::log::event(line->level, steps.log_target, line->event, line->fields);
    }
  }

  if (!settled) return std::unexpected(detail::settle_failure(std::move(settled.error()), outcome.anything_changed()));
  if (outcome.cancelled && !steps.cancelled) {
    auto cancelled = shared::error::operation_cancelled_core_error();
    if (outcome.anything_changed()) cancelled.mutation_state = shared::error::MutationState::MayHaveChanged;
    return std::unexpected(std::move(cancelled));
  }
  if (steps.verdict) {
    if (auto failed = steps.verdict(outcome)) return std::unexpected(std::move(*failed));
  }
  guard->mark_completed();
  return outcome;
}

}  // namespace quillmere::core::operations
