#include "core/privacy/privacy_service.h"

#include <array>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/enum_names.h"
#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/text/hex.h"
#include "base/text/utf8_text.h"
#include "core/history/category_record_builders.h"
#include "core/history/records.h"
#include "core/operations/operation_runner.h"
#include "core/operations/sealed_plans.h"
#include "core/privacy/privacy_refusals.h"
#include "core/privacy/privacy_service_steps.h"
#include "core/privacy/privacy_traces.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/entry_metadata.h"
#include "platform/host/file_system.h"
#include "platform/host/process.h"

namespace quillmere::core::privacy {

namespace {

namespace fs = std::filesystem;
using base::numeric::saturating_add;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::error::MutationState;
using Cap = PrivacyCapabilityState;
using Kind = PrivacyDataKind;

}  // namespace

using namespace service_steps;

// --- execution -------------------------------------------------------------------------------

namespace {

CoreError may_have_changed(CoreError error) {
  error.mutation_state = MutationState::MayHaveChanged;
  return error;
}

// The platform clear of a source kept outside files. A cleared clipboard history is scanned
// again: what the rescan still finds was not cleared, whatever the platform confirmed.
std::expected<std::uint64_t, PrivacySourceFailure> clear_native_system_source(const PrivacySourcePlatform& platform,
                                                                              const PrivacySourceRecord& record,
                                                                              SystemPrivacySourceKind kind) {
  auto cleared = platform.clear_system_privacy_traces(kind);
  if (!cleared)
    return std::unexpected(PrivacySourceFailure{shared::error::core_error_from_platform_error(cleared.error()), 0});
  if (!*cleared) {
    return std::unexpected(
        PrivacySourceFailure{may_have_changed(service_failure("privacy native action verification failed")), 0});
  }
  if (kind != SystemPrivacySourceKind::ClipboardHistory) return record.item.item_count;
  auto rescan = platform.scan_privacy_traces([] { return false; });
  if (!rescan) {
    return std::unexpected(
        PrivacySourceFailure{may_have_changed(shared::error::core_error_from_platform_error(rescan.error())), 0});
  }
  const auto found = std::ranges::find_if(rescan->system_sources, [](const SystemPrivacySource& source) {
    return source.kind == SystemPrivacySourceKind::ClipboardHistory && source.supported;
  });
  if (found == rescan->system_sources.end()) {
    return std::unexpected(PrivacySourceFailure{
        may_have_changed(service_failure("privacy native action post-verification is unavailable")), 0});
  }
  return record.item.item_count > found->item_count ? record.item.item_count - found->item_count : 0;
}

// The recent-items folders are emptied of their shortcuts here, never by the platform; the
// recent document history then also has its registry list cleared when it has one.
std::expected<std::uint64_t, PrivacySourceFailure> clear_recent_items(const PrivacySourcePlatform& platform,
                                                                      const SystemSourceTarget& target,
                                                                      const TraceDeleter& deleter) {
  auto removed = remove_recent_item_shortcuts(target.paths, deleter);
  if (!removed)
    return std::unexpected(PrivacySourceFailure{removed.error().error, removed.error().confirmed_affected_count});
  if (target.kind != SystemPrivacySourceKind::RecentDocumentHistory || !target.native_revision) return *removed;
  auto cleared = platform.clear_system_privacy_traces(SystemPrivacySourceKind::RecentDocumentHistory);
  if (!cleared) {
    auto error = shared::error::core_error_from_platform_error(cleared.error());
    if (*removed > 0) error = may_have_changed(std::move(error));
    return std::unexpected(PrivacySourceFailure{std::move(error), *removed});
  }
  if (!*cleared) {
    return std::unexpected(PrivacySourceFailure{
        may_have_changed(service_failure("recent document registry verification failed")), *removed});
  }
  return *removed;
}

}  // namespace

std::expected<std::uint64_t, PrivacySourceFailure> execute_privacy_source(const PrivacySourcePlatform& platform,
                                                                          const PrivacySourceRecord& record,
                                                                          const TraceDeleter& deleter) {
  using SourceFailure = PrivacySourceFailure;
  return std::visit(
      [&](const auto& target) -> std::expected<std::uint64_t, SourceFailure> {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, BrowserDatabaseTarget>) {
          std::uint64_t total = 0;
          for (const auto& database : target_databases(target)) {
            auto cleaned =
                clean_browser_privacy_database(database, target.family, target.kind, target.range, target.reference_ms);
            if (!cleaned) {
              // A database cleared before this one is cleared for certain.
              CoreError error = cleaned.error();
              if (total > 0) error.mutation_state = MutationState::MayHaveChanged;
              return std::unexpected(SourceFailure{std::move(error), total});
            }
            total = saturating_add(total, *cleaned);
          }
          return total;
        } else if constexpr (std::is_same_v<T, FileEntriesTarget>) {
          auto removed = remove_privacy_trace_entries(target.paths, deleter);
          if (!removed)
            return std::unexpected(SourceFailure{removed.error().error, removed.error().confirmed_affected_count});
          return *removed;
        } else if constexpr (std::is_same_v<T, SystemSourceTarget>) {
          // A recent-document list kept by the platform alone (the Linux desktop's one file) is the
          // platform's to clear; the recent-items folders are emptied here.
          if ((target.kind == SystemPrivacySourceKind::RecentItems ||
               target.kind == SystemPrivacySourceKind::RecentDocumentHistory) &&
              (!target.paths.empty() || target.native_revision)) {
            return clear_recent_items(platform, target, deleter);
          }
          if (!target.paths.empty()) {
            auto removed = remove_privacy_trace_entries(target.paths, deleter);
            if (!removed) {
              return std::unexpected(SourceFailure{removed.error().error, removed.error().confirmed_affected_count});
            }
            return *removed > 0 ? record.item.item_count : 0;
          }
          return clear_native_system_source(platform, record, target.kind);
        } else {
          auto cleared = platform.clear_application_traces(target.key, deleter);
          if (!cleared)
            return std::unexpected(SourceFailure{shared::error::core_error_from_platform_error(cleared.error()), 0});
          if (!*cleared) {
            return std::unexpected(SourceFailure{
                may_have_changed(service_failure("application privacy native action verification failed")), 0});
          }
          return record.item.item_count;
        }
      },
      record.target);
}

namespace {

// Why a source was not cleared. The name is the reason code the history and the page keep; code
// branches on the value.
enum class SourceFailure : std::uint8_t {
  browserRunning,
  sourceChanged,
  partiallyCleared,
  outcomeUncertain,
  operationFailed,
  operationCancelled,
  preflightBlocked,
};

std::string_view source_failure_name(SourceFailure why) {
  static constexpr std::array<std::string_view, 7> kNames{"browserRunning",   "sourceChanged",   "partiallyCleared",
                                                          "outcomeUncertain", "operationFailed", "operationCancelled",
                                                          "preflightBlocked"};
  return kNames[static_cast<std::size_t>(why)];
}

operations::ItemFailure source_failure(SourceFailure why, bool may_have_changed = false) {
  return operations::ItemFailure::because(why, std::string(source_failure_name(why)), may_have_changed);
}

void log_item_failure(std::uint64_t operation_id, const PrivacySourceRecord& record, std::string_view stage,
                      std::string_view reason, const CoreError* error, std::uint64_t confirmed) {
  std::string detail = error == nullptr ? std::string("none") : error->diagnostic.substr(0, 8192);
  base::log::warn(kPrivacyServiceLogTarget, "privacy_item_failed",
                  {{"operation_id", operation_id},
                   {"source_id", record.item.source_id},
                   {"kind", kind_log_name(record.item.kind)},
                   {"stage", stage},
                   {"reason", reason},
                   {"mutation_state", error != nullptr && error->mutation_state == MutationState::MayHaveChanged
                                          ? "may_have_changed"
                                          : "not_attempted"},
                   {"confirmed_affected_count", confirmed},
                   {"error_detail", detail}});
}

// Clearing the clipboard history keeps the items pinned in it (the system's own rule, which the
// clear cannot override): of those the scan counted, the ones still there after a verified clear
// are left by design, and the result and the history say so with this reason.
constexpr std::string_view kPinnedItemsKept = "pinnedItemsKept";

std::optional<std::pair<std::uint64_t, std::string_view>> items_left_by_design(const PrivacySourceRecord& record,
                                                                               std::uint64_t affected) {
  const auto* system = std::get_if<SystemSourceTarget>(&record.target);
  if (system == nullptr || system->kind != SystemPrivacySourceKind::ClipboardHistory || !system->paths.empty()) {
    return std::nullopt;
  }
  if (affected >= record.item.item_count) return std::nullopt;
  return std::pair{record.item.item_count - affected, kPinnedItemsKept};
}

PrivacyExecutionItemResult outcome(const PrivacySourceRecord& record, PrivacyClearStatus status, std::uint64_t affected,
                                   bool verified, std::optional<std::string> reason) {
  return {record.token, status, affected, verified, std::move(reason), 0, std::nullopt};
}

history::OperationRecord history_record(const std::string& plan_id, PrivacyTimeRange range,
                                        const std::vector<PrivacySourceRecord>& records,
                                        const std::vector<PrivacyExecutionItemResult>& outcomes,
                                        std::uint64_t started_ms, std::uint64_t finished_ms) {
  history::PrivacyCleanupOperationDetails details;
  details.plan_id = plan_id;
  details.time_range = range;
  for (std::size_t i = 0; i < std::min(records.size(), outcomes.size()); ++i) {
    details.items.push_back({records[i].item.source_id, records[i].item.kind, outcomes[i].affected_item_count,
                             outcomes[i].status, outcomes[i].failure_reason, records[i].item.source_name,
                             records[i].item.profile_name, outcomes[i].left_item_count, outcomes[i].left_reason});
  }
  return history::build_privacy_cleanup_operation_record(std::move(details), started_ms, finished_ms);
}

}  // namespace

std::optional<PrivacyScanResult> PrivacyService::reconcile(const std::string& scan_id,
                                                           const std::vector<PrivacyExecutionItemResult>& outcomes,
                                                           std::uint64_t operation_id) {
  auto session = load_session();
  if (!session) {
    base::log::warn(kPrivacyServiceLogTarget, "privacy_scan_reconcile_skipped",
                    {{"operation_id", operation_id},
                     {"reason", "session_unavailable"},
                     {"error_detail", session.error().diagnostic}});
    return std::nullopt;
  }
  if (session->result.scan_id != scan_id) {
    base::log::warn(kPrivacyServiceLogTarget, "privacy_scan_reconcile_skipped",
                    {{"operation_id", operation_id}, {"reason", "scan_id_mismatch"}});
    return std::nullopt;
  }
  std::set<std::string> done;
  // What a cleared source keeps by design (the pinned clipboard items) is still there, and listed as
  // such until the next scan: its count is what was left, and its record holds the source as the run
  // left it, so its details read and a later run of it finds it unchanged.
  std::map<std::string, std::uint64_t> left;
  for (const auto& o : outcomes) {
    if (o.verified && (o.status == PrivacyClearStatus::cleared || o.status == PrivacyClearStatus::unchanged)) {
      if (o.left_item_count > 0)
        left.emplace(o.token, o.left_item_count);
      else
        done.insert(o.token);
    }
  }
  for (const auto& token : done) session->sources.erase(token);
  const auto keep_left = [](PrivacyScanItem& item, std::uint64_t count) {
    item.item_count = count;
    item.estimated_bytes = 0;
    item.selected_by_default = false;
  };
  for (const auto& [token, count] : left) {
    const auto found = session->sources.find(token);
    if (found == session->sources.end()) continue;
    keep_left(found->second.item, count);
    // Unreadable now, the old fingerprint stays: a later run then finds the source changed and refuses it.
    if (auto fingerprint = read_fingerprint(*deps_.platform, found->second)) {
      found->second.fingerprint = std::move(*fingerprint);
    }
  }
  auto& result = session->result;
  for (auto& item : result.items) {
    if (const auto kept = left.find(item.token); kept != left.end()) {
      keep_left(item, kept->second);
      continue;
    }
    if (!done.contains(item.token)) continue;
    item.capability = Cap::empty;
    item.item_count = 0;
    item.estimated_bytes = 0;
    item.selected_by_default = false;
    item.requires_browser_close = false;
  }
  for (auto& entry : result.coverage) {
    std::vector<Cap> states;
    std::uint64_t total = 0;
    for (const auto& item : result.items) {
      if (item.source_id != entry.source_id) continue;
      states.push_back(item.capability);
      total = saturating_add(total, item.item_count);
    }
    entry.item_count = total;
    entry.capability = combine_privacy_capability_states(states, total);
  }
  result.revision = session_revision(session->sources);
  result.scan_id =
      digest_hex("privacy-reconciled-scan:" + scan_id + ":" + result.revision + ":" + std::to_string(now()));
  PrivacyScanResult copy = result;
  if (auto stored = store_session(std::move(*session)); !stored) {
    base::log::warn(kPrivacyServiceLogTarget, "privacy_scan_reconcile_publish_failed",
                    {{"operation_id", operation_id}, {"error_detail", stored.error().diagnostic}});
    return std::nullopt;
  }
  return copy;
}

// One run of a plan: what its steps share, and the steps the runner calls in turn.
class PrivacyService::ExecutionRun {
 public:
  using Item = PrivacySourceRecord;
  using Done = PrivacyExecutionItemResult;

  ExecutionRun(PrivacyService& service, const std::string& plan_id, std::set<std::string> excluded,
               const std::function<void(const PrivacyExecutionProgress&)>& progress)
      : service_(service), plan_id_(plan_id), excluded_(std::move(excluded)), progress_(progress) {}

  // The sources the run will carry out are read from the held plan without taking it: a run the
  // coordinator refuses (busy, or cancelled while queued) leaves the plan for another attempt. Once
  // the operation has begun the plan is taken, and leaves its slot whatever follows.
  void read_held_sources() {
    if (auto held = service_.plans_.look(plan_id_)) {
      for (auto& source : held->sources) {
        if (!excluded_.contains(source.item.source_id)) sources_.push_back(std::move(source));
      }
    }
  }

  std::expected<PrivacyExecutionResult, CoreError> run() {
    auto ran = operations::run_operation<Item, Done>(steps(), sources_, service_.area_);
    if (!ran) return std::unexpected(ran.error());
    return answer(*ran);
  }

 private:
  operations::OperationSteps<Item, Done> steps() {
    operations::OperationSteps<Item, Done> steps;
    steps.kind = shared::operations::OperationKind::privacy_execution;
    steps.log_target = kPrivacyServiceLogTarget;
    steps.history_failed_event = "privacy_history_save_failed";
    steps.history_failed_fields = [](const operations::OperationFacts&, std::string_view, std::string error) {
      return std::vector<base::log::Field>{{"error", error}};
    };
    steps.preflight = [this](const operations::OperationFacts& facts, std::span<const Item> items,
                             const std::stop_token& stop) { return preflight(facts, items, stop); };
    steps.item_started = [this](const Item& item) {
      if (!blocked_) send(PrivacyExecutionStage::cleaning, &item);
    };
    steps.apply = [this](const operations::ApplyCall<Item>& call) { return clear_source(as_run(call.item())); };
    steps.cancelled = [](const Item& item) {
      return outcome(item, PrivacyClearStatus::cancelled, 0, false,
                     std::string(source_failure_name(SourceFailure::operationCancelled)));
    };
    // A source the process stopped in may be partly cleared: failed, unless the next start's judge
    // (`judge_stopped_privacy_cleanup`) counts what is left of it.
    steps.interrupted = [](const Item& item) {
      return outcome(item, PrivacyClearStatus::failed, 0, false,
                     std::string(source_failure_name(SourceFailure::outcomeUncertain)));
    };
    // A source never begun holds what the scan counted in it.
    steps.not_reached = [](const Item& item) {
      auto left = outcome(item, PrivacyClearStatus::notReached, 0, false, std::nullopt);
      left.left_item_count = item.item.item_count;
      return left;
    };
    steps.in_flight_check = [](const Item& item) { return privacy_in_flight_check(item); };
    steps.item_finished = [this](const Item& item, const std::expected<Done, operations::ItemFailure>& result) {
      outcomes_.push_back(result_of(item, result));
    };
    steps.settle = [this](const operations::OperationFacts&, std::span<const Item>,
                          const operations::OperationOutcome<Done>&) -> std::expected<void, CoreError> {
      send(PrivacyExecutionStage::finalizing, nullptr);
      return {};
    };
    steps.history = [this](const operations::OperationFacts& facts, std::span<const Item> items,
                           const operations::OperationOutcome<Done>& ran) { return run_record(facts, items, ran); };
    steps.batch_line = [this](const operations::OperationFacts& facts, std::span<const Item>,
                              const operations::OperationOutcome<Done>& ran) { return batch_line(facts, ran); };
    return steps;
  }

  // The plan is taken as the run begins; what the page excluded and what the plan holds are checked
  // against it.
  std::expected<void, CoreError> take_run_plan() {
    auto taken = service_.take_plan(plan_id_);
    if (!taken) return std::unexpected(taken.error());
    record_ = std::move(*taken);
    for (const auto& id : excluded_) {
      if (std::ranges::find(record_.plan.browser_close_requirements, id, &PrivacyBrowserCloseRequirement::source_id) ==
          record_.plan.browser_close_requirements.end()) {
        return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::unauthorized_exclusion));
      }
    }
    // The identifier seals the sources, so the plan read before the start is the one taken; a
    // different one would have been prepared in between and is refused like another identifier.
    std::vector<std::string> kept;
    for (const auto& source : record_.sources) {
      if (!excluded_.contains(source.item.source_id)) kept.push_back(source.token + ":" + source.fingerprint);
    }
    const bool same = std::ranges::equal(kept, sources_, {}, {}, [](const PrivacySourceRecord& source) {
      return source.token + ":" + source.fingerprint;
    });
    if (!same) return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::plan_mismatch));
    return {};
  }

  std::expected<operations::PreflightVerdicts, CoreError> preflight(const operations::OperationFacts& facts,
                                                                    std::span<const Item> items,
                                                                    const std::stop_token& stop) {
    started_ms_ = facts.started_at_ms;
    operation_id_ = facts.operation_id;
    if (auto taken = take_run_plan(); !taken) return std::unexpected(taken.error());
    send(PrivacyExecutionStage::validating, nullptr);
    auto index = service_.running({});
    if (!index) return std::unexpected(index.error());
    if (auto read = reread_ended_owners(items, *index); !read) return std::unexpected(read.error());
    auto verdicts = judge_sources(items, *index, stop);
    if (blocked_) {
      for (auto& verdict : verdicts) {
        if (!verdict) verdict = source_failure(SourceFailure::preflightBlocked);
      }
    } else {
      note_shared_databases(items);
    }
    return verdicts;
  }

  // A source whose owner ran at the scan could not be read reliably then (a locked database is
  // known only by its size and time) and its owner writes to it until it ends; so does an owner
  // started after the scan, until the page had it closed for this plan. Once the owner has ended,
  // what it left behind is the state this run compares with and clears; an owner still running
  // blocks the run in `judge_sources`.
  std::expected<void, CoreError> reread_ended_owners(std::span<const Item> items, const RunningPrograms& index) {
    const auto closed = service_.closed_owners(plan_id_);
    std::uint64_t refreshed_count = 0;
    for (const auto& item : items) {
      const bool ran_at_scan =
          item.item.capability == Cap::browserRunning || item.item.capability == Cap::applicationRunning;
      const bool closed_for_run = std::ranges::find(closed, item.owner) != closed.end();
      if (!ran_at_scan && !closed_for_run) continue;
      if (owner_runs(index, item.owner)) continue;
      PrivacySourceRecord current = item;
      if (auto* database = std::get_if<BrowserDatabaseTarget>(&current.target)) database->deferred_identity = false;
      auto fingerprint = read_fingerprint(*service_.deps_.platform, current);
      if (!fingerprint) {
        if (ran_at_scan) return std::unexpected(fingerprint.error());
        // Read fine at the scan: kept as reviewed, so the check below reports it changed.
        continue;
      }
      current.fingerprint = std::move(*fingerprint);
      current.item.capability = Cap::ready;
      refreshed_.insert_or_assign(current.token, std::move(current));
      refreshed_count = saturating_add(refreshed_count, 1);
    }
    if (refreshed_count > 0 || !excluded_.empty()) {
      base::log::info(kPrivacyServiceLogTarget, "privacy_execution_selection_refreshed",
                      {{"operation_id", operation_id_},
                       {"refreshed_candidate_count", refreshed_count},
                       {"excluded_source_count", static_cast<std::uint64_t>(excluded_.size())}});
    }
    return {};
  }

  // Each source refused before the first change (the run stopped, its owner running, or the source
  // not as reviewed) is logged and marks the run blocked.
  operations::PreflightVerdicts judge_sources(std::span<const Item> items, const RunningPrograms& index,
                                              const std::stop_token& stop) {
    operations::PreflightVerdicts verdicts(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& item = as_run(items[i]);
      std::optional<SourceFailure> reason;
      if (stop.stop_requested()) {
        reason = SourceFailure::operationCancelled;
      } else if (owner_runs(index, item.owner)) {
        reason = SourceFailure::browserRunning;
      } else if (auto current = read_fingerprint(*service_.deps_.platform, item);
                 !current || *current != item.fingerprint || !identities_unchanged(item.identities)) {
        reason = SourceFailure::sourceChanged;
      }
      if (reason) {
        log_item_failure(operation_id_, item, "preflight", source_failure_name(*reason), nullptr, 0);
        verdicts[i] = source_failure(*reason);
        blocked_ = true;
      }
    }
    return verdicts;
  }

  // Cleaning one kind of a database may take rows of another kind with it (a history's pages take
  // their search terms): what each kind holds before the first change is what the run removes of
  // it, whichever source of the run comes first.
  void note_shared_databases(std::span<const Item> items) {
    std::map<fs::path, std::size_t> kinds_of_database;
    for (const auto& listed : items) {
      const Item& item = as_run(listed);
      if (const auto* target = std::get_if<BrowserDatabaseTarget>(&item.target)) {
        database_fingerprints_.insert_or_assign(target->database, item.fingerprint);
        kinds_of_database[target->database] += 1;
      }
    }
    for (const auto& listed : items) {
      const Item& item = as_run(listed);
      const auto* target = std::get_if<BrowserDatabaseTarget>(&item.target);
      if (target == nullptr || kinds_of_database[target->database] < 2) continue;
      if (auto counted = count_database_target(*target)) {
        counts_before_.insert_or_assign(item.token, *counted);
      }
    }
  }

  // Checks the source once more (its owner, its state as this run expects it) and clears it.
  std::expected<Done, operations::ItemFailure> clear_source(const Item& item) {
    auto index = service_.running({});
    if (!index) {
      log_item_failure(operation_id_, item, "process_check", "operation_failed", &index.error(), 0);
      return std::unexpected(source_failure(SourceFailure::operationFailed));
    }
    if (owner_runs(*index, item.owner)) {
      log_item_failure(operation_id_, item, "execution", "browser_running", nullptr, 0);
      return std::unexpected(source_failure(SourceFailure::browserRunning));
    }
    const auto* database = std::get_if<BrowserDatabaseTarget>(&item.target);
    if (auto current = read_fingerprint(*service_.deps_.platform, item);
        !current || *current != expected_fingerprint(item) || !identities_unchanged(item.identities)) {
      log_item_failure(operation_id_, item, "execution", "source_changed", nullptr, 0);
      return std::unexpected(source_failure(SourceFailure::sourceChanged));
    }
    auto executed = execute_privacy_source(*service_.deps_.platform, item, service_.area_.deleter());
    if (!executed) {
      const auto& failure = executed.error();
      const bool uncertain = failure.error.mutation_state == MutationState::MayHaveChanged;
      const SourceFailure reason = failure.confirmed > 0 ? SourceFailure::partiallyCleared
                                   : uncertain           ? SourceFailure::outcomeUncertain
                                                         : SourceFailure::operationFailed;
      log_item_failure(operation_id_, item, "mutation_or_verification", source_failure_name(reason), &failure.error,
                       failure.confirmed);
      confirmed_counts_[item.token] = failure.confirmed;
      return std::unexpected(source_failure(reason, failure.confirmed > 0 || uncertain));
    }
    // Another data kind of the same database is then compared with the state this run left.
    if (database != nullptr) {
      if (auto refreshed = database_fingerprint(*database)) {
        database_fingerprints_.insert_or_assign(database->database, *refreshed);
      }
    }
    // The cleaning found only what an earlier source of the run left and verified the kind empty:
    // the rest was removed by this run too, and is counted here, as confirmed.
    std::uint64_t affected = *executed;
    if (const auto before = counts_before_.find(item.token); before != counts_before_.end()) {
      affected = std::max(affected, before->second);
    }
    auto done = outcome(item, affected > 0 ? PrivacyClearStatus::cleared : PrivacyClearStatus::unchanged, affected,
                        true, std::nullopt);
    if (const auto left = items_left_by_design(item, affected)) {
      done.left_item_count = left->first;
      done.left_reason = std::string(left->second);
    }
    return done;
  }

  // The state a source is compared with: a database an earlier source of the run cleaned is
  // expected as that source left it.
  std::string expected_fingerprint(const Item& item) const {
    if (const auto* database = std::get_if<BrowserDatabaseTarget>(&item.target)) {
      if (const auto found = database_fingerprints_.find(database->database); found != database_fingerprints_.end()) {
        return found->second;
      }
    }
    return item.fingerprint;
  }

  Done result_of(const Item& item, const std::expected<Done, operations::ItemFailure>& result) const {
    if (result) return *result;
    const std::string& reason = result.error().text;
    const auto why = result.error().area_reason<SourceFailure>();
    const bool cancelled = why == SourceFailure::operationCancelled || why == SourceFailure::preflightBlocked;
    const auto confirmed = confirmed_counts_.find(item.token);
    return outcome(item, cancelled ? PrivacyClearStatus::cancelled : PrivacyClearStatus::failed,
                   confirmed == confirmed_counts_.end() ? 0 : confirmed->second, false, reason);
  }

  history::OperationRecord run_record(const operations::OperationFacts& facts, std::span<const Item> items,
                                      const operations::OperationOutcome<Done>& ran) const {
    std::vector<Item> reached;
    std::vector<PrivacyExecutionItemResult> results;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!ran.items[i]) continue;
      reached.push_back(items[i]);
      results.push_back(result_of(items[i], *ran.items[i]));
    }
    return history_record(plan_id_, record_.time_range, reached, results, facts.started_at_ms, facts.finished_at_ms);
  }

  // The run's one end line; a run that cleared anything also brings the held scan in step first.
  std::optional<operations::BatchLine> batch_line(const operations::OperationFacts& facts,
                                                  const operations::OperationOutcome<Done>& ran) {
    std::uint64_t affected = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t cancelled_count = 0;
    std::uint64_t partial_count = 0;
    std::uint64_t uncertain_count = 0;
    for (const auto& o : outcomes_) {
      affected = saturating_add(affected, o.affected_item_count);
      failed_count += o.status == PrivacyClearStatus::failed ? 1 : 0;
      cancelled_count += o.status == PrivacyClearStatus::cancelled ? 1 : 0;
    }
    for (const auto& item : ran.items) {
      if (!item || item->has_value()) continue;
      const auto why = item->error().area_reason<SourceFailure>();
      partial_count += why == SourceFailure::partiallyCleared ? 1 : 0;
      uncertain_count += why == SourceFailure::outcomeUncertain ? 1 : 0;
    }
    if (blocked_) {
      return operations::BatchLine{
          base::log::Level::Warn,
          "privacy_execution_preflight_blocked",
          {{"operation_id", facts.operation_id}, {"failed_count", failed_count}, {"cancelled_count", cancelled_count}}};
    }
    reconciled_ = service_.reconcile(record_.plan.scan_id, outcomes_, facts.operation_id);
    return operations::BatchLine{base::log::Level::Info,
                                 "privacy_execution_completed",
                                 {{"operation_id", facts.operation_id},
                                  {"affected_count", affected},
                                  {"failed_count", failed_count},
                                  {"cancelled_count", cancelled_count},
                                  {"partial_failure_count", partial_count},
                                  {"uncertain_failure_count", uncertain_count},
                                  {"scan_reconciled", reconciled_.has_value()}}};
  }

  // What the page is answered: every source's outcome, and the scan as the run left it (a blocked
  // run changed nothing, so the held scan stands).
  PrivacyExecutionResult answer(const operations::OperationOutcome<Done>& ran) {
    PrivacyExecutionResult result;
    result.plan_id = plan_id_;
    result.history_saved = !ran.record || ran.history_saved;
    result.items = std::move(outcomes_);
    for (const auto& o : result.items) {
      result.affected_item_count = saturating_add(result.affected_item_count, o.affected_item_count);
      result.failed_item_count += o.status == PrivacyClearStatus::failed ? 1 : 0;
    }
    if (blocked_) {
      if (auto session = service_.load_session(); session && session->result.scan_id == record_.plan.scan_id) {
        result.scan = session->result;
      }
    } else {
      result.scan = std::move(reconciled_);
    }
    return result;
  }

  void send(PrivacyExecutionStage stage, const PrivacySourceRecord* current) const {
    if (!progress_) return;
    PrivacyExecutionProgress event;
    event.stage = stage;
    if (current != nullptr) {
      event.current_token = current->token;
      event.current_source_name = current->item.source_name;
      event.current_kind = current->item.kind;
    }
    event.completed_item_count = outcomes_.size();
    event.total_item_count = sources_.size();
    for (const auto& o : outcomes_) {
      event.affected_item_count = saturating_add(event.affected_item_count, o.affected_item_count);
      event.completed_items.push_back({o.token, o.status});
    }
    const std::uint64_t current_ms = service_.now();
    event.elapsed_ms = current_ms > started_ms_ ? current_ms - started_ms_ : 0;
    progress_(event);
  }

  // A source as this run reads it: re-read at the start when its owner has ended since the scan.
  const PrivacySourceRecord& as_run(const PrivacySourceRecord& listed) const {
    const auto found = refreshed_.find(listed.token);
    return found == refreshed_.end() ? listed : found->second;
  }

  PrivacyService& service_;
  const std::string& plan_id_;
  const std::set<std::string> excluded_;
  const std::function<void(const PrivacyExecutionProgress&)>& progress_;
  std::vector<PrivacySourceRecord> sources_;
  PrivacyExecutionPlanRecord record_;
  std::uint64_t started_ms_ = 0;
  std::uint64_t operation_id_ = 0;
  bool blocked_ = false;
  // The state each database is expected in, as the scan saw it or as a source of this run left it.
  std::map<fs::path, std::string> database_fingerprints_;
  // Sources re-read at the start of the run because their owner has ended since the scan, by token.
  std::map<std::string, PrivacySourceRecord> refreshed_;
  // Of a source that failed, how many of its items were removed for certain, by token.
  std::map<std::string, std::uint64_t> confirmed_counts_;
  // What each source of a database shared with another source held before the run changed anything, by token.
  std::map<std::string, std::uint64_t> counts_before_;
  std::vector<PrivacyExecutionItemResult> outcomes_;
  std::optional<PrivacyScanResult> reconciled_;
};

std::expected<PrivacyExecutionResult, CoreError> PrivacyService::execute(
    const std::string& plan_id, const std::vector<std::string>& excluded_source_ids,
    const std::function<void(const PrivacyExecutionProgress&)>& progress) {
  if (plan_id.size() < 16 || plan_id.size() > 128)
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::plan_id_invalid));
  std::set<std::string> excluded(excluded_source_ids.begin(), excluded_source_ids.end());
  if (excluded.size() > 256 || excluded.size() != excluded_source_ids.size()) {
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::exclusions_invalid));
  }
  ExecutionRun run(*this, plan_id, std::move(excluded), progress);
  run.read_held_sources();
  return run.run();
}

// --- a run the process stopped in ------------------------------------------------------------

namespace {

// Paths are kept as the hexadecimal of their bytes: a name need not be UTF-8.
std::string path_hex(const fs::path& path) {
  const auto& native = path.native();
  return base::text::lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(native.data()), native.size()));
}

std::optional<fs::path> path_from_hex(const nlohmann::json& value) {
  constexpr std::size_t kPathHexLimit = 2 * 8192;
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() % 2 != 0 || text.size() > kPathHexLimit) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int byte = 0;
    for (const char c : {text[i], text[i + 1]}) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      byte = byte * 16 + digit;
    }
    if (byte == 0) return std::nullopt;
    bytes.push_back(static_cast<char>(byte));
  }
  fs::path path(bytes);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::vector<fs::path>> paths_from_hex(const nlohmann::json& value) {
  constexpr std::size_t kPathLimit = 4096;
  if (!value.is_array() || value.size() > kPathLimit) return std::nullopt;
  std::vector<fs::path> paths;
  for (const auto& item : value) {
    auto path = path_from_hex(item);
    if (!path) return std::nullopt;
    paths.push_back(std::move(*path));
  }
  return paths;
}

nlohmann::json hex_paths(const std::vector<fs::path>& paths) {
  auto out = nlohmann::json::array();
  for (const auto& path : paths) out.push_back(path_hex(path));
  return out;
}

template <class Enum>
std::optional<Enum> enum_at(const nlohmann::json& check, std::string_view key, std::size_t count) {
  const auto found = check.find(key);
  if (found == check.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() >= count) return std::nullopt;
  return static_cast<Enum>(found->get<std::uint64_t>());
}

// What the files below `paths` hold now; a path no longer there holds nothing.
std::optional<std::uint64_t> files_left(const std::vector<fs::path>& paths) {
  std::uint64_t left = 0;
  for (const auto& path : paths) {
    const auto there = platform::host::symlink_status(path);
    if (!there && there.error().kind == platform::error::IoErrorKind::NotFound) continue;
    auto digest = privacy_directory_fingerprint({path}, {});
    if (!digest) return std::nullopt;
    left = saturating_add(left, digest->item_count);
  }
  return left;
}

// What the source the check names holds now, counted as its scan counted it; none when that
// cannot be read.
std::optional<std::uint64_t> count_left(const PrivacySourcePlatform& platform, const nlohmann::json& check) {
  constexpr std::size_t kKinds = base::json::Enum<PrivacyDataKind>::names.size();
  if (const auto database = check.find("database"); database != check.end()) {
    BrowserDatabaseTarget target;
    const auto file = path_from_hex(*database);
    const auto companions = paths_from_hex(check.value("companions", nlohmann::json::array()));
    const auto kind = enum_at<PrivacyDataKind>(check, "kind", kKinds);
    const auto family = enum_at<BrowserFamily>(check, "family", 3);
    const auto range = enum_at<PrivacyTimeRange>(check, "range", 4);
    const auto reference = check.find("referenceMs");
    if (!file || !companions || !kind || !family || !range || reference == check.end() ||
        !reference->is_number_unsigned()) {
      return std::nullopt;
    }
    target.database = *file;
    target.companions = *companions;
    target.kind = *kind;
    target.family = *family;
    target.range = *range;
    target.reference_ms = reference->get<std::uint64_t>();
    auto counted = count_database_target(target);
    if (!counted) return std::nullopt;
    return *counted;
  }
  if (const auto files = check.find("files"); files != check.end()) {
    const auto paths = paths_from_hex(*files);
    if (!paths) return std::nullopt;
    return files_left(*paths);
  }
  // A source the platform counts (a history file's commands, an application's own list): as a scan
  // of it now finds it, none found being none left.
  const auto system = enum_at<SystemPrivacySourceKind>(check, "system", 64);
  const auto application = enum_at<ApplicationTraceKind>(check, "application", 256);
  if (!system && !application) return std::nullopt;
  auto inventory = platform.scan_privacy_traces([] { return false; });
  if (!inventory) return std::nullopt;
  if (system) {
    for (const auto& source : inventory->system_sources) {
      if (source.kind == *system && source.supported) return source.item_count;
    }
    return 0;
  }
  for (const auto& entry : inventory->applications) {
    for (const auto& source : entry.sources) {
      if (source.native_trace == *application) return source.item_count;
    }
  }
  return 0;
}

}  // namespace

std::string privacy_in_flight_check(const PrivacySourceRecord& record) {
  nlohmann::json check{{"sourceId", record.item.source_id},
                       {"kind", static_cast<std::uint64_t>(record.item.kind)},
                       {"profileName", record.item.profile_name.value_or("")},
                       {"scanned", record.item.item_count}};
  std::visit(
      [&](const auto& target) {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, BrowserDatabaseTarget>) {
          check["database"] = path_hex(target.database);
          check["companions"] = hex_paths(target.companions);
          check["family"] = static_cast<std::uint64_t>(target.family);
          check["range"] = static_cast<std::uint64_t>(target.range);
          check["referenceMs"] = target.reference_ms;
        } else if constexpr (std::is_same_v<T, FileEntriesTarget>) {
          check["files"] = hex_paths(target.paths);
        } else if constexpr (std::is_same_v<T, SystemSourceTarget>) {
          check["system"] = static_cast<std::uint64_t>(target.kind);
        } else {
          check["application"] = static_cast<std::uint64_t>(target.key);
        }
      },
      record.target);
  return check.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

history::OperationRecord judge_stopped_privacy_cleanup(history::OperationRecord record,
                                                       const std::vector<std::string>& checks,
                                                       const PrivacySourcePlatform& platform) {
  auto* held = std::get_if<history::PrivacyCleanupOperationDetails>(&record.details);
  if (held == nullptr) return record;
  auto details = *held;
  bool judged = false;
  for (const auto& text : checks) {
    const auto check = nlohmann::json::parse(text, nullptr, false);
    if (!check.is_object()) continue;
    const auto scanned = check.find("scanned");
    const auto kind = enum_at<PrivacyDataKind>(check, "kind", base::json::Enum<PrivacyDataKind>::names.size());
    if (scanned == check.end() || !scanned->is_number_unsigned() || !kind ||
        !check.value("sourceId", nlohmann::json()).is_string())
      continue;
    const auto source_id = check.at("sourceId").get<std::string>();
    const auto profile = check.value("profileName", std::string());
    for (auto& item : details.items) {
      // Only the source the process stopped in: noted as failed, its outcome unknown.
      if (item.source_id != source_id || item.kind != *kind || item.profile_name.value_or("") != profile ||
          item.status != PrivacyClearStatus::failed ||
          item.failure_reason != source_failure_name(SourceFailure::outcomeUncertain)) {
        continue;
      }
      const auto left = count_left(platform, check);
      if (!left) break;
      const std::uint64_t before = scanned->get<std::uint64_t>();
      // Nothing went: the source was not reached. Else it was cut short, having removed what went.
      const bool changed = *left < before;
      item.status = changed ? PrivacyClearStatus::cutShort : PrivacyClearStatus::notReached;
      item.affected_item_count = changed ? before - *left : 0;
      item.left_item_count = *left;
      item.left_reason.reset();
      item.failure_reason.reset();
      judged = true;
      break;
    }
  }
  if (!judged) return record;
  auto rebuilt =
      history::build_privacy_cleanup_operation_record(std::move(details), record.started_at_ms, record.finished_at_ms);
  rebuilt.outcome = record.outcome;
  return rebuilt;
}

}  // namespace quillmere::core::privacy
