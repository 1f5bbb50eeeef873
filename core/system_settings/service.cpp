#include "core/system_settings/service.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "core/history/category_record_builders.h"
#include "core/operations/catalog_slot.h"
#include "core/operations/refusals.h"
#include "core/operations/sealed_plans.h"
#include "core/system_settings/recovery.h"
#include "platform/windows/system_settings/settings_helper.h"

namespace quillmere::core::system_settings {

namespace {

namespace log = base::log;
namespace el = platform::elevation;
namespace win = platform::windows::system_settings;
using platform::error::MutationState;
using platform::error::PlatformErrorCode;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::operations::OperationKind;

constexpr std::string_view kLogTarget = "quillmere_lib::system_settings";
constexpr std::uint64_t kPlanLifetimeMs = 300000;

std::unexpected<CoreError> refuse(CoreErrorCode code, std::string text) {
  return std::unexpected(shared::error::make_core_error(code, std::move(text)));
}

}  // namespace

struct SystemSettingEvaluation {
  PlatformSystemSettingValue captured_value;
  PlatformSystemSettingValue value;
  PlatformSystemSettingValue restore_value;
  PlatformSystemSettingValue optimized_value;
  std::string setting_id;
  SystemSettingSelectionKind selection_kind = SystemSettingSelectionKind::custom;
  SystemSettingRiskLevel risk_level = SystemSettingRiskLevel::standard;
  bool requires_restart = false;
  SystemSettingCategory category = SystemSettingCategory::performance;
  bool requires_elevation = false;
  bool selected_by_default = false;
  bool restore_available = false;
  SystemSettingStatus status = SystemSettingStatus::unavailable;
  std::optional<SystemSettingDiagnostic> diagnostic;
  std::optional<std::string> unconfirmed_original;
};

struct CatalogSession {
  SystemSettingsCatalog catalog;
  std::vector<SystemSettingEvaluation> evaluations;
};

struct PlanEntry {
  PlatformSystemSettingValue expected_value;
  PlatformSystemSettingValue desired_value;
  std::string setting_id;
  SystemSettingTargetState target = SystemSettingTargetState::optimized;
  bool requires_restart = false;
  bool requires_elevation = false;
  SystemSettingCategory category = SystemSettingCategory::performance;
};

struct PreparedPlan {
  SystemSettingsChangePlan plan;
  std::vector<PlanEntry> entries;
};

class SystemSettingsState {
 public:
  explicit SystemSettingsState(const operations::AreaServices& area) : area(area) {}
  const operations::AreaServices& area;
  std::mutex platform_mutex;
  std::optional<SettingsPlatform> platform;
  operations::CatalogSlot<CatalogSession> catalogs;
  operations::PendingPlanSlot<PreparedPlan> plans;
};

namespace {

SettingsPlatform current_platform(SystemSettingsState& state) {
  const std::scoped_lock lock(state.platform_mutex);
  return state.platform ? *state.platform : SettingsPlatform{};
}

std::optional<SystemSettingDiagnostic> diagnostic_from(std::optional<win::SystemSettingReadDiagnostic> diagnostic) {
  if (!diagnostic) return std::nullopt;
  return static_cast<SystemSettingDiagnostic>(*diagnostic);
}

// Only plain values can equal a catalog value; a snapshot never does.
bool plain_equal(const PlatformSystemSettingValue& a, const PlatformSystemSettingValue& b) {
  if (std::holds_alternative<el::SettingSnapshot>(a) || std::holds_alternative<el::SettingSnapshot>(b)) return false;
  return a == b;
}

SystemSettingEvaluation evaluate_system_setting(const SystemSettingCatalogEntry& entry,
                                                const PlatformSystemSettingReading* reading) {
  SystemSettingEvaluation evaluation;
  evaluation.setting_id = std::string(entry.setting_id);
  evaluation.optimized_value = to_platform_value(entry.optimized_value);
  evaluation.restore_value = to_platform_value(entry.restore_value.value_or(entry.default_value));
  evaluation.selection_kind = entry.selection_kind;
  evaluation.risk_level = entry.risk_level;
  evaluation.requires_restart = entry.requires_restart;
  evaluation.category = entry.category;
  if (reading != nullptr) {
    evaluation.diagnostic = reading->requires_elevation == entry.requires_elevation
                                ? diagnostic_from(reading->diagnostic)
                                : std::optional(SystemSettingDiagnostic::invalidData);
    evaluation.captured_value = reading->captured_value;
    evaluation.requires_elevation = reading->requires_elevation;
  } else {
    evaluation.diagnostic = SystemSettingDiagnostic::stateUnavailable;
    evaluation.captured_value = el::SettingMissing{};
    evaluation.requires_elevation = entry.requires_elevation;
  }
  const bool stored = reading != nullptr && !std::holds_alternative<el::SettingMissing>(reading->captured_value);
  evaluation.value = stored ? reading->value : to_platform_value(entry.default_value);
  if (evaluation.diagnostic) {
    evaluation.status = SystemSettingStatus::unavailable;
  } else {
    evaluation.status = plain_equal(evaluation.value, evaluation.optimized_value) ? SystemSettingStatus::optimized
                                                                                  : SystemSettingStatus::recommended;
  }
  evaluation.selected_by_default = evaluation.status == SystemSettingStatus::recommended &&
                                   evaluation.selection_kind == SystemSettingSelectionKind::oneClick &&
                                   !weakens_security(evaluation.setting_id);
  return evaluation;
}

bool recovery_item_applies_to_setting(const RecoveryItem& item, const SystemSettingEvaluation& evaluation) {
  // The program only ever writes the catalog's optimized value, and the setting must still hold it.
  if (!(item.optimized_value == evaluation.optimized_value) || !(item.optimized_value == evaluation.value)) {
    return false;
  }
  const auto& original = item.original_value;
  if (std::holds_alternative<el::SettingMissing>(original)) return true;
  if (std::holds_alternative<el::SettingSnapshot>(original)) {
    return std::holds_alternative<el::SettingSnapshot>(evaluation.captured_value);
  }
  return original.index() == evaluation.restore_value.index() || original.index() == evaluation.optimized_value.index();
}

// Why a restore may not write the recorded original back, or nothing. What a scan captured (an
// item the program recorded itself) is put back as it was; an original the user vouched for only
// when it is a value the setting's catalog gives it (its default, its restore value, or none
// stored, which leaves the system's default in effect). Anything else could be any value of
// another's choosing, and the setting is left alone.
std::optional<CoreError> recovery_original_refusal(const RecoveryItem& item) {
  if (!item.confirmed.value_or(false)) return std::nullopt;
  const auto* entry = find_catalog_entry(item.setting_id);
  const auto& original = item.original_value;
  if (entry != nullptr) {
    if (std::holds_alternative<el::SettingMissing>(original)) return std::nullopt;
    if (plain_equal(original, to_platform_value(entry->default_value))) return std::nullopt;
    if (entry->restore_value && plain_equal(original, to_platform_value(*entry->restore_value))) return std::nullopt;
  }
  CoreError error = shared::error::make_core_error(
      CoreErrorCode::InvalidInput,
      "the recorded original of " + item.setting_id +
          " is not a value this setting can be restored to: a restore writes only the setting's default or "
          "restore value, or the value a scan captured");
  error.reason = shared::error::CoreErrorReason::RecoveryOriginalNotAllowed;
  return error;
}

std::string catalog_revision(const std::vector<SystemSettingEvaluation>& evaluations) {
  std::string text = "[";
  for (std::size_t i = 0; i < evaluations.size(); ++i) {
    const auto& evaluation = evaluations[i];
    if (i > 0) text.push_back(',');
    text.push_back('[');
    base::json::append_quoted(text, evaluation.setting_id);
    text.push_back(',');
    text += compact_value_text(evaluation.captured_value);
    text.push_back(',');
    if (evaluation.diagnostic) {
      base::json::append_quoted(
          text, base::json::Enum<SystemSettingDiagnostic>::names[static_cast<std::size_t>(*evaluation.diagnostic)]);
    } else {
      text += "null";
    }
    text.push_back(']');
  }
  text.push_back(']');
  return win::blake3_hex_digest(text);
}

std::expected<CatalogSession, CoreError> build_system_settings_catalog(const SettingsPlatform& platform,
                                                                       const operations::AreaServices& area,
                                                                       const std::function<bool()>& cancelled) {
  const auto started = area.time().now();
  const auto catalog = system_setting_catalog();
  std::vector<std::string> ids;
  ids.reserve(catalog.size());
  for (const auto& entry : catalog) ids.emplace_back(entry.setting_id);
  const auto readings = platform.read(ids, cancelled);
  if (cancelled && cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
  std::map<std::string_view, const PlatformSystemSettingReading*> by_id;
  for (const auto& reading : readings) {
    if (find_catalog_entry(reading.setting_id) == nullptr) {
      return refuse(CoreErrorCode::Platform, "system settings adapter returned an unknown setting");
    }
    if (!by_id.emplace(reading.setting_id, &reading).second) {
      return refuse(CoreErrorCode::Platform, "system settings adapter returned a duplicate setting");
    }
  }
  CatalogSession session;
  for (const auto& entry : catalog) {
    const auto found = by_id.find(entry.setting_id);
    session.evaluations.push_back(evaluate_system_setting(entry, found == by_id.end() ? nullptr : found->second));
  }
  auto recovery = load_system_settings_recovery(area.storage());
  if (!recovery) return std::unexpected(recovery.error());
  bool recovery_available = false;
  if (*recovery) {
    std::map<std::string_view, const RecoveryItem*> items;
    for (const auto& item : (*recovery)->items) items.emplace(item.setting_id, &item);
    for (auto& evaluation : session.evaluations) {
      if (evaluation.status == SystemSettingStatus::unavailable) continue;
      const auto found = items.find(evaluation.setting_id);
      if (found == items.end() || !recovery_item_applies_to_setting(*found->second, evaluation)) continue;
      // An unverified original is shown, and offered only once the user confirms it.
      if (!found->second->verified) {
        evaluation.unconfirmed_original = compact_value_text(found->second->original_value);
        continue;
      }
      if (auto refused = recovery_original_refusal(*found->second)) {
        log::warn(kLogTarget, "system_settings_recovery_original_refused",
                  {{"setting_id", evaluation.setting_id}, {"error", refused->diagnostic}});
        continue;
      }
      evaluation.restore_available = true;
      recovery_available = true;
    }
  }
  auto& result = session.catalog;
  result.scanned_at_ms = area.time().unix_ms();
  result.catalog_revision = catalog_revision(session.evaluations);
  const std::vector<std::string> parts{result.catalog_revision, std::to_string(result.scanned_at_ms)};
  result.scan_id = derive_system_settings_identifier("system-settings-scan", parts);
  for (const auto& evaluation : session.evaluations) {
    result.items.push_back({evaluation.setting_id, evaluation.category, evaluation.selection_kind,
                            evaluation.risk_level, evaluation.status, evaluation.selected_by_default,
                            evaluation.restore_available, evaluation.requires_restart, evaluation.requires_elevation,
                            evaluation.diagnostic, evaluation.unconfirmed_original});
    auto& summary = result.summary;
    ++summary.item_count;
    summary.recommended_count += evaluation.status == SystemSettingStatus::recommended ? 1 : 0;
    summary.optimized_count += evaluation.status == SystemSettingStatus::optimized ? 1 : 0;
    summary.unavailable_count += evaluation.status == SystemSettingStatus::unavailable ? 1 : 0;
    summary.selected_count += evaluation.selected_by_default ? 1 : 0;
  }
  result.elapsed_ms = area.time().elapsed_ms(started);
  result.recovery_available = recovery_available;
  return session;
}

void store_session(SystemSettingsState& state, CatalogSession session) {
  auto id = session.catalog.scan_id;
  state.catalogs.put(std::move(id), std::move(session));
}

// The catalog is held until the next scan; it neither expires nor tracks a revision.
constexpr operations::RefusalTable<operations::CatalogRefusal, 4> kCatalogRefusals{{{
    {operations::CatalogRefusal::unknown, "unknown", "scan system settings before preparing changes"},
    {operations::CatalogRefusal::replaced, "replaced", "system settings catalog session has expired"},
    {operations::CatalogRefusal::expired, "expired", "system settings catalog session has expired"},
    {operations::CatalogRefusal::stale, "stale", "system settings catalog session has expired"},
}}};

}  // namespace

SettingsPlatform default_settings_platform(const platform::windows::api::WindowsApi& windows,
                                           const platform::elevation::HelperLaunch& launch) {
  SettingsPlatform platform;
  platform.read = [windows](std::span<const std::string> ids, const std::function<bool()>& cancelled) {
    return win::read_windows_system_settings(windows, ids, cancelled);
  };
  win::SettingsHelperServices helper;
  helper.launch = launch;
  platform.apply = [windows, helper](std::span<const PlatformSystemSettingChangeRequest> requests) {
    return win::apply_windows_system_settings(windows, requests,
                                              [&helper](std::span<const PlatformSystemSettingChangeRequest> batch) {
                                                return win::run_system_settings_helper_batch(batch, helper);
                                              });
  };
  return platform;
}

std::shared_ptr<SystemSettingsState> make_system_settings_state(SettingsPlatform platform,
                                                                const operations::AreaServices& area) {
  auto state = std::make_shared<SystemSettingsState>(area);
  set_settings_platform(*state, std::move(platform));
  return state;
}

void set_settings_platform(SystemSettingsState& state, SettingsPlatform platform) {
  const std::scoped_lock lock(state.platform_mutex);
  if (!platform.read) {
    state.platform.reset();
  } else {
    state.platform = std::move(platform);
  }
}

std::string derive_system_settings_identifier(std::string_view label, std::span<const std::string> parts) {
  std::string text(label);
  for (const auto& part : parts) {
    text.push_back('\0');
    text += part;
  }
  return std::string(label) + "-" + win::blake3_hex_digest(text).substr(0, 24);
}

std::expected<SystemSettingsCatalog, CoreError> scan_system_settings_catalog(SystemSettingsState& state) {
  const SettingsPlatform platform = current_platform(state);
  if (!platform.read) return std::unexpected(shared::error::storage_paths_not_configured_core_error());
  auto guard = state.area.coordinator().begin_operation(OperationKind::system_settings_scan);
  if (!guard) return std::unexpected(guard.error());
  const auto stop = guard->cancellation_token();
  auto built = build_system_settings_catalog(platform, state.area, [stop] { return stop.stop_requested(); });
  if (!built) return std::unexpected(built.error());
  SystemSettingsCatalog catalog = built->catalog;
  store_session(state, std::move(*built));
  std::uint64_t restorable = 0;
  for (const auto& item : catalog.items) restorable += item.restore_available ? 1 : 0;
  log::info(kLogTarget, "system_settings_catalog_scanned",
            {{"operation_id", guard->operation_id()},
             {"platform", "Windows"},
             {"item_count", catalog.summary.item_count},
             {"recommended_count", catalog.summary.recommended_count},
             {"selected_count", catalog.summary.selected_count},
             {"restorable_count", restorable},
             {"unavailable_count", catalog.summary.unavailable_count},
             {"elapsed_ms", catalog.elapsed_ms}});
  guard->mark_completed();
  return catalog;
}

std::expected<SystemSettingsCatalog, CoreError> confirm_system_settings_recovery_original(SystemSettingsState& state,
                                                                                          std::string_view setting_id) {
  if (setting_id.empty() || setting_id.size() > 128) {
    return refuse(CoreErrorCode::InvalidInput, "system setting identifier is invalid");
  }
  const SettingsPlatform platform = current_platform(state);
  if (!platform.read) return std::unexpected(shared::error::storage_paths_not_configured_core_error());
  auto guard = state.area.coordinator().begin_operation(OperationKind::system_settings_change);
  if (!guard) return std::unexpected(guard.error());
  const std::string operation_id = std::to_string(guard->operation_id());
  if (auto confirmed = confirm_system_settings_recovery_item(state.area.storage(), setting_id, operation_id,
                                                             state.area.time(), recovery_original_refusal);
      !confirmed) {
    return std::unexpected(confirmed.error());
  }
  auto built = build_system_settings_catalog(platform, state.area, {});
  if (!built) return std::unexpected(built.error());
  SystemSettingsCatalog catalog = built->catalog;
  store_session(state, std::move(*built));
  guard->mark_completed();
  return catalog;
}

std::expected<SystemSettingsChangePlan, CoreError> prepare_system_settings_change_plan(
    SystemSettingsState& state, const SystemSettingsChangeSelection& selection) {
  if (selection.scan_id.empty() || selection.scan_id.size() > 128) {
    return refuse(CoreErrorCode::InvalidInput, "system settings scan identifier is invalid");
  }
  if (selection.items.empty() || selection.items.size() > 256) {
    return refuse(CoreErrorCode::InvalidInput, "system settings selection is invalid");
  }
  std::set<std::string_view> seen;
  for (const auto& item : selection.items) {
    if (item.setting_id.empty() || item.setting_id.size() > 128) {
      return refuse(CoreErrorCode::InvalidInput, "system setting identifier is invalid");
    }
  }
  for (const auto& item : selection.items) {
    if (!seen.insert(item.setting_id).second) {
      return refuse(CoreErrorCode::InvalidInput, "system settings selection contains duplicate identifiers");
    }
  }
  const SettingsPlatform platform = current_platform(state);
  if (!platform.read) return std::unexpected(shared::error::storage_paths_not_configured_core_error());
  auto guard = state.area.coordinator().begin_operation(OperationKind::system_settings_change);
  if (!guard) return std::unexpected(guard.error());
  const auto session = state.catalogs.read(selection.scan_id);
  if (!session) return refuse(CoreErrorCode::InvalidInput, std::string(kCatalogRefusals.text(session.error())));
  auto recovery = load_system_settings_recovery(state.area.storage());
  if (!recovery) return std::unexpected(recovery.error());
  std::map<std::string_view, const RecoveryItem*> recorded;
  if (*recovery) {
    for (const auto& item : (*recovery)->items) {
      if (item.verified && !recovery_original_refusal(item)) recorded.emplace(item.setting_id, &item);
    }
  }
  PreparedPlan prepared;
  auto& plan = prepared.plan;
  plan.scan_id = session->catalog.scan_id;
  plan.catalog_revision = session->catalog.catalog_revision;
  plan.created_at_ms = state.area.time().unix_ms();
  plan.expires_at_ms =
      plan.created_at_ms > UINT64_MAX - kPlanLifetimeMs ? UINT64_MAX : plan.created_at_ms + kPlanLifetimeMs;
  using Skip = SystemSettingSkipReason;
  for (const auto& item : selection.items) {
    const SystemSettingEvaluation* evaluation = nullptr;
    for (const auto& candidate : session->evaluations) {
      if (candidate.setting_id == item.setting_id) evaluation = &candidate;
    }
    const auto skip = [&](Skip reason) { plan.skipped_items.push_back({item.setting_id, reason}); };
    if (evaluation == nullptr) {
      skip(Skip::settingMissing);
      continue;
    }
    if (evaluation->status == SystemSettingStatus::unavailable) {
      skip(evaluation->diagnostic == SystemSettingDiagnostic::unsupported ? Skip::unsupported : Skip::stateUnavailable);
      continue;
    }
    const bool optimize = item.target == SystemSettingTargetState::optimized;
    if (optimize && evaluation->status == SystemSettingStatus::optimized) {
      skip(Skip::alreadyOptimized);
      continue;
    }
    if (!optimize && evaluation->status == SystemSettingStatus::recommended && !evaluation->restore_available) {
      skip(Skip::alreadyDefault);
      continue;
    }
    PlatformSystemSettingValue desired;
    if (optimize) {
      desired = evaluation->optimized_value;
    } else if (const auto found = recorded.find(item.setting_id);
               found != recorded.end() && recovery_item_applies_to_setting(*found->second, *evaluation)) {
      desired = found->second->original_value;
    } else if (evaluation->restore_available) {
      skip(Skip::settingChanged);
      continue;
    } else {
      desired = evaluation->restore_value;
    }
    prepared.entries.push_back({evaluation->captured_value, std::move(desired), item.setting_id, item.target,
                                evaluation->requires_restart, evaluation->requires_elevation, evaluation->category});
  }
  std::vector<PlanLabelSource> sources;
  for (const auto& entry : prepared.entries) {
    sources.push_back({entry.setting_id, entry.target});
    plan.items.push_back(
        {entry.setting_id, entry.category, entry.target, entry.requires_restart, entry.requires_elevation});
    plan.requires_restart = plan.requires_restart || entry.requires_restart;
  }
  std::string joined;
  for (const auto& label : system_settings_plan_item_labels(sources)) {
    if (!joined.empty()) joined.push_back('|');
    joined += label;
  }
  const std::vector<std::string> parts{plan.catalog_revision, std::to_string(plan.created_at_ms), joined};
  plan.plan_id = derive_system_settings_identifier("system-settings-plan", parts);
  plan.requires_confirmation = !prepared.entries.empty();
  SystemSettingsChangePlan answer = plan;
  std::size_t enable_count = 0;
  for (const auto& entry : prepared.entries)
    enable_count += entry.target == SystemSettingTargetState::optimized ? 1 : 0;
  state.plans.put(answer.plan_id, answer.expires_at_ms, std::move(prepared));
  log::info(kLogTarget, "system_settings_change_prepared",
            {{"operation_id", guard->operation_id()},
             {"target_count", answer.items.size()},
             {"enable_count", enable_count},
             {"restore_count", answer.items.size() - enable_count},
             {"skipped_count", answer.skipped_items.size()},
             {"restart_required", answer.requires_restart}});
  guard->mark_completed();
  return answer;
}

namespace {

using SettingsChangeOutcome = operations::OperationOutcome<SystemSettingChangeItemResult>;

// One run of a system settings plan: the recovery record it keeps the originals in, the results of
// the one platform call and the answer as members, each step of the runner a method.
class SystemSettingsChangeRun {
 public:
  SystemSettingsChangeRun(SystemSettingsState& state, std::string_view plan_id, SettingsPlatform platform)
      : state_(state), plan_id_(plan_id), platform_(std::move(platform)) {
    // The entries are read here and the plan is taken out once the operation is held.
    if (auto held = state_.plans.peek(plan_id_)) entries_ = held->entries;
    for (const auto& entry : entries_) {
      recovery_entries_.push_back({entry.setting_id, entry.target, entry.expected_value, entry.desired_value});
    }
    result_.plan_id = std::string(plan_id_);
  }
  SystemSettingsChangeRun(const SystemSettingsChangeRun&) = delete;
  SystemSettingsChangeRun& operator=(const SystemSettingsChangeRun&) = delete;

  std::expected<SystemSettingsChangeResult, CoreError> execute() {
    auto ran = operations::run_operation<PlanEntry, SystemSettingChangeItemResult>(steps(), entries_, state_.area);
    if (!ran) return std::unexpected(ran.error());
    result_.history_saved = !ran->record || ran->history_saved;
    return std::move(result_);
  }

 private:
  operations::OperationSteps<PlanEntry, SystemSettingChangeItemResult> steps() {
    operations::OperationSteps<PlanEntry, SystemSettingChangeItemResult> steps;
    steps.kind = OperationKind::system_settings_change;
    steps.log_target = kLogTarget;
    steps.history_failed_event = "system_settings_history_save_failed";
    steps.history_failed_fields = &operations::history_operation_id_fields;
    steps.preflight = [this](const operations::OperationFacts& facts, std::span<const PlanEntry> items,
                             const std::stop_token& stop) { return preflight(facts, items, stop); };
    // One platform call for the whole plan, so that the elevated changes go to the helper as one batch.
    steps.grouping = operations::ApplyGrouping::all_at_once;
    steps.apply = [this](const operations::ApplyCall<PlanEntry>& call) { return apply(call.items); };
    steps.in_flight_check = &in_flight_check;
    steps.settle = [this](const operations::OperationFacts&, std::span<const PlanEntry>,
                          const SettingsChangeOutcome&) { return settle(); };
    // A plan without entries keeps no record.
    if (!entries_.empty()) {
      steps.history = [this](const operations::OperationFacts& facts, std::span<const PlanEntry>,
                             const SettingsChangeOutcome& outcome) { return history(facts, outcome); };
    }
    steps.batch_line = [this](const operations::OperationFacts&, std::span<const PlanEntry>,
                              const SettingsChangeOutcome& outcome) { return batch_line(outcome); };
    return steps;
  }

  // The plan is taken, and the originals are on disk before the first setting is touched.
  std::expected<operations::PreflightVerdicts, CoreError> preflight(const operations::OperationFacts& facts,
                                                                    std::span<const PlanEntry> items,
                                                                    const std::stop_token& stop) {
    operation_id_ = std::to_string(facts.operation_id);
    if (auto held = state_.plans.take(plan_id_, state_.area.time().unix_ms()); !held) {
      return refuse(CoreErrorCode::InvalidInput, held.error() == operations::PendingPlanRefusal::expired
                                                     ? "system settings change plan has expired"
                                                     : "system settings change plan is unavailable");
    }
    if (stop.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
    auto loaded = load_system_settings_recovery(state_.area.storage());
    if (!loaded) return std::unexpected(loaded.error());
    loaded_ = std::move(*loaded);
    merged_ = merge_system_settings_recovery_items(loaded_, recovery_entries_);
    if (!merged_.empty()) {
      if (auto saved = save_system_settings_recovery(state_.area.storage(), plan_id_, merged_, operation_id_,
                                                     state_.area.time());
          !saved) {
        return std::unexpected(saved.error());
      }
    }
    return operations::PreflightVerdicts(items.size());
  }

  std::vector<std::expected<SystemSettingChangeItemResult, operations::ItemFailure>> apply(
      std::span<const PlanEntry> chosen) {
    std::vector<PlatformSystemSettingChangeRequest> requests;
    for (const auto& planned : chosen) {
      requests.push_back({planned.setting_id, planned.expected_value, planned.desired_value});
    }
    auto applied = platform_.apply(requests);
    std::vector<SystemSettingChangeItemResult> results;
    if (!applied) {
      log::warn(kLogTarget, "system_settings_change_batch_failed",
                {{"operation_id", operation_id_},
                 {"code", platform::error::platform_error_code_name(applied.error().code)},
                 {"error", applied.error().diagnostic}});
      results = failed_all(chosen, history::system_setting_change_outcome(applied.error().code),
                           applied.error().mutation_state == MutationState::MayHaveChanged);
    } else if (applied->size() != chosen.size()) {
      log::error(kLogTarget, "system_settings_change_batch_count_invalid",
                 {{"operation_id", operation_id_},
                  {"expected_count", chosen.size()},
                  {"actual_count", applied->size()}});
      results = failed_all(chosen, SystemSettingChangeOutcome::platformFailure, true);
    } else {
      for (std::size_t i = 0; i < chosen.size(); ++i) results.push_back(item_result(chosen[i], (*applied)[i]));
    }
    results_ = std::move(results);
    std::vector<std::expected<SystemSettingChangeItemResult, operations::ItemFailure>> answered;
    for (const auto& result : *results_) answered.emplace_back(result);
    return answered;
  }

  // Every entry of the call fails for the same reason; `uncertain`: the batch may have changed them.
  std::vector<SystemSettingChangeItemResult> failed_all(std::span<const PlanEntry> chosen,
                                                        SystemSettingChangeOutcome reason, bool uncertain) {
    std::vector<SystemSettingChangeItemResult> results;
    for (const auto& planned : chosen) {
      results.push_back({planned.setting_id, false, SystemSettingChangeStatus::failed, reason});
      if (uncertain) uncertain_.insert(planned.setting_id);
    }
    return results;
  }

  // What the platform did to one entry: failed, changed (or found as wanted) and read back, or
  // changed without the reading confirming it.
  SystemSettingChangeItemResult item_result(const PlanEntry& planned, const SettingOutcome& outcome) {
    if (!outcome) {
      const auto& failure = outcome.error();
      if (failure.mutation_state == MutationState::MayHaveChanged) uncertain_.insert(planned.setting_id);
      log::warn(kLogTarget, "system_setting_change_failed",
                {{"operation_id", operation_id_},
                 {"setting_id", planned.setting_id},
                 {"code", platform::error::platform_error_code_name(failure.code)},
                 {"mutation_state", platform::error::mutation_state_name(failure.mutation_state)},
                 {"error", failure.diagnostic}});
      return {planned.setting_id, false, SystemSettingChangeStatus::failed,
              history::system_setting_change_outcome(failure.code)};
    }
    if (outcome->verified) {
      log::info(kLogTarget, "system_setting_change_completed",
                {{"operation_id", operation_id_},
                 {"setting_id", planned.setting_id},
                 {"target", target_log_name(planned.target)},
                 {"changed", outcome->changed},
                 {"verified", true},
                 {"restart_required", planned.requires_restart}});
      return {planned.setting_id, true,
              outcome->changed ? SystemSettingChangeStatus::changed : SystemSettingChangeStatus::unchanged,
              std::nullopt};
    }
    uncertain_.insert(planned.setting_id);
    log::warn(kLogTarget, "system_setting_change_verification_failed",
              {{"operation_id", operation_id_},
               {"setting_id", planned.setting_id},
               {"mutation_state", "may_have_changed"}});
    return {planned.setting_id, false, SystemSettingChangeStatus::failed,
            SystemSettingChangeOutcome::verificationFailed};
  }

  // The plan is changed in one call, so a process stopped in it may have changed any setting: the
  // next start reads each one once to tell (`judge_stopped_settings_change`).
  static std::string in_flight_check(const PlanEntry& entry) {
    return base::json::write_json(
               PlatformSystemSettingChangeRequest{entry.setting_id, entry.expected_value, entry.desired_value})
        .value_or("{}");
  }

  std::expected<void, CoreError> settle() {
    const auto& results = results_ ? *results_ : std::vector<SystemSettingChangeItemResult>{};
    std::vector<RecoveryEntryResult> recovery_results;
    for (const auto& result : results) recovery_results.push_back({result.setting_id, result.verified, result.status});
    record_exists_ = reconcile_system_settings_recovery(state_.area.storage(), loaded_, plan_id_, merged_,
                                                        recovery_entries_, recovery_results, uncertain_,
                                                        operation_id_, state_.area.time());
    // A failed rescan leaves the previous session and the answer without a catalog.
    if (auto rebuilt = build_system_settings_catalog(platform_, state_.area, {})) {
      catalog_ = rebuilt->catalog;
      store_session(state_, std::move(*rebuilt));
    }
    return {};
  }

  std::optional<history::OperationRecord> history(const operations::OperationFacts& facts,
                                                  const SettingsChangeOutcome& outcome) const {
    std::vector<history::SystemOptimizationHistoryItem> items;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const auto& ran = outcome.items[i];
      if (!ran) continue;
      const bool optimized = entries_[i].target == SystemSettingTargetState::optimized;
      if (!ran->has_value()) {
        // The batch the process stopped in: the next start tells what became of it.
        items.push_back({entries_[i].setting_id, history::HistoryItemStatus::cutShort, std::nullopt, optimized});
        continue;
      }
      const auto& result = **ran;
      items.push_back({result.setting_id, history_item_status(result.status), result.failure_reason, optimized});
    }
    auto record = history::build_system_optimization_operation_record(std::string(plan_id_), std::move(items),
                                                                      facts.started_at_ms, facts.finished_at_ms);
    if (!record) return std::nullopt;
    return std::move(*record);
  }

  // The answer, also what the end line tells.
  void fill_answer() {
    result_.items = results_ ? *results_ : std::vector<SystemSettingChangeItemResult>{};
    for (const auto& item : result_.items) {
      result_.changed_count += item.status == SystemSettingChangeStatus::changed ? 1 : 0;
      result_.failed_count += item.status == SystemSettingChangeStatus::failed ? 1 : 0;
      // The results are of the entries the batch was given, which need not be every entry.
      const auto restarts = [&](const PlanEntry& entry) {
        return entry.setting_id == item.setting_id && entry.requires_restart;
      };
      if (item.status == SystemSettingChangeStatus::changed && std::ranges::any_of(entries_, restarts)) {
        result_.requires_restart = true;
      }
    }
    result_.catalog = catalog_;
    result_.recovery_available = catalog_ ? catalog_->recovery_available : record_exists_;
  }

  // A run cancelled before the batch ends with the cancellation, and without an end line.
  std::optional<operations::BatchLine> batch_line(const SettingsChangeOutcome& outcome) {
    if (outcome.cancelled) return std::nullopt;
    fill_answer();
    return operations::BatchLine{log::Level::Info,
                                 "system_settings_change_finished",
                                 {{"operation_id", operation_id_},
                                  {"changed_count", result_.changed_count},
                                  {"failed_count", result_.failed_count},
                                  {"uncertain_mutation_count", uncertain_.size()},
                                  {"recovery_available", result_.recovery_available}}};
  }

  SystemSettingsState& state_;
  std::string_view plan_id_;
  const SettingsPlatform platform_;
  std::vector<PlanEntry> entries_;
  std::optional<RecoveryDocument> loaded_;
  std::vector<RecoveryItem> merged_;
  std::vector<RecoveryPlanEntry> recovery_entries_;
  std::optional<std::vector<SystemSettingChangeItemResult>> results_;
  std::set<std::string> uncertain_;
  bool record_exists_ = false;
  std::optional<SystemSettingsCatalog> catalog_;
  std::string operation_id_;
  SystemSettingsChangeResult result_;
};

}  // namespace

std::expected<SystemSettingsChangeResult, CoreError> execute_system_settings_change_plan(SystemSettingsState& state,
                                                                                         std::string_view plan_id) {
  if (plan_id.empty() || plan_id.size() > 128) {
    return refuse(CoreErrorCode::InvalidInput, "system settings plan identifier is invalid");
  }
  SettingsPlatform platform = current_platform(state);
  if (!platform.read) return std::unexpected(shared::error::storage_paths_not_configured_core_error());
  return SystemSettingsChangeRun(state, plan_id, std::move(platform)).execute();
}

history::OperationRecord judge_stopped_settings_change(history::OperationRecord record,
                                                       std::span<const std::string> checks,
                                                       const SettingsPlatform& platform) {
  auto* details = std::get_if<5>(&record.details);
  if (details == nullptr || checks.empty() || !platform.read) return record;
  std::vector<PlatformSystemSettingChangeRequest> stopped;
  std::vector<std::string> ids;
  for (const auto& text : checks) {
    auto check = base::json::read_json<PlatformSystemSettingChangeRequest>(text);
    if (!check) continue;
    ids.push_back(check->setting_id);
    stopped.push_back(std::move(*check));
  }
  // Each setting read once; one that cannot be read stays cut short.
  const auto readings = platform.read(ids, [] { return false; });
  for (const auto& check : stopped) {
    const auto item =
        std::ranges::find(details->items, check.setting_id, &history::SystemOptimizationHistoryItem::setting_id);
    const auto reading = std::ranges::find(readings, check.setting_id, &PlatformSystemSettingReading::setting_id);
    if (item == details->items.end()) continue;
    item->status = history::HistoryItemStatus::cutShort;
    item->failure_reason.reset();
    if (reading == readings.end() || reading->diagnostic) continue;
    if (reading->captured_value == check.desired_value || reading->value == check.desired_value) {
      item->status = history::HistoryItemStatus::changed;
    } else if (reading->captured_value == check.expected_value) {
      item->status = history::HistoryItemStatus::notReached;
    }
  }
  auto judged = history::build_system_optimization_operation_record(details->plan_id, details->items,
                                                                    record.started_at_ms, record.finished_at_ms);
  if (!judged) return record;
  judged->operation_id = record.operation_id;
  return std::move(*judged);
}

}  // namespace quillmere::core::system_settings
