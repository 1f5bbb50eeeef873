#include "core/privacy/privacy_service.h"

#include <array>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "base/json/enum_names.h"
#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/text/utf8_text.h"
#include "core/history/category_record_builders.h"
#include "core/operations/operation_runner.h"
#include "core/operations/sealed_plans.h"
#include "core/privacy/privacy_refusals.h"
#include "core/privacy/privacy_service_steps.h"
#include "core/privacy/privacy_traces.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/entry_metadata.h"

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

std::string privacy_kind_internal_name(PrivacyDataKind kind) { return kind_log_name(kind); }

std::expected<std::vector<PrivacyPathIdentity>, CoreError> read_privacy_path_identities(
    const PrivacySourceTarget& target) {
  std::vector<PrivacyPathIdentity> identities;
  for (const auto& path : touched_paths(target)) {
    for (const bool holding : {true, false}) {
      const fs::path at = holding ? path.parent_path() : path;
      if (at.empty() ||
          std::ranges::any_of(identities, [&](const auto& i) { return i.path == at && i.holding_folder == holding; })) {
        continue;
      }
      auto identity = read_path_identity(at, holding);
      if (!identity) return std::unexpected(identity.error());
      identities.push_back(std::move(*identity));
    }
  }
  return identities;
}

std::string privacy_plan_id(std::string_view scan_id, std::string_view revision, std::uint64_t expires_at_ms,
                            const std::vector<PrivacySourceRecord>& sources) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(scan_id);
  hasher.update(revision);
  std::array<std::uint8_t, 8> expiry{};
  for (std::size_t i = 0; i < expiry.size(); ++i) expiry[i] = static_cast<std::uint8_t>(expires_at_ms >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(expiry));
  for (const auto& source : sources) {
    hasher.update(source.token);
    hasher.update(source.fingerprint);
  }
  return shared::hash::to_hex(hasher.finalize());
}

PrivacyScanItem new_privacy_scan_item(PrivacyScanItem item) {
  const KindClass c = classify(item.kind);
  item.category = c.category;
  item.sensitivity = c.sensitivity;
  item.impact = c.impact;
  item.recommendation = c.recommendation;
  item.synchronization_may_propagate = c.sync;
  item.selected_by_default = c.by_rule && actionable_capability(item.capability) && item.item_count > 0;
  return item;
}

PrivacyCapabilityState combine_privacy_capability_states(const std::vector<PrivacyCapabilityState>& states,
                                                         std::uint64_t total_item_count) {
  for (const Cap first : {Cap::schemaUnsupported, Cap::permissionRequired, Cap::temporaryFolderUnavailable,
                          Cap::unavailable, Cap::unsupported, Cap::applicationRunning, Cap::browserRunning}) {
    if (std::ranges::find(states, first) != states.end()) return first;
  }
  return total_item_count == 0 ? Cap::empty : Cap::ready;
}

PrivacyService::PrivacyService(PrivacyServiceDependencies dependencies, const operations::AreaServices& area)
    : deps_(std::move(dependencies)), area_(area) {
  const auto& view = deps_.processes ? *deps_.processes : area.processes();
  if (!deps_.running_processes) {
    deps_.running_processes = [&processes = view](const CancellationProbe& probe)
        -> std::expected<platform::system_resources::ProcessControlSnapshot, std::string> {
      if (probe && probe()) return std::unexpected("running process capture cancelled");
      auto snapshot = platform::system_resources::visible_process_snapshot(processes);
      if (!snapshot) return std::unexpected(snapshot.error().diagnostic);
      return std::move(*snapshot);
    };
  }
  if (!deps_.process_arguments) {
    deps_.process_arguments = [&processes = view](const platform::system_resources::ProcessIdentity& identity) {
      return platform::system_resources::process_arguments(processes, identity);
    };
  }
  // A view that cannot tell counts a process as running: that may hold a clean back, never let one
  // through beside a live browser.
  if (!deps_.process_still_runs) {
    deps_.process_still_runs = [&processes = view](const platform::system_resources::ProcessIdentity& identity) {
      return !processes.still_runs || processes.still_runs(identity).has_value();
    };
  }
  if (deps_.platform == nullptr) {
    owned_platform_ = default_privacy_platform(deps_.host_platform, deps_.windows);
    deps_.platform = owned_platform_.get();
  }
  if (!deps_.close_applications) {
    deps_.close_applications = [&processes = view](const auto& targets, auto mode) {
      return shared::processes::close_application_targets(targets, mode, processes);
    };
  }
}

std::unique_ptr<PrivacySourcePlatform> default_privacy_platform(shared::HostPlatform host,
                                                                const platform::windows::api::WindowsApi& windows) {
  if (host == shared::HostPlatform::windows) return windows_privacy_sources(windows);
  // The user's own sources, or none without a home folder.
  auto folders = linux_privacy_folders_from_environment();
  if (!folders) folders = LinuxPrivacyFolders{};
  return linux_privacy_sources(std::move(*folders));
}

std::uint64_t PrivacyService::now() const { return area_.time().unix_ms(); }

std::expected<RunningPrograms, CoreError> PrivacyService::running(const CancellationProbe& probe) const {
  auto snapshot = deps_.running_processes(probe);
  if (!snapshot) {
    if (probe && probe()) return std::unexpected(shared::error::operation_cancelled_core_error());
    return std::unexpected(service_failure(snapshot.error()));
  }
  return RunningPrograms(std::move(*snapshot), deps_.process_arguments, deps_.process_still_runs);
}

// --- slots -----------------------------------------------------------------------------

std::expected<void, CoreError> PrivacyService::store_session(PrivacyScanSession session) {
  base::sync::PoisonableMutex::Lock lock(session_mutex_);
  if (!lock.usable()) return std::unexpected(service_failure("privacy scan session is unavailable"));
  session_ = std::move(session);
  return {};
}

std::expected<PrivacyScanSession, CoreError> PrivacyService::load_session() {
  base::sync::PoisonableMutex::Lock lock(session_mutex_);
  if (!lock.usable()) return std::unexpected(service_failure("privacy scan session is unavailable"));
  if (!session_) return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::session_expired));
  return *session_;
}

std::expected<void, CoreError> PrivacyService::clear_session() {
  base::sync::PoisonableMutex::Lock lock(session_mutex_);
  if (!lock.usable()) return std::unexpected(service_failure("privacy scan session is unavailable"));
  session_.reset();
  return {};
}

namespace {

// A plan the slot does not hand out: another one is held, or none is (never made, taken, or held
// past its time).
PrivacyRefusal plan_refusal(operations::PendingPlanRefusal refusal) {
  return refusal == operations::PendingPlanRefusal::replaced ? PrivacyRefusal::plan_mismatch
                                                             : PrivacyRefusal::plan_expired;
}

}  // namespace

// The plan's own refusals: a request naming another plan drops the held one as well, so that a
// page holding a stale identifier cannot leave a plan behind that it never reviewed.
std::expected<PrivacyExecutionPlanRecord, CoreError> PrivacyService::take_plan(const std::string& plan_id) {
  auto taken = plans_.take(plan_id, now());
  if (taken) return std::move(*taken);
  const PrivacyRefusal refusal = plan_refusal(taken.error());
  if (refusal == PrivacyRefusal::plan_mismatch) plans_.clear();
  return std::unexpected(kPrivacyRefusals.invalid(refusal));
}

void PrivacyService::note_closed_sources(const std::string& plan_id,
                                         const std::vector<PrivacyBrowserCloseRequirement>& closed) {
  const std::scoped_lock lock(closed_mutex_);
  if (closed_plan_ != plan_id) {
    closed_plan_ = plan_id;
    closed_owners_.clear();
  }
  for (const auto& requirement : closed) {
    for (const auto& owner : requirement.owners) {
      if (std::ranges::find(closed_owners_, owner) == closed_owners_.end()) closed_owners_.push_back(owner);
    }
  }
}

std::vector<PrivacySourceOwner> PrivacyService::closed_owners(const std::string& plan_id) {
  const std::scoped_lock lock(closed_mutex_);
  return closed_plan_ == plan_id ? closed_owners_ : std::vector<PrivacySourceOwner>{};
}

namespace {

std::expected<void, CoreError> validate_browser_request(const std::string& plan_id,
                                                        const std::vector<std::string>& source_ids) {
  if (plan_id.size() < 16 || plan_id.size() > 128)
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::plan_id_invalid));
  const std::set<std::string> distinct(source_ids.begin(), source_ids.end());
  if (source_ids.empty() || distinct.size() != source_ids.size()) {
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::browser_selection_invalid));
  }
  return {};
}

}  // namespace

std::expected<std::vector<PrivacyBrowserCloseRequirement>, CoreError> PrivacyService::check_plan(
    const std::string& plan_id, const std::vector<std::string>& source_ids) {
  auto held = plans_.look(plan_id);
  if (!held) return std::unexpected(kPrivacyRefusals.invalid(plan_refusal(held.error())));
  const PrivacyExecutionPlan* plan = &held->plan;
  if (plan->expires_at_ms < now()) return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::plan_expired));
  std::vector<PrivacyBrowserCloseRequirement> chosen;
  for (const auto& id : source_ids) {
    const auto found =
        std::ranges::find(plan->browser_close_requirements, id, &PrivacyBrowserCloseRequirement::source_id);
    if (found == plan->browser_close_requirements.end()) {
      return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::unknown_browser_source));
    }
    chosen.push_back(*found);
  }
  return chosen;
}

// --- details -----------------------------------------------------------------------------

std::expected<PrivacyDetailsPage, CoreError> PrivacyService::details(const PrivacyDetailsRequest& request) {
  if (request.limit == 0 || request.limit > 200 || request.offset > 100'000) {
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::detail_page_invalid));
  }
  auto session = load_session();
  if (!session) return std::unexpected(session.error());
  if (session->result.scan_id != request.scan_id)
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::session_expired));
  const auto found = session->sources.find(request.token);
  if (found == session->sources.end())
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::unknown_detail_token));
  const PrivacySourceRecord& record = found->second;
  const std::uint32_t rows_wanted = request.limit + 1;
  base::log::info(kPrivacyServiceLogTarget, "privacy_details_requested",
                  {{"source_id", record.item.source_id},
                   {"kind", kind_log_name(record.item.kind)},
                   {"offset", request.offset},
                   {"limit", request.limit}});
  PrivacyDetailsPresentation presentation = PrivacyDetailsPresentation::list;
  const auto platform_rows = [&](auto rows) -> std::expected<std::vector<PrivacyDetailEntry>, CoreError> {
    if (!rows) return std::unexpected(shared::error::core_error_from_platform_error(rows.error()));
    std::vector<PrivacyDetailEntry> out;
    for (const auto& row : *rows) out.push_back({privacy_detail_label(row.label), row.item_count});
    if (out.empty()) presentation = PrivacyDetailsPresentation::aggregateOnly;
    return out;
  };
  auto rows = std::visit(
      [&](const auto& target) -> std::expected<std::vector<PrivacyDetailEntry>, CoreError> {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, BrowserDatabaseTarget>) {
          return database_target_details(target, request.offset, rows_wanted);
        } else if constexpr (std::is_same_v<T, FileEntriesTarget>) {
          return read_privacy_root_entries(target.paths, request.offset, rows_wanted);
        } else if constexpr (std::is_same_v<T, SystemSourceTarget>) {
          if (!target.paths.empty()) {
            return read_privacy_system_source_details(target.kind, target.paths, request.offset, rows_wanted);
          }
          return platform_rows(deps_.platform->read_privacy_registry_details(target.kind, request.offset, rows_wanted));
        } else {
          return platform_rows(deps_.platform->read_recent_item_details(target.key, request.offset, rows_wanted));
        }
      },
      record.target);
  if (!rows) return std::unexpected(rows.error());
  show_platform_paths(*deps_.platform, touched_paths(record.target), *rows);
  PrivacyDetailsPage page;
  page.scan_id = request.scan_id;
  page.token = request.token;
  page.total_item_count = record.item.item_count;
  page.presentation = presentation;
  if (rows->size() > request.limit) {
    rows->resize(request.limit);
    page.next_offset = saturating_add(request.offset, request.limit);
  }
  page.entries = std::move(*rows);
  base::log::info(kPrivacyServiceLogTarget, "privacy_details_loaded",
                  {{"source_id", record.item.source_id},
                   {"kind", kind_log_name(record.item.kind)},
                   {"presentation", presentation == PrivacyDetailsPresentation::list ? "List" : "AggregateOnly"},
                   {"entry_count", page.entries.size()},
                   {"has_more", page.next_offset.has_value()}});
  return page;
}

// --- plans ---------------------------------------------------------------------------------

namespace {

// The programs to close first: those running when the scan looked, and those that started since
// (else the run would only be held back by them, with nothing offered to close).
std::vector<PrivacyBrowserCloseRequirement> close_requirements(const std::vector<PrivacySourceRecord>& records,
                                                               const RunningPrograms* running_now) {
  std::map<std::string, PrivacyBrowserCloseRequirement> groups;
  std::map<std::string, std::set<std::string>> names;
  for (const auto& record : records) {
    const bool ran_at_scan =
        record.item.capability == Cap::browserRunning || record.item.capability == Cap::applicationRunning;
    const bool runs_now =
        running_now != nullptr && record.item.requires_browser_close && running_now->runs(record.owner);
    if (!ran_at_scan && !runs_now) continue;
    auto& group = groups[record.item.source_id];
    if (group.source_id.empty()) {
      group.source_id = record.item.source_id;
      group.source_name = record.item.source_name;
    }
    for (const auto& name : record.owner.process_names) names[group.source_id].insert(last_component(name));
    if (std::ranges::find(group.owners, record.owner) == group.owners.end()) group.owners.push_back(record.owner);
  }
  std::vector<PrivacyBrowserCloseRequirement> out;
  for (auto& [id, group] : groups) {
    group.processes.assign(names[id].begin(), names[id].end());
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace

std::expected<PrivacyExecutionPlan, CoreError> PrivacyService::prepare(const std::string& scan_id,
                                                                       const std::vector<std::string>& tokens) {
  const std::uint64_t began = now();
  if (tokens.empty() || tokens.size() > 256)
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::selection_count_invalid));
  if (std::set<std::string>(tokens.begin(), tokens.end()).size() != tokens.size()) {
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::duplicate_tokens));
  }
  auto guard = area_.coordinator().begin_operation(shared::operations::OperationKind::privacy_execution);
  if (!guard) return std::unexpected(guard.error());
  auto session = load_session();
  if (!session) return std::unexpected(session.error());
  if (session->result.scan_id != scan_id)
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::session_expired));
  std::vector<PrivacySourceRecord> records;
  for (const auto& token : tokens) {
    const auto found = session->sources.find(token);
    if (found == session->sources.end())
      return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::unknown_token));
    const auto& item = found->second.item;
    const bool recommendation_ok = item.recommendation == PrivacyRecommendation::recommended ||
                                   item.recommendation == PrivacyRecommendation::manual;
    const bool capability_ok = item.capability == Cap::browserRunning || item.capability == Cap::applicationRunning ||
                               (item.capability == Cap::ready && item.item_count > 0);
    if (!recommendation_ok || !capability_ok)
      return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::not_actionable));
    records.push_back(found->second);
  }
  std::ranges::sort(records, {}, &PrivacySourceRecord::token);
  PrivacyExecutionPlan plan;
  plan.scan_id = session->result.scan_id;
  plan.created_at_ms = now();
  plan.expires_at_ms = saturating_add(plan.created_at_ms, kPrivacyPlanLifetimeMs);
  plan.plan_id = privacy_plan_id(session->result.scan_id, session->result.revision, plan.expires_at_ms, records);
  const auto running_now = running({});
  plan.browser_close_requirements = close_requirements(records, running_now ? &*running_now : nullptr);
  plan.requires_browser_close = !plan.browser_close_requirements.empty();
  for (const auto& record : records) {
    const auto& item = record.item;
    plan.items.push_back({record.token, item.source_id, item.source_name, item.profile_name, item.kind, item.impact,
                          item.item_count, item.estimated_bytes, item.requires_browser_close,
                          item.synchronization_may_propagate});
  }
  plans_.put(plan.plan_id, plan.expires_at_ms, {plan, std::move(records), session->result.time_range});
  const std::uint64_t finished = now();
  base::log::info(kPrivacyServiceLogTarget, "privacy_plan_prepared",
                  {{"operation_id", guard->operation_id()},
                   {"item_count", plan.items.size()},
                   {"expires_in_ms", kPrivacyPlanLifetimeMs},
                   {"elapsed_ms", finished > began ? finished - began : 0}});
  guard->mark_completed();
  return plan;
}

// --- browsers ------------------------------------------------------------------------------

std::expected<PrivacyBrowserStatus, CoreError> PrivacyService::browser_status(
    const std::string& plan_id, const std::vector<std::string>& source_ids) {
  if (auto valid = validate_browser_request(plan_id, source_ids); !valid) return std::unexpected(valid.error());
  const auto started = area_.time().now();
  auto requirements = check_plan(plan_id, source_ids);
  if (!requirements) return std::unexpected(requirements.error());
  auto index = running({});
  if (!index) return std::unexpected(index.error());
  PrivacyBrowserStatus status;
  for (const auto& requirement : *requirements) {
    auto names = running_names(*index, requirement);
    status.running_process_count += names.size();
    status.targets.push_back({requirement.source_id, std::move(names)});
  }
  status.elapsed_ms = area_.time().elapsed_ms(started);
  if (status.running_process_count > 0) {
    base::log::debug(kPrivacyServiceLogTarget, "privacy_browser_status_refreshed",
                     {{"source_count", source_ids.size()},
                      {"running_process_count", status.running_process_count},
                      {"elapsed_ms", status.elapsed_ms}});
  } else {
    base::log::info(kPrivacyServiceLogTarget, "privacy_browser_status_cleared",
                    {{"source_count", source_ids.size()}, {"elapsed_ms", status.elapsed_ms}});
  }
  return status;
}

std::expected<shared::processes::ApplicationCloseResult, CoreError> PrivacyService::close_browsers(
    const std::string& plan_id, const std::vector<std::string>& source_ids,
    shared::processes::ApplicationCloseMode mode) {
  if (auto valid = validate_browser_request(plan_id, source_ids); !valid) return std::unexpected(valid.error());
  auto guard = area_.coordinator().begin_operation(shared::operations::OperationKind::application_close);
  if (!guard) return std::unexpected(guard.error());
  auto requirements = check_plan(plan_id, source_ids);
  if (!requirements) return std::unexpected(requirements.error());
  if (requirements->size() > shared::processes::kMaximumCloseTargets) {
    return std::unexpected(kPrivacyRefusals.invalid(PrivacyRefusal::close_target_count_invalid));
  }
  auto before = running({});
  if (!before) return std::unexpected(before.error());
  // Exactly the processes the status showed are asked to close, each by its identity: another
  // profile's browser, or another program of the same name, is never touched. An owner known only by
  // its names is handed over by those names, which the close counts but never signals.
  std::vector<shared::processes::ApplicationCloseTarget> targets;
  for (const auto& requirement : *requirements) {
    shared::processes::ApplicationCloseTarget target;
    target.target_id = requirement.source_id;
    for (const auto& owner : requirement.owners) {
      if (owner.program_files.empty()) {
        for (const auto& name : owner.process_names) {
          if (std::ranges::find(target.image_names, name) == target.image_names.end()) {
            target.image_names.push_back(name);
          }
        }
        continue;
      }
      for (const auto* process : before->processes_of(owner)) {
        if (target.identities.size() == shared::processes::kMaximumCloseTargetIdentities) break;
        if (std::ranges::find(target.identities, process->identity) == target.identities.end()) {
          target.identities.push_back(process->identity);
        }
      }
    }
    if (!target.identities.empty() || !target.image_names.empty()) targets.push_back(std::move(target));
  }
  // Noted before the close is asked for: whatever it answers, these programs may have ended since.
  note_closed_sources(plan_id, *requirements);
  shared::processes::ApplicationCloseResult closed;
  closed.mode = mode;
  if (!targets.empty()) {
    auto asked = deps_.close_applications(targets, mode);
    if (!asked) return std::unexpected(asked.error());
    closed = std::move(*asked);
  }
  // The answer is what runs now, by the same rule: a target is completed only when none of its
  // processes remains, whatever the close itself reported.
  std::vector<std::string> target_ids;
  for (const auto& requirement : *requirements) target_ids.push_back(requirement.source_id);
  std::optional<std::vector<std::vector<std::string>>> remaining;
  if (auto after = running({})) {
    remaining.emplace();
    for (const auto& requirement : *requirements) {
      auto& names = remaining->emplace_back();
      for (const auto* process : requirement_processes(*after, requirement)) names.push_back(process->image_name);
    }
  }
  const auto answer = shared::processes::close_answer_from_what_remains(mode, target_ids, closed, remaining);
  base::log::info(kPrivacyServiceLogTarget, "privacy_browser_close_finished",
                  {{"operation_id", guard->operation_id()},
                   {"source_count", source_ids.size()},
                   {"remaining_process_count", answer.remaining_process_count},
                   {"failed_target_count", answer.failed_target_count}});
  guard->mark_completed();
  return answer;
}

}  // namespace quillmere::core::privacy
