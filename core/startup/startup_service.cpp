#include "core/startup/startup_service.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include "base/json/codec.h"
#include "base/json/enum_names.h"
#include "base/log/log.h"
#include "core/history/category_record_builders.h"
#include "core/history/history_store.h"
#include "core/operations/catalog_slot.h"
#include "core/operations/operation_runner.h"
#include "core/operations/refusals.h"
#include "core/operations/sealed_plans.h"
#include "core/shared/hash/blake3_hasher.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/file_system.h"
#include "platform/windows/startup/startup_helper.h"
#include "platform/windows/startup/startup_listing.h"

namespace quillmere::core::startup {
namespace {

using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::operations::OperationKind;
namespace ws = platform::windows::startup;

constexpr std::string_view kLogTarget = "quillmere_core::startup::service";
constexpr std::uint64_t kPlanLifetimeMs = 300'000;
constexpr std::size_t kMaximumSelection = 256;

// What a change's note keeps of an item the batch may have changed when the program stopped.
struct StoppedStartupItem {
  std::string item_id;
  std::string source_id;
};

}  // namespace
}  // namespace quillmere::core::startup

namespace quillmere::base::json {
template <>
struct Record<core::startup::StoppedStartupItem> {
  using T = core::startup::StoppedStartupItem;
  static constexpr std::string_view name = "StoppedStartupItem";
  static constexpr auto fields = field_list(field("itemId", &T::item_id), field("sourceId", &T::source_id));
};
}  // namespace quillmere::base::json

namespace quillmere::core::startup {

struct StoredStartupChangePlan {
  StartupChangePlan plan;
  std::vector<std::pair<PlatformStartupChangeRequest, std::string>> changes;
  // Chosen from the scan the user saw, but gone or different now (a shortcut swapped for a link,
  // say): nothing is done to them, and the run says so, item by item, and records it.
  std::vector<StartupChangePlanItem> changed_since_scan;
};

class StartupServiceState {
 public:
  operations::CatalogSlot<StartupCatalogSession> catalogs;
  operations::PendingPlanSlot<StoredStartupChangePlan> plans;
};

std::shared_ptr<StartupServiceState> make_startup_service_state() { return std::make_shared<StartupServiceState>(); }

namespace {

CoreError invalid(std::string text) {
  return shared::error::make_core_error(CoreErrorCode::InvalidInput, std::move(text));
}
// The catalog is held until the next scan; it neither expires nor tracks a revision.
constexpr operations::RefusalTable<operations::CatalogRefusal, 4> kCatalogRefusals{{{
    {operations::CatalogRefusal::unknown, "unknown", "startup catalog session is unavailable"},
    {operations::CatalogRefusal::replaced, "replaced", "startup catalog session has expired"},
    {operations::CatalogRefusal::expired, "expired", "startup catalog session has expired"},
    {operations::CatalogRefusal::stale, "stale", "startup catalog session has expired"},
}}};

std::vector<PlatformStartupSourceScan> list_of(const StartupServiceContext& context, std::function<bool()> check) {
  return context.list_sources ? context.list_sources(std::move(check))
                              : ws::list_windows_startup_items(context.windows, std::move(check));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has(const std::vector<StartupDiagnosticCode>& diagnostics, StartupDiagnosticCode code) {
  return std::ranges::find(diagnostics, code) != diagnostics.end();
}

struct ArtifactCounts {
  std::uint64_t removal_supported = 0, missing_target = 0, removable_orphan = 0, manual_cleanup = 0;
};

ArtifactCounts count_artifacts(const std::vector<StartupArtifact>& artifacts, const std::string* source_id) {
  ArtifactCounts counts;
  for (const auto& artifact : artifacts) {
    if (source_id != nullptr && artifact.source_id != *source_id) continue;
    const bool missing = has(artifact.diagnostics, StartupDiagnosticCode::missingTarget);
    counts.removal_supported += artifact.removal_supported ? 1 : 0;
    counts.missing_target += missing ? 1 : 0;
    counts.removable_orphan += artifact.removable_orphan ? 1 : 0;
    const bool system_managed_counts = artifact.control_capability != StartupControlCapability::systemManaged ||
                                       artifact.source_kind == StartupSourceKind::loginItem ||
                                       artifact.source_kind == StartupSourceKind::backgroundTask;
    counts.manual_cleanup += missing && !artifact.removal_supported &&
                                     artifact.control_capability != StartupControlCapability::policyManaged &&
                                     system_managed_counts
                                 ? 1
                                 : 0;
  }
  return counts;
}

std::string optional_reason_text(const std::optional<StartupCoverageReason>& reason) {
  return reason ? "Some(" + std::string(base::json::enum_log_name(*reason)) + ")" : std::string("None");
}

void remove_legacy_recovery_document(const shared::storage_paths::StoragePaths& storage) {
  const auto data = storage.data_directory();
  if (!data) {
    base::log::warn(kLogTarget, "startup_legacy_recovery_cleanup_failed", {{"error", data.error().diagnostic}});
    return;
  }
  const auto legacy = *data / "startup" / "recovery.json";
  auto removed = platform::host::remove_at(platform::host::kNoDescriptor, legacy.c_str(), false);
  if (!removed && removed.error().kind != platform::error::IoErrorKind::NotFound) {
    base::log::warn(kLogTarget, "startup_legacy_recovery_cleanup_failed",
                    {{"error", "failed to remove obsolete startup recovery data: " + removed.error().message}});
  }
}

StartupChangeFailureReason failure_reason_of(platform::error::PlatformErrorCode code) {
  using C = platform::error::PlatformErrorCode;
  switch (code) {
    case C::AccessDenied:
      return StartupChangeFailureReason::permissionDenied;
    case C::UserCancelled:
      return StartupChangeFailureReason::userCancelled;
    case C::ItemChanged:
      return StartupChangeFailureReason::itemChanged;
    case C::Unsupported:
      return StartupChangeFailureReason::unsupported;
    case C::InvalidData:
    case C::InvalidPath:
    case C::Io:
    case C::OperationFailed:
      break;
  }
  return StartupChangeFailureReason::platformFailure;
}

std::string_view execution_path(const PlatformStartupChangeRequest& request) {
  return ws::startup_change_needs_elevation(request) ? "elevated_helper" : "direct";
}

std::string service_name_text(const PlatformStartupChangeRequest& request) {
  if (request.source_id == ws::kServicesSourceId && request.provider_item_id.starts_with("service:")) {
    return "Some(\"" + request.provider_item_id.substr(8) + "\")";
  }
  return "None";
}

std::string bounded(std::string_view text) { return std::string(text.substr(0, 8192)); }

// What became of one item, from its platform result: pure, so that it also serves ahead of time.
StartupChangeItemResult startup_change_item_result(const PlatformStartupChangeRequest& request,
                                                   const std::string& item_id, const ws::StartupChangeResult& result) {
  StartupChangeItemResult item;
  item.item_id = item_id;
  if (result && result->verified) {
    item.status = result->previous_state == result->configured_state ? StartupChangeStatus::unchanged
                                                                     : StartupChangeStatus::changed;
    item.configured_state = result->configured_state;
    item.verified = true;
  } else if (result) {
    item.status = StartupChangeStatus::failed;
    item.configured_state = result->configured_state;
    item.failure_reason = StartupChangeFailureReason::verificationFailed;
  } else {
    item.status = StartupChangeStatus::failed;
    // The state the plan was made from; whether the write may have reached the item is told by
    // the failure itself (its mutation state in the log line, its reason in the result).
    item.configured_state = request.item.configured_state;
    item.failure_reason = failure_reason_of(result.error().code);
  }
  return item;
}

// The log line of an item that really ended so.
void log_startup_change_item(const PlatformStartupChangeRequest& request, const std::string& item_id,
                             const ws::StartupChangeResult& result, const StartupChangeItemResult& item,
                             std::uint64_t operation_id, std::string_view failure_stage) {
  auto log_failure = [&](std::string_view stage, std::string reason, std::string_view mutation, std::string detail) {
    base::log::warn(kLogTarget, "startup_change_item_failed",
                    {{"operation_id", operation_id},
                     {"item_id", item_id},
                     {"provider_item_id", bounded(request.provider_item_id)},
                     {"service_name", service_name_text(request)},
                     {"source_id", request.source_id},
                     {"source_kind", base::json::enum_log_name(request.item.source_kind)},
                     {"scope", base::json::enum_log_name(request.item.scope)},
                     {"control_capability", base::json::enum_log_name(request.item.control_capability)},
                     {"execution_path", execution_path(request)},
                     {"desired_state", base::json::enum_log_name(request.desired_state)},
                     {"expected_state", base::json::enum_log_name(request.item.configured_state)},
                     {"failure_stage", stage},
                     {"reason", std::move(reason)},
                     {"mutation_state", mutation},
                     {"diagnostic_detail", bounded(detail)}});
  };
  if (result && result->verified) {
    base::log::info(kLogTarget, "startup_change_item_completed",
                    {{"operation_id", operation_id},
                     {"item_id", item_id},
                     {"source_id", request.source_id},
                     {"source_kind", base::json::enum_log_name(request.item.source_kind)},
                     {"scope", base::json::enum_log_name(request.item.scope)},
                     {"control_capability", base::json::enum_log_name(request.item.control_capability)},
                     {"execution_path", execution_path(request)},
                     {"desired_state", base::json::enum_log_name(request.desired_state)},
                     {"previous_state", base::json::enum_log_name(result->previous_state)},
                     {"configured_state", base::json::enum_log_name(result->configured_state)},
                     {"outcome", item.status == StartupChangeStatus::changed ? "Changed" : "Unchanged"},
                     {"verified", true}});
  } else if (result) {
    log_failure("verification", "OperationFailed", "may_have_changed", "none");
  } else {
    log_failure(failure_stage, std::string(platform::error::platform_error_code_name(result.error().code)),
                result.error().mutation_state == platform::error::MutationState::MayHaveChanged ? "may_have_changed"
                                                                                                : "not_attempted",
                // Nothing was asked of the platform before its call: there is no detail to give.
                failure_stage == "before_native_change" ? std::string("none") : result.error().diagnostic);
  }
}

StartupChangeItemResult record_startup_change_item_result(const PlatformStartupChangeRequest& request,
                                                          const std::string& item_id,
                                                          const ws::StartupChangeResult& result,
                                                          std::uint64_t operation_id,
                                                          std::string_view failure_stage = "native_change") {
  auto item = startup_change_item_result(request, item_id, result);
  log_startup_change_item(request, item_id, result, item, operation_id, failure_stage);
  return item;
}

// A cancellation before the platform call: nothing of the item was touched.
ws::StartupChangeResult cancelled_before_the_batch() {
  return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::UserCancelled,
                                                              "the startup change was cancelled",
                                                              platform::error::MutationState::NotAttempted));
}

void refresh_catalog_session(const StartupServiceContext& context, const operations::AreaServices& area,
                             std::uint64_t operation_id, std::optional<StartupCatalog>& catalog) {
  auto session = build_startup_catalog_session(list_of(context, [] { return false; }), 0, area.time().unix_ms());
  auto fresh = session.catalog;
  if (auto stored = store_startup_catalog_session(*context.state, std::move(session)); !stored) {
    base::log::warn(kLogTarget, "startup_change_catalog_refresh_failed",
                    {{"operation_id", operation_id},
                     {"reason", shared::error::core_error_code_name(stored.error().code)},
                     {"error", stored.error().diagnostic}});
    return;
  }
  catalog = std::move(fresh);
}

}  // namespace

std::map<std::string, std::pair<PlatformStartupItem, std::string>> index_startup_session_items(
    const std::vector<PlatformStartupSourceScan>& scans) {
  std::map<std::string, std::pair<PlatformStartupItem, std::string>> items;
  for (const auto& scan : scans) {
    for (const auto& item : scan.items)
      items.insert_or_assign(startup_catalog_item_id(scan.source_id, item), std::pair{item, scan.source_id});
  }
  return items;
}

StartupCatalogSession build_startup_catalog_session(std::vector<PlatformStartupSourceScan> scans,
                                                    std::uint64_t elapsed_ms, std::uint64_t now_ms) {
  StartupCatalogSession session;
  session.items = index_startup_session_items(scans);
  auto aggregated = aggregate_startup_catalog(std::move(scans));
  auto& catalog = session.catalog;
  catalog.schema_version = 3;
  catalog.catalog_revision = std::move(aggregated.catalog_revision);
  catalog.scanned_at_ms = now_ms;
  catalog.scan_id = "startup-" + std::to_string(now_ms) + "-" + catalog.catalog_revision.substr(0, 16);
  catalog.complete = aggregated.complete;
  catalog.artifacts = std::move(aggregated.artifacts);
  catalog.groups = std::move(aggregated.groups);
  catalog.coverage = std::move(aggregated.coverage);
  catalog.summary = aggregated.summary;
  catalog.elapsed_ms = elapsed_ms;
  return session;
}

std::expected<void, CoreError> store_startup_catalog_session(StartupServiceState& state,
                                                             StartupCatalogSession session) {
  auto id = session.catalog.scan_id;
  state.catalogs.put(std::move(id), std::move(session));
  return {};
}

std::expected<StartupCatalog, CoreError> scan_startup_catalog_items(const StartupServiceContext& context,
                                                                    const operations::AreaServices& area) {
  remove_legacy_recovery_document(area.storage());
  auto guard = area.coordinator().begin_operation(OperationKind::startup_scan);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto started = area.time().now();
  const auto stop = guard->cancellation_token();
  auto scans = list_of(context, [stop] { return stop.stop_requested(); });
  if (stop.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
  auto session = build_startup_catalog_session(std::move(scans), area.time().elapsed_ms(started), area.time().unix_ms());

  const auto& catalog = session.catalog;
  for (const auto& coverage : catalog.coverage) {
    const auto counts = count_artifacts(catalog.artifacts, &coverage.source_id);
    base::log::info(kLogTarget, "startup_source_scanned",
                    {{"operation_id", guard->operation_id()},
                     {"source_id", coverage.source_id},
                     {"status", base::json::enum_log_name(coverage.status)},
                     {"reason", optional_reason_text(coverage.reason)},
                     {"item_count", coverage.item_count},
                     {"removal_supported_count", counts.removal_supported},
                     {"missing_target_count", counts.missing_target},
                     {"removable_orphan_count", counts.removable_orphan},
                     {"manual_cleanup_count", counts.manual_cleanup},
                     {"elapsed_ms", coverage.elapsed_ms}});
  }
  const auto counts = count_artifacts(catalog.artifacts, nullptr);
  const auto incomplete = std::ranges::count_if(
      catalog.coverage, [](const auto& entry) { return entry.status != StartupCoverageStatus::complete; });
  base::log::info(kLogTarget, "startup_catalog_ready",
                  {{"operation_id", guard->operation_id()},
                   {"item_count", catalog.summary.item_count},
                   {"group_count", catalog.summary.group_count},
                   {"removal_supported_count", counts.removal_supported},
                   {"missing_target_count", counts.missing_target},
                   {"removable_orphan_count", counts.removable_orphan},
                   {"manual_cleanup_count", counts.manual_cleanup},
                   {"incomplete_source_count", static_cast<std::uint64_t>(incomplete)},
                   {"complete", catalog.complete},
                   {"elapsed_ms", catalog.elapsed_ms}});
  auto answer = catalog;
  if (auto stored = store_startup_catalog_session(*context.state, std::move(session)); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  guard->mark_completed();
  return answer;
}

std::vector<std::string> unique_startup_item_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  return unique;
}

std::string derive_startup_change_plan_id(std::string_view catalog_revision, StartupDesiredState desired,
                                          std::span<const StartupChangePlanItem> items, std::uint64_t expires_at_ms) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(std::string_view("quillmere-startup-change-plan-v1"));
  hasher.update(catalog_revision);
  hasher.update(base::json::enum_log_name(desired));
  std::array<std::uint8_t, 8> expiry{};
  for (std::size_t i = 0; i < 8; ++i) expiry[i] = static_cast<std::uint8_t>(expires_at_ms >> (8 * i));
  hasher.update(expiry);
  for (const auto& item : items) hasher.update(std::string_view(item.item_id));
  return "startup-plan-" + shared::hash::to_hex(hasher.finalize()).substr(0, 24);
}

namespace {

// The plan's entry for an item of the scan the user chose, its warnings still to be told.
StartupChangePlanItem planned_startup_change(const std::string& id, const StartupArtifact& artifact,
                                             StartupDesiredState desired) {
  StartupChangePlanItem planned;
  planned.item_id = id;
  planned.display_name = artifact.display_name;
  planned.source_kind = artifact.source_kind;
  planned.scope = artifact.scope;
  planned.previous_state = artifact.configured_state;
  planned.desired_state = desired;
  return planned;
}

}  // namespace

std::expected<StartupChangePlan, CoreError> prepare_startup_change_plan(const StartupChangeSelection& selection,
                                                                        const StartupServiceContext& context,
                                                                        const operations::AreaServices& area) {
  if (selection.scan_id.empty() || selection.scan_id.size() > 128) {
    return std::unexpected(invalid("startup scan identifier is invalid"));
  }
  if (selection.item_ids.empty() || selection.item_ids.size() > kMaximumSelection) {
    return std::unexpected(invalid("startup change selection size is invalid"));
  }
  for (const auto& id : selection.item_ids) {
    if (id.size() != 64 || !std::ranges::all_of(id, is_hex_digit)) {
      return std::unexpected(invalid("startup item identifier is invalid"));
    }
  }
  auto guard = area.coordinator().begin_operation(OperationKind::startup_change);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto started = area.time().now();
  const auto read = context.state->catalogs.read(selection.scan_id);
  if (!read) return std::unexpected(invalid(std::string(kCatalogRefusals.text(read.error()))));
  const auto& session = *read;

  const auto stop = guard->cancellation_token();
  const auto scans = list_of(context, [stop] { return stop.stop_requested(); });
  if (stop.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
  const auto fresh_items = index_startup_session_items(scans);
  std::map<std::string_view, const StartupArtifact*> artifacts;
  for (const auto& artifact : session.catalog.artifacts) artifacts.emplace(artifact.item_id, &artifact);

  StartupChangePlan plan;
  plan.desired_state = selection.desired_state;
  const auto desired = selection.desired_state;
  using C = StartupControlCapability;
  std::vector<StartupChangePlanItem> changed_since_scan;
  for (const auto& id : unique_startup_item_ids(selection.item_ids)) {
    const auto artifact = artifacts.find(id);
    if (artifact == artifacts.end()) {
      plan.skipped_items.push_back({id, "Unknown startup item", StartupSkipReason::itemMissing});
      continue;
    }
    const auto& name = artifact->second->display_name;
    const auto skip = [&](StartupSkipReason reason) { plan.skipped_items.push_back({id, name, reason}); };
    const auto held = session.items.find(id);
    if (held == session.items.end()) {
      skip(StartupSkipReason::catalogExpired);
      continue;
    }
    const auto changed = [&](StartupSkipReason reason) {
      skip(reason);
      changed_since_scan.push_back(planned_startup_change(id, *artifact->second, desired));
    };
    const auto fresh_entry = fresh_items.find(id);
    if (fresh_entry == fresh_items.end()) {
      changed(StartupSkipReason::itemMissing);
      continue;
    }
    const auto& fresh = fresh_entry->second.first;
    if (!ws::startup_items_equal(fresh, held->second.first)) {
      changed(StartupSkipReason::itemChanged);
      continue;
    }
    if (desired == StartupDesiredState::removed) {
      if (!startup_item_supports_removal(fresh)) {
        skip(StartupSkipReason::unsupportedCapability);
        continue;
      }
    } else {
      if (fresh.control_capability != C::toggleable && fresh.control_capability != C::elevationRequired) {
        skip(StartupSkipReason::unsupportedCapability);
        continue;
      }
      if (desired == StartupDesiredState::enabled && (has(fresh.diagnostics, StartupDiagnosticCode::invalidData) ||
                                                      has(fresh.diagnostics, StartupDiagnosticCode::missingTarget))) {
        skip(StartupSkipReason::targetUnavailable);
        continue;
      }
      if (fresh.configured_state != StartupConfiguredState::enabled &&
          fresh.configured_state != StartupConfiguredState::disabled) {
        skip(StartupSkipReason::stateUnknown);
        continue;
      }
      if (static_cast<std::uint8_t>(fresh.configured_state) == static_cast<std::uint8_t>(desired)) {
        skip(StartupSkipReason::alreadyInDesiredState);
        continue;
      }
    }
    auto planned = planned_startup_change(id, *artifact->second, desired);
    if (fresh.source_kind == StartupSourceKind::scheduledTask &&
        std::ranges::any_of(fresh.triggers, [](StartupTrigger trigger) {
          return trigger != StartupTrigger::boot && trigger != StartupTrigger::userLogon;
        })) {
      planned.warnings.push_back(StartupChangeWarning::affectsOtherTriggers);
    }
    if (fresh.runtime_state == StartupRuntimeState::running || fresh.runtime_state == StartupRuntimeState::loaded) {
      planned.warnings.push_back(StartupChangeWarning::itemCurrentlyRunning);
    }
    planned.requires_elevation = fresh.control_capability == C::elevationRequired;
    plan.items.push_back(std::move(planned));
  }

  plan.created_at_ms = area.time().unix_ms();
  plan.expires_at_ms = plan.created_at_ms > std::numeric_limits<std::uint64_t>::max() - kPlanLifetimeMs
                           ? std::numeric_limits<std::uint64_t>::max()
                           : plan.created_at_ms + kPlanLifetimeMs;
  plan.plan_id =
      derive_startup_change_plan_id(session.catalog.catalog_revision, desired, plan.items, plan.expires_at_ms);
  plan.schema_version = 2;
  plan.scan_id = session.catalog.scan_id;
  plan.catalog_revision = session.catalog.catalog_revision;
  plan.requires_confirmation = !plan.items.empty();

  StoredStartupChangePlan stored{plan, {}, std::move(changed_since_scan)};
  for (const auto& planned : plan.items) {
    const auto& [item, source_id] = fresh_items.at(planned.item_id);
    stored.changes.push_back(
        {PlatformStartupChangeRequest{item, item.provider_item_id, source_id, desired}, planned.item_id});
  }
  context.state->plans.put(plan.plan_id, plan.expires_at_ms, std::move(stored));
  base::log::info(kLogTarget, "startup_change_prepared",
                  {{"operation_id", guard->operation_id()},
                   {"desired_state", base::json::enum_log_name(desired)},
                   {"target_count", plan.items.size()},
                   {"skipped_count", plan.skipped_items.size()},
                   {"expires_in_ms", kPlanLifetimeMs},
                   {"elapsed_ms", area.time().elapsed_ms(started)}});
  guard->mark_completed();
  return plan;
}

namespace {

history::StartupHistoryState history_state_of(StartupConfiguredState state) {
  using H = history::StartupHistoryState;
  return state == StartupConfiguredState::enabled    ? H::enabled
         : state == StartupConfiguredState::disabled ? H::disabled
                                                     : H::unknown;
}

// The plan item's entry, its status still to be told.
history::StartupHistoryItem startup_history_item(const StartupChangePlanItem& planned) {
  history::StartupHistoryItem item;
  item.item_id = planned.item_id;
  item.display_name = planned.display_name;
  using H = history::StartupHistoryState;
  item.previous_state = history_state_of(planned.previous_state);
  item.desired_state = planned.desired_state == StartupDesiredState::enabled    ? H::enabled
                       : planned.desired_state == StartupDesiredState::disabled ? H::disabled
                                                                                : H::removed;
  return item;
}

// An item that changed since the scan the user chose it from: left as it is, and failed.
StartupChangeItemResult changed_since_scan_result(const StartupChangePlanItem& planned) {
  StartupChangeItemResult item;
  item.item_id = planned.item_id;
  item.status = StartupChangeStatus::failed;
  item.configured_state = planned.previous_state;
  item.failure_reason = StartupChangeFailureReason::itemChanged;
  return item;
}

void tell_result(history::StartupHistoryItem& item, const StartupChangeItemResult& result) {
  item.status = static_cast<history::HistoryItemStatus>(result.status);
  if (result.failure_reason) item.failure_reason = std::string(base::json::enum_name(*result.failure_reason));
}

}  // namespace

std::vector<history::StartupHistoryItem> build_startup_history_items(std::span<const StartupChangePlanItem> plan_items,
                                                                     std::span<const StartupChangeItemResult> results) {
  std::vector<history::StartupHistoryItem> items;
  for (const auto& planned : plan_items) {
    const auto result = std::ranges::find(results, planned.item_id, &StartupChangeItemResult::item_id);
    if (result == results.end()) continue;
    items.push_back(startup_history_item(planned));
    tell_result(items.back(), *result);
  }
  return items;
}

namespace {

using StartupItemDone = std::expected<StartupChangeItemResult, operations::ItemFailure>;
using StartupChangeOutcome = operations::OperationOutcome<StartupChangeItemResult>;

// One run of a startup change plan: the plan once taken, the operation it runs in and the answer
// as members, each step of the runner a method.
class StartupChangeRun {
 public:
  StartupChangeRun(std::string_view plan_id, const std::string& authorization_prompt,
                   const StartupServiceContext& context, const operations::AreaServices& area)
      : plan_id_(plan_id), authorization_prompt_(authorization_prompt), context_(context), area_(area) {
    answer_.plan_id = std::string(plan_id);
  }
  StartupChangeRun(const StartupChangeRun&) = delete;
  StartupChangeRun& operator=(const StartupChangeRun&) = delete;

  std::expected<StartupChangeResult, CoreError> execute() {
    auto ran = operations::run_operation<std::size_t, StartupChangeItemResult>(steps(), item_indices(), area_);
    if (!ran) return std::unexpected(std::move(ran.error()));
    answer_.items = results_of(*ran);
    answer_.history_saved = !ran->record || ran->history_saved;
    if (taken_) {
      for (const auto& planned : taken_->changed_since_scan) {
        answer_.items.push_back(changed_since_scan_result(planned));
      }
    }
    for (const auto& item : answer_.items) {
      answer_.changed_count += item.status == StartupChangeStatus::changed ? 1 : 0;
      answer_.failed_count += item.status == StartupChangeStatus::failed ? 1 : 0;
    }
    return std::move(answer_);
  }

 private:
  // Each plan item is one item of the runner, applied together in one platform call; the plan is
  // read (not taken) first only to know how many there are: a plan of that id is the same plan.
  std::vector<std::size_t> item_indices() const {
    const auto peeked = context_.state->plans.peek(plan_id_);
    std::vector<std::size_t> indices(peeked ? peeked->changes.size() : 0);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    return indices;
  }

  operations::OperationSteps<std::size_t, StartupChangeItemResult> steps() {
    operations::OperationSteps<std::size_t, StartupChangeItemResult> steps;
    steps.kind = OperationKind::startup_change;
    steps.log_target = kLogTarget;
    steps.history_failed_event = "startup_history_save_failed";
    steps.history_failed_fields = &operations::history_operation_id_fields;
    steps.preflight = [this](const operations::OperationFacts& facts, std::span<const std::size_t> items,
                             const std::stop_token& stop) { return preflight(facts, items, stop); };
    // One platform call for the whole batch, one result per item; once made, it runs to its end
    // and every item reports what was done to it.
    steps.grouping = operations::ApplyGrouping::all_at_once;
    steps.apply = [this](const operations::ApplyCall<std::size_t>& call) { return apply(call.items); };
    steps.cancelled = [this](const std::size_t& i) { return cancelled(i); };
    steps.item_finished = [this](const std::size_t& i, const StartupItemDone&) { item_finished(i); };
    steps.in_flight_check = [this](const std::size_t& i) { return in_flight_check(i); };
    steps.settle = [this](const operations::OperationFacts& facts, std::span<const std::size_t>,
                          const StartupChangeOutcome&) { return settle(facts); };
    steps.history = [this](const operations::OperationFacts& facts, std::span<const std::size_t> chosen,
                           const StartupChangeOutcome& outcome) { return history(facts, chosen, outcome); };
    steps.batch_line = [this](const operations::OperationFacts&, std::span<const std::size_t>,
                              const StartupChangeOutcome& outcome) { return batch_line(outcome); };
    return steps;
  }

  // The plan is taken once the operation is held, and must still be the plan of as many items.
  std::expected<operations::PreflightVerdicts, CoreError> preflight(const operations::OperationFacts& facts,
                                                                    std::span<const std::size_t> items,
                                                                    const std::stop_token& stop) {
    started_ = area_.time().now();
    run_stop_ = stop;
    operation_id_ = facts.operation_id;
    auto held = context_.state->plans.take(plan_id_, area_.time().unix_ms());
    if (!held) {
      return std::unexpected(invalid(held.error() == operations::PendingPlanRefusal::expired
                                         ? "startup change plan has expired"
                                         : "startup change plan is unavailable or has been replaced"));
    }
    if (held->changes.size() != items.size()) {
      return std::unexpected(invalid("startup change plan is unavailable or has been replaced"));
    }
    taken_ = std::move(*held);
    const auto [sources, elevated] = counts_of(items);
    base::log::info(kLogTarget, "startup_change_execution_started",
                    {{"operation_id", facts.operation_id},
                     {"desired_state", base::json::enum_log_name(taken_->plan.desired_state)},
                     {"target_count", items.size()},
                     {"source_count", sources},
                     {"direct_count", items.size() - elevated},
                     {"elevated_count", elevated}});
    return operations::PreflightVerdicts(items.size());
  }

  // How many sources the chosen items come from, and how many of them need elevation.
  std::pair<std::size_t, std::size_t> counts_of(std::span<const std::size_t> chosen) const {
    std::set<std::string_view> sources;
    std::size_t elevated = 0;
    for (const std::size_t i : chosen) {
      const auto& request = taken_->changes[i].first;
      sources.insert(request.source_id);
      elevated += ws::startup_change_needs_elevation(request) ? 1 : 0;
    }
    return std::pair{sources.size(), elevated};
  }

  std::vector<StartupItemDone> apply(std::span<const std::size_t> chosen) {
    batch_called_ = true;
    std::vector<PlatformStartupChangeRequest> requests;
    for (const std::size_t i : chosen) requests.push_back(taken_->changes[i].first);
    ws::StartupHelperServices helper;
    helper.launch = context_.helper_launch;
    auto applied = context_.apply_changes ? context_.apply_changes(requests, authorization_prompt_)
                                          : ws::apply_windows_startup_changes(context_.windows, requests,
                                                                              ws::elevated_startup_helper(helper));
    if (applied && applied->size() == requests.size()) {
      std::vector<StartupItemDone> results;
      for (std::size_t k = 0; k < chosen.size(); ++k) {
        const auto& [request, item_id] = taken_->changes[chosen[k]];
        results.emplace_back(record_startup_change_item_result(request, item_id, (*applied)[k], operation_id_));
      }
      return results;
    }
    if (!applied) return batch_failed(chosen, applied.error());
    base::log::warn(kLogTarget, "startup_change_batch_failed",
                    {{"operation_id", operation_id_}, {"reason", "InvalidData"}});
    return failed_all(chosen,
                      platform::error::make_platform_error(platform::error::PlatformErrorCode::InvalidData,
                                                           "startup platform returned an invalid batch result count",
                                                           platform::error::MutationState::MayHaveChanged));
  }

  // The platform refused the batch as a whole: one line for it, and every item fails with its error.
  std::vector<StartupItemDone> batch_failed(std::span<const std::size_t> chosen,
                                            const platform::error::PlatformError& whole) const {
    const auto [sources, elevated] = counts_of(chosen);
    base::log::warn(kLogTarget, "startup_change_batch_failed",
                    {{"operation_id", operation_id_},
                     {"target_count", chosen.size()},
                     {"source_count", sources},
                     {"direct_count", chosen.size() - elevated},
                     {"elevated_count", elevated},
                     {"reason", platform::error::platform_error_code_name(whole.code)},
                     {"mutation_state", platform::error::mutation_state_name(whole.mutation_state)},
                     {"diagnostic_detail", bounded(whole.diagnostic)}});
    return failed_all(chosen, whole);
  }

  std::vector<StartupItemDone> failed_all(std::span<const std::size_t> chosen,
                                          const platform::error::PlatformError& error) const {
    std::vector<StartupItemDone> results;
    for (const std::size_t i : chosen) {
      results.emplace_back(record_startup_change_item_result(taken_->changes[i].first, taken_->changes[i].second,
                                                             std::unexpected(error), operation_id_));
    }
    return results;
  }

  // Cancelled before the platform was called: nothing of the item was touched. Pure, as the runner
  // may ask ahead of time; the item's line is written once the run really ends it (below).
  StartupChangeItemResult cancelled(std::size_t i) const {
    return startup_change_item_result(taken_->changes[i].first, taken_->changes[i].second,
                                      cancelled_before_the_batch());
  }

  // The batch logs what it did to each item; an item it never got was cancelled before it.
  void item_finished(std::size_t i) const {
    if (batch_called_) return;
    const auto& [request, item_id] = taken_->changes[i];
    const auto before = cancelled_before_the_batch();
    log_startup_change_item(request, item_id, before, startup_change_item_result(request, item_id, before),
                            operation_id_, "before_native_change");
  }

  // The platform changes the whole batch in one call, so a process stopped in it may have changed any
  // item: the next start reads each item's entry once to tell (`judge_stopped_startup_change`).
  std::string in_flight_check(std::size_t i) const {
    const auto& [request, item_id] = taken_->changes[i];
    return base::json::write_json(StoppedStartupItem{item_id, request.source_id}).value_or("{}");
  }

  std::expected<void, CoreError> settle(const operations::OperationFacts& facts) {
    // A plan whose every item was skipped has nothing for the runner to hand the batch, yet the
    // platform is still asked, with an empty batch, unless the run was cancelled before it.
    if (!batch_called_ && taken_ && taken_->changes.empty() && !run_stop_.stop_requested()) {
      (void)apply(std::span<const std::size_t>());
    }
    refresh_catalog_session(context_, area_, facts.operation_id, answer_.catalog);
    return {};
  }

  // An item the batch was stopped in (the runner's failure, which may have changed it) is cut short.
  // A run whose plan has no items keeps no record.
  std::optional<history::OperationRecord> history(const operations::OperationFacts& facts,
                                                  std::span<const std::size_t> chosen,
                                                  const StartupChangeOutcome& outcome) const {
    std::vector<history::StartupHistoryItem> items;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const auto& ran = outcome.items[k];
      const auto planned =
          std::ranges::find(taken_->plan.items, taken_->changes[chosen[k]].second, &StartupChangePlanItem::item_id);
      if (!ran || planned == taken_->plan.items.end()) continue;
      items.push_back(startup_history_item(*planned));
      if (ran->has_value()) {
        tell_result(items.back(), **ran);
      } else {
        items.back().status = history::HistoryItemStatus::cutShort;
      }
    }
    for (const auto& planned : taken_->changed_since_scan) {
      items.push_back(startup_history_item(planned));
      tell_result(items.back(), changed_since_scan_result(planned));
    }
    auto record = history::build_startup_management_operation_record(taken_->plan.plan_id, std::move(items),
                                                                     facts.started_at_ms, facts.finished_at_ms);
    if (!record) return std::nullopt;
    return std::move(*record);
  }

  std::optional<operations::BatchLine> batch_line(const StartupChangeOutcome& outcome) const {
    std::uint64_t changed = 0;
    std::uint64_t failed = 0;
    std::uint64_t verified = 0;
    for (const auto& item : results_of(outcome)) {
      changed += item.status == StartupChangeStatus::changed ? 1 : 0;
      failed += item.status == StartupChangeStatus::failed ? 1 : 0;
      verified += item.verified ? 1 : 0;
    }
    return operations::BatchLine{base::log::Level::Info,
                                 "startup_change_completed",
                                 {{"operation_id", operation_id_},
                                  {"desired_state", base::json::enum_log_name(taken_->plan.desired_state)},
                                  {"changed_count", changed},
                                  {"failed_count", failed},
                                  {"verified_count", verified},
                                  {"catalog_refreshed", answer_.catalog.has_value()},
                                  {"elapsed_ms", area_.time().elapsed_ms(started_)}}};
  }

  static std::vector<StartupChangeItemResult> results_of(const StartupChangeOutcome& outcome) {
    std::vector<StartupChangeItemResult> results;
    for (const auto& item : outcome.items) {
      if (item && item->has_value()) results.push_back(**item);
    }
    return results;
  }

  std::string_view plan_id_;
  const std::string& authorization_prompt_;
  const StartupServiceContext& context_;
  const operations::AreaServices& area_;
  std::optional<StoredStartupChangePlan> taken_;
  std::uint64_t operation_id_ = 0;
  // Runs from the moment the operation began, not while it waited for another.
  platform::host::MonotonicTime started_;
  StartupChangeResult answer_;
  bool batch_called_ = false;
  std::stop_token run_stop_;
};

}  // namespace

std::expected<StartupChangeResult, CoreError> execute_startup_change_plan(std::string_view plan_id,
                                                                          const std::string& authorization_prompt,
                                                                          const StartupServiceContext& context,
                                                                          const operations::AreaServices& area) {
  constexpr std::string_view kPrefix = "startup-plan-";
  if (plan_id.size() != 37 || !plan_id.starts_with(kPrefix) ||
      !std::ranges::all_of(plan_id.substr(kPrefix.size()), is_hex_digit)) {
    return std::unexpected(invalid("startup change plan identifier is invalid"));
  }
  return StartupChangeRun(plan_id, authorization_prompt, context, area).execute();
}

history::OperationRecord judge_stopped_startup_change(history::OperationRecord record,
                                                      std::span<const std::string> checks,
                                                      const StartupServiceContext& context) {
  auto* details = std::get_if<4>(&record.details);
  if (details == nullptr || checks.empty()) return record;
  // Every source listed once; a source that did not list completely proves nothing by an absence.
  const auto scans = list_of(context, [] { return false; });
  const auto listed = index_startup_session_items(scans);
  std::set<std::string> complete;
  for (const auto& scan : scans) {
    if (scan.status == StartupCoverageStatus::complete) complete.insert(scan.source_id);
  }
  using H = history::HistoryItemStatus;
  for (const auto& text : checks) {
    const auto check = base::json::read_json<StoppedStartupItem>(text);
    if (!check) continue;
    const auto item = std::ranges::find(details->items, check->item_id, &history::StartupHistoryItem::item_id);
    if (item == details->items.end()) continue;
    const auto found = listed.find(check->item_id);
    H status = H::cutShort;
    if (found == listed.end()) {
      if (complete.contains(check->source_id) && item->desired_state == history::StartupHistoryState::removed) {
        status = H::changed;
      }
    } else {
      const auto now = history_state_of(found->second.first.configured_state);
      if (item->desired_state != history::StartupHistoryState::removed && now == item->desired_state) {
        status = now == item->previous_state ? H::unchanged : H::changed;
      } else if (now == item->previous_state) {
        status = H::notReached;
      }
    }
    item->status = status;
    item->failure_reason.reset();
  }
  auto judged = history::build_startup_management_operation_record(
      details->plan_id.value_or(std::string()), details->items, record.started_at_ms, record.finished_at_ms);
  if (!judged) return record;
  judged->operation_id = record.operation_id;
  return std::move(*judged);
}

}  // namespace quillmere::core::startup
