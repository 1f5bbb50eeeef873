#pragma once

// One runner for every change the program makes. An area hands it the items
// it chose (already checked against its result session or plan) and its
// steps; the runner owns the rest of the chain, the same for every area:
//
//   1. take the operation (busy and queueing as the coordinator decides), or
//      run as a part of one the caller holds (`RunOptions::part_of`);
//   2. preflight: every refusal is decided before the first item is applied,
//      for the whole operation or for single items;
//   3. per item, until cancelled: the area's apply step re-checks the item
//      against what it was chosen for, then applies it; a failed item fails
//      alone and the run goes on. Before the first item is applied, the run is
//      noted in the coordinator's note book, and the note follows each item
//      (see operation_notes.h): a process killed mid-run still leaves the
//      run's record for the next start;
//   4. throttled progress after each item, and once at the end;
//   5. the area brings its sessions and caches in step (settle);
//   6. the history record is written (or none, when the area's `history`
//      answers that the run keeps no record), then the batch log line, which
//      knows whether the record was saved: both before a settle failure or a
//      cancellation is reported, so no change goes unrecorded;
//   7. the settle failure is reported (as may-have-changed when anything was
//      applied), or the cancellation (unless the area tells cancelled items in
//      its outcome), or the area's verdict on the whole run; else the
//      operation is marked completed.
//
// An area supplies only its steps and its history details; the coordinator,
// the history, the clock and the note book come from the program's
// `AreaServices`, which the runner wires itself.
//
// Pure steps. The steps the runner calls ahead of time, to note the run before
// each item as it would stand if the process stopped there (`history`,
// `cancelled`, `not_reached`, `interrupted`, `in_flight_check`,
// `noted_files`), only describe: they change nothing and log nothing, since
// the item they describe may yet end quite otherwise. What a step has to say
// of an item that really ended belongs in `apply`, `item_finished`, `settle`
// or the batch line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "core/history/operation_record.h"
#include "core/operations/area_services.h"
#include "core/operations/operation_notes.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::operations {

namespace detail {
// One address per enumeration: tells an area's reasons apart from another's.
template <class Reason>
inline constexpr char kReasonType = 0;
}  // namespace detail

// Why one item was not applied.
struct ItemFailure {
  std::string text;
  std::optional<shared::error::CoreErrorReason> reason;
  // Part of the item may be gone although it failed.
  bool may_have_changed = false;
  // The area's own reason, a value of its enumeration: what code branches on
  // (`area_reason`), never the text.
  const void* area_reason_type = nullptr;
  std::uint32_t area_reason_value = 0;

  template <class Reason>
  [[nodiscard]] static ItemFailure because(Reason why, std::string text, bool may_have_changed = false) {
    ItemFailure failure{std::move(text), std::nullopt, may_have_changed};
    failure.area_reason_type = &detail::kReasonType<Reason>;
    failure.area_reason_value = static_cast<std::uint32_t>(why);
    return failure;
  }
  // The reason, when the failure carries one of this enumeration.
  template <class Reason>
  [[nodiscard]] std::optional<Reason> area_reason() const {
    if (area_reason_type != &detail::kReasonType<Reason>) return std::nullopt;
    return static_cast<Reason>(area_reason_value);
  }
};

// What became of each item, in the order given. An item left unset was not
// attempted because the operation was cancelled first.
template <class Done>
struct OperationOutcome {
  std::vector<std::optional<std::expected<Done, ItemFailure>>> items;
  bool cancelled = false;
  // Known once the history step ran (so to the batch line and after the run): the record the run
  // ended with, none when the area keeps no record of it; and whether the history took it.
  std::optional<history::OperationRecord> record;
  bool history_saved = false;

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

// A run that is one part of an operation its caller holds across several runs (a session whose
// runs begin, and are stopped, one by one, possibly side by side): the runner takes no operation
// of its own for it, runs under the held operation's id, stops when `stop` asks, and leaves
// ending the held operation to its holder. `part` (not 0, unique within the held operation)
// tells the run's note apart from its siblings'.
struct PartOfOperation {
  std::uint64_t operation_id = 0;
  std::uint64_t part = 0;
  std::stop_token stop;
};

// What a caller tells of one run beyond the program's services.
struct RunOptions {
  // Set for a part of an operation the caller holds; the coordinator then only lends its note book.
  std::optional<PartOfOperation> part_of;
  std::function<void(const OperationProgress&)> progress;
  std::chrono::milliseconds progress_interval{100};
};

// A file of a batch that is gone, for the note of a batch of files; or an entry an item removed.
struct RemovedFile {
  std::string native_path;
  std::uint64_t released_bytes = 0;
  // Set when the item is about to remove the entry whole, in one step that tells nothing as it
  // goes: `released_bytes` and `files` are what it holds (`RunNote::removing`).
  bool begun = false;
  std::uint64_t files = 0;
};

// Tells the run's note of one entry an item removed; safe from any thread.
using NoteRemoval = std::function<void(const RemovedFile&)>;

// Tells the run's note of a process the item being applied started (a JSON object in the area's
// own form); safe from any thread.
using NoteProcess = std::function<void(std::string_view process)>;

// Per item, the refusal decided before anything was applied (empty: go).
using PreflightVerdicts = std::vector<std::optional<ItemFailure>>;

// Where a run's record goes: first in the history, or merged into the record of the deep cleanup
// whose part the run is (under the record's operation id).
enum class HistoryEntry : std::uint8_t { appended, merged_into_deep_cleanup };

struct BatchLine {
  base::log::Level level = base::log::Level::Info;
  std::string_view event;
  std::vector<base::log::Field> fields;
};

// The keys of the history warning for an area whose line names the record `history_operation_id`
// (an `OperationSteps::history_failed_fields`).
[[nodiscard]] inline std::vector<base::log::Field> history_operation_id_fields(const OperationFacts&,
                                                                               std::string_view record_id,
                                                                               std::string error) {
  return {{"history_operation_id", record_id}, {"error", std::move(error)}};
}

// What one call of an area's `apply` step holds.
enum class ApplyGrouping : std::uint8_t {
  // One call per item not refused, in order.
  each_item,
  // For a platform that changes many items in one call: one call with every item not refused, in
  // order (a stop honoured inside the call still reports what was applied as applied).
  all_at_once,
};

// What the runner hands the area's `apply` step: the items of the call, the run's stop, and what
// the call may tell the run's note as it goes. A step uses only what its items do.
template <class Item>
struct ApplyCall {
  // One item, or with `ApplyGrouping::all_at_once` every item not refused.
  std::span<const Item> items;
  std::stop_token stop;
  // For an item that removes many entries one by one (a cleanup rule): each entry as it goes, so
  // that the next start knows how far an item the process stopped in got (the area's judge reads
  // it, `StoppedItems`).
  NoteRemoval note_removal;
  // For an item that starts a program and waits on it (an uninstaller), which may outlive a killed
  // run: each process it starts, so that the next start can look whether it still runs
  // (`StoppedItems::processes`).
  NoteProcess note_process;

  // The item of a call that holds one (`ApplyGrouping::each_item`).
  [[nodiscard]] const Item& item() const { return items.front(); }
};

// One result per item of an apply call, in order; a call of one item answers with its result. An
// answer of the wrong length leaves every item of the call failed: any of them may have changed.
template <class Done>
struct ApplyResults {
  ApplyResults(std::expected<Done, ItemFailure> one) { items.push_back(std::move(one)); }     // NOLINT
  ApplyResults(std::vector<std::expected<Done, ItemFailure>> all) : items(std::move(all)) {}  // NOLINT

  std::vector<std::expected<Done, ItemFailure>> items;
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
  // Re-checks each item of the call against what it was chosen for, then applies it: one result
  // per item of the call, in order (see `ApplyCall`; `grouping` says what one call holds).
  std::function<ApplyResults<Done>(const ApplyCall<Item>&)> apply;
  ApplyGrouping grouping = ApplyGrouping::each_item;
  // Optional: sessions and caches brought in step with what was applied.
  std::function<std::expected<void, shared::error::CoreError>(const OperationFacts&, std::span<const Item>,
                                                              const OperationOutcome<Done>&)>
      settle;
  // Optional: the history record of the run, or none for a run that keeps no record (its note then
  // says that a run was stopped without a record to save). Called ahead of time, before each item
  // (a run noted by its record), and once at the end: pure.
  std::function<std::optional<history::OperationRecord>(const OperationFacts&, std::span<const Item>,
                                                        const OperationOutcome<Done>&)>
      history;
  HistoryEntry history_entry = HistoryEntry::appended;
  // Written at warning level when the history cannot be saved, with `operation_id` (the record's)
  // and `error`, or with the keys the area gives for its line: given the run, the record's id and
  // the bounded error text.
  std::string_view history_failed_event = "operation_history_save_failed";
  std::function<std::vector<base::log::Field>(const OperationFacts&, std::string_view record_id, std::string error)>
      history_failed_fields;
  // Optional: the batch line, the run's end line (the outcome knows the record and whether it was
  // saved).
  std::function<std::optional<BatchLine>(const OperationFacts&, std::span<const Item>, const OperationOutcome<Done>&)>
      batch_line;
  // Optional: the error the whole operation ends with although it ran, for an
  // area whose request stands or falls as one (a single entry).
  std::function<std::optional<shared::error::CoreError>(const OperationOutcome<Done>&)> verdict;
  // Optional, for an area whose result tells each item, the cancelled ones
  // included: every item left when the operation is cancelled takes this
  // result, and the run ends with the outcome (marked cancelled) instead of
  // the cancellation error. Also called ahead of time for the note (see
  // `not_reached`): pure.
  std::function<Done(const Item&)> cancelled;
  // Optional: an item never begun, as the run's note keeps it (the process
  // stopped before reaching it). Without it the note takes the `cancelled`
  // result, or leaves the item unset. Called ahead of time: pure.
  std::function<Done(const Item&)> not_reached;
  // Optional, for an area whose items never fail (each tells its own result):
  // the result of an item the process stopped in, as the run's note keeps it.
  // Without it such an item is a failure that may have changed something.
  // Called ahead of time: pure.
  std::function<Done(const Item&)> interrupted;
  // Optional: what the next start needs to check an item the process may stop
  // in against its source (one JSON object, in the area's own form). The note
  // keeps it with the record; the recovery hands it to the area's judge
  // (`NoteRecovery::judges`), which reads the source once and settles the item
  // as done, not reached or cut short. Called ahead of time: pure.
  std::function<std::string(const Item&)> in_flight_check;
  // Optional, for a batch of files: the note lists the files once and each
  // one as it is removed, instead of the whole record before every file.
  std::function<NotedFiles(const OperationFacts&, std::span<const Item>)> noted_files;
  std::function<std::optional<RemovedFile>(const Item&, const Done&)> removed_file;
  // Optional: each item as it begins and as it ends, unthrottled, for an area
  // that draws its own picture of the run (the services' progress only counts).
  std::function<void(const Item&)> item_started;
  std::function<void(const Item&, const std::expected<Done, ItemFailure>&)> item_finished;
};

namespace detail {

// Sends progress at most once per interval of the area's steady clock, and always the last report.
class ProgressThrottle {
 public:
  ProgressThrottle(const RunOptions& options, std::size_t total, const AreaServices& area);
  void finished_one();
  void finish();

 private:
  const RunOptions& options_;
  std::size_t total_;
  const AreaServices& area_;
  std::size_t finished_ = 0;
  std::optional<platform::host::MonotonicTime> last_sent_;
};

// Saves the record; a failure is logged, never reported: the change itself happened. True when
// the record was saved.
using HistoryFailedFields =
    std::function<std::vector<base::log::Field>(const OperationFacts&, std::string_view, std::string)>;
bool save_history(const AreaServices& area, bool merged_into_deep_cleanup, std::string_view log_target,
                  std::string_view failed_event, const HistoryFailedFields& failed_fields, const OperationFacts& facts,
                  history::OperationRecord record);
shared::error::CoreError settle_failure(shared::error::CoreError error, bool anything_changed);
// The failure of an item the process stopped in, as the note keeps it.
ItemFailure interrupted_item();
// The record as the note keeps it; a run that keeps no record is noted with an empty one.
std::string note_text(const std::optional<history::OperationRecord>& record);

// The run's note, begun before the first item is applied: the run's record as
// it would stand if the process stopped in the item about to be applied, or
// (a batch of files) the files, then each one removed.
template <class Item, class Done>
class RunNoting {
 public:
  RunNoting(const OperationSteps<Item, Done>& steps, const AreaServices& area, const RunOptions& options,
            const OperationFacts& facts, std::span<const Item> items, const PreflightVerdicts& verdicts)
      : steps_(steps), area_(area), options_(options), facts_(facts), items_(items), verdicts_(verdicts) {}

  // Before item `index` is applied; `cut` (for a batch applied in one call)
  // marks every item the call may change.
  void before_item(std::size_t index, OperationOutcome<Done>& outcome, const std::vector<bool>* cut = nullptr) {
    if (!steps_.history) return;
    if (!begun_) begin();
    if (!note_) return;
    if (steps_.noted_files) {
      note_->before_item(index, {}, {});
      return;
    }
    // The record if the process stopped now: the item (or the batch) cut short, the rest not reached.
    OperationFacts now = facts_;
    now.finished_at_ms = area_.time().unix_ms();
    std::vector<std::size_t> filled;
    std::string checks;
    for (std::size_t i = index; i < items_.size(); ++i) {
      if (i == index || (cut != nullptr && (*cut)[i])) {
        outcome.items[i] = interrupted(items_[i]);
        if (steps_.in_flight_check) {
          checks.push_back(checks.empty() ? '[' : ',');
          checks.append(steps_.in_flight_check(items_[i]));
        }
      } else if (outcome.items[i]) {
        continue;
      } else if (i < verdicts_.size() && verdicts_[i]) {
        // Refused before the run: nothing of it will change.
        outcome.items[i] = std::unexpected(*verdicts_[i]);
      } else if (steps_.not_reached) {
        outcome.items[i] = steps_.not_reached(items_[i]);
      } else if (steps_.cancelled) {
        outcome.items[i] = steps_.cancelled(items_[i]);
      } else {
        continue;
      }
      filled.push_back(i);
    }
    if (!checks.empty()) checks.push_back(']');
    const bool was_cancelled = std::exchange(outcome.cancelled, true);
    note_->before_item(index, note_text(steps_.history(now, items_, outcome)), checks);
    for (const std::size_t i : filled) outcome.items[i].reset();
    outcome.cancelled = was_cancelled;
  }


  // What the item being applied tells the note of each entry it removes, from any of its threads.
  [[nodiscard]] NoteRemoval removals() {
    return [this](const RemovedFile& removed) {
      if (!note_) return;
      const std::scoped_lock lock(removals_mutex_);
      if (removed.begun) {
        note_->removing(removed.native_path, removed.files, removed.released_bytes);
      } else {
        note_->removed(removed.native_path, removed.released_bytes);
      }
    };
  }

  // What the item being applied tells the note of each process it starts.
  [[nodiscard]] NoteProcess processes() {
    return [this](std::string_view process) {
      if (!note_) return;
      const std::scoped_lock lock(removals_mutex_);
      note_->started(process);
    };
  }

  void after_item(std::size_t index, const std::expected<Done, ItemFailure>& result) {
    if (!note_ || !steps_.removed_file || !result) return;
    if (auto removed = steps_.removed_file(items_[index], *result)) {
      note_->removed(removed->native_path, removed->released_bytes);
    }
  }

  void finished(const std::optional<history::OperationRecord>& record) {
    if (note_) note_->finished(note_text(record));
  }

  void close() {
    if (note_) note_->close();
  }

 private:
  void begin() {
    begun_ = true;
    const auto book = shared::operations::notes_of(&area_.coordinator());
    if (!book) return;
    shared::operations::NoteHeader header{facts_.operation_id, steps_.kind, facts_.started_at_ms, {}, 0};
    if (options_.part_of) header.part = options_.part_of->part;
    if (steps_.noted_files) header.files = noted_files_text(steps_.noted_files(facts_, items_));
    note_ = book->begin(header);
  }

  std::expected<Done, ItemFailure> interrupted(const Item& item) const {
    if (steps_.interrupted) return steps_.interrupted(item);
    return std::unexpected(interrupted_item());
  }

  const OperationSteps<Item, Done>& steps_;
  const AreaServices& area_;
  const RunOptions& options_;
  const OperationFacts& facts_;
  std::span<const Item> items_;
  const PreflightVerdicts& verdicts_;
  bool begun_ = false;
  std::unique_ptr<shared::operations::RunNote> note_;
  std::mutex removals_mutex_;
};

// The one way an item is applied: one call of the area's `apply` step with the items at
// `positions`, noted before the call as cut short (every item of it), each item's answer taken as
// its result and noted after it.
template <class Item, class Done>
void apply_call(const OperationSteps<Item, Done>& steps, std::span<const Item> call_items,
                std::span<const std::size_t> positions, const std::stop_token& stop, OperationOutcome<Done>& outcome,
                RunNoting<Item, Done>& noting) {
  std::vector<bool> cut;
  if (positions.size() > 1) {
    cut.assign(outcome.items.size(), false);
    for (const std::size_t i : positions) cut[i] = true;
  }
  noting.before_item(positions.front(), outcome, cut.empty() ? nullptr : &cut);
  auto results = steps.apply(ApplyCall<Item>{call_items, stop, noting.removals(), noting.processes()}).items;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    if (results.size() == positions.size()) {
      outcome.items[positions[k]] = std::move(results[k]);
    } else {
      // Built in place: GCC 12 at -O3, given the precompiled header, warns (-Warray-bounds) on the
      // move of a temporary `std::unexpected` holding this long text, on a path where the string
      // would sit in its short buffer, which a 50-character text never does.
      outcome.items[positions[k]].emplace(std::unexpect, "the batch answered a different number of results",
                                          std::nullopt, true);
    }
    noting.after_item(positions[k], *outcome.items[positions[k]]);
  }
}

// `ApplyGrouping::all_at_once`: every item not refused in one call, ahead of the run's loop; a
// refused item takes its refusal.
template <class Item, class Done>
void apply_all_at_once(const OperationSteps<Item, Done>& steps, std::span<const Item> items,
                       PreflightVerdicts& verdicts, const std::stop_token& stop, OperationOutcome<Done>& outcome,
                       RunNoting<Item, Done>& noting) {
  if (stop.stop_requested()) return;
  std::vector<Item> chosen;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (verdicts[i]) {
      outcome.items[i] = std::unexpected(std::move(*verdicts[i]));
      continue;
    }
    chosen.push_back(items[i]);
    positions.push_back(i);
  }
  if (chosen.empty()) return;
  apply_call(steps, std::span<const Item>(chosen), std::span<const std::size_t>(positions), stop, outcome, noting);
}

}  // namespace detail

template <class Item, class Done>
[[nodiscard]] std::expected<OperationOutcome<Done>, shared::error::CoreError> run_operation(
    const OperationSteps<Item, Done>& steps, std::span<const Item> items, const AreaServices& area,
    const RunOptions& options = {}) {
  std::optional<shared::operations::OperationGuard> guard;
  OperationFacts facts;
  std::stop_token stop;
  if (options.part_of) {
    facts.operation_id = options.part_of->operation_id;
    stop = options.part_of->stop;
  } else {
    auto taken = shared::operations::begin_operation_on(&area.coordinator(), steps.kind);
    if (!taken) return std::unexpected(std::move(taken.error()));
    guard.emplace(std::move(*taken));
    facts.operation_id = guard->operation_id();
    stop = guard->cancellation_token();
  }
  const auto started = area.time().now();
  facts.started_at_ms = area.time().unix_ms();

  PreflightVerdicts verdicts(items.size());
  if (steps.preflight) {
    auto decided = steps.preflight(facts, items, stop);
    if (!decided) return std::unexpected(std::move(decided.error()));
    if (decided->size() == items.size()) verdicts = std::move(*decided);
  }

  OperationOutcome<Done> outcome;
  outcome.items.resize(items.size());
  detail::RunNoting<Item, Done> noting(steps, area, options, facts, items, verdicts);
  detail::ProgressThrottle progress(options, items.size(), area);
  const bool all_at_once = steps.grouping == ApplyGrouping::all_at_once;
  if (all_at_once) detail::apply_all_at_once(steps, items, verdicts, stop, outcome, noting);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An item the one call answered for keeps its answer, a stop during the call notwithstanding.
    const bool answered = all_at_once && outcome.items[i];
    if (!answered && stop.stop_requested()) {
      outcome.cancelled = true;
      if (!steps.cancelled) break;
    }
    if (steps.item_started) steps.item_started(items[i]);
    if (answered) {
      // Applied (or refused) above.
    } else if (outcome.cancelled) {
      outcome.items[i] = steps.cancelled(items[i]);
    } else if (verdicts[i]) {
      outcome.items[i] = std::unexpected(std::move(*verdicts[i]));
    } else {
      detail::apply_call(steps, items.subspan(i, 1), std::span<const std::size_t>(&i, 1), stop, outcome, noting);
    }
    if (steps.item_finished) steps.item_finished(items[i], *outcome.items[i]);
    progress.finished_one();
  }
  progress.finish();

  std::expected<void, shared::error::CoreError> settled;
  if (steps.settle) settled = steps.settle(facts, items, outcome);

  facts.finished_at_ms = area.time().unix_ms();
  facts.elapsed_ms = area.time().elapsed_ms(started);
  if (steps.history) {
    outcome.record = steps.history(facts, items, outcome);
    noting.finished(outcome.record);
    // A record that could not be saved keeps its note for the next start; a run that keeps no
    // record has nothing to save.
    if (outcome.record) {
      outcome.history_saved =
          detail::save_history(area, steps.history_entry == HistoryEntry::merged_into_deep_cleanup, steps.log_target,
                               steps.history_failed_event, steps.history_failed_fields, facts, *outcome.record);
    }
    if (!outcome.record || outcome.history_saved) noting.close();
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
  if (guard) guard->mark_completed();
  return outcome;
}

}  // namespace quillmere::core::operations
