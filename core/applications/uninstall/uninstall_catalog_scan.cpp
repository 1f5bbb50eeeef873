#include "core/applications/uninstall/uninstall_catalog_scan.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <variant>

#include "base/log/log.h"
#include "base/text/bounded_text.h"
#include "core/applications/uninstall/native_uninstall_component.h"
#include "core/applications/uninstall/system_classification.h"
#include "platform/applications/application_id.h"
#include "platform/host/named_thread.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory/platform_inventory.h"
#include "platform/windows/uninstall/registered_command.h"
#include "platform/windows/windows_paths.h"
#include "platform/windows/windows_process_control.h"

namespace quillmere::core::applications::uninstall {
namespace {

using platform::inventory::InstalledApplicationRecord;
using shared::progress::ScanProgressStage;
constexpr std::string_view kCatalogTarget = "quillmere_core::applications::uninstall::service";

std::uint64_t catalog_ms(platform::host::MonotonicTime::duration duration) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

shared::error::CoreError catalog_cancelled() {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationCancelled, "operation cancelled");
}

bool catalog_path_readable(const platform::windows::api::WindowsApi& windows, std::string_view windows_path) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return false;
  return mapper->to_host_existing(windows_path).has_value();
}

struct MethodTraits {
  std::optional<ApplicationInstallerKind> installer;
  std::optional<ApplicationUninstallExecutionMode> mode;
  ApplicationUninstallCapability idle = ApplicationUninstallCapability::viewOnly;
};

MethodTraits method_traits(const std::optional<platform::inventory::NativeUninstallCommand>& method) {
  using K = ApplicationInstallerKind;
  using M = ApplicationUninstallExecutionMode;
  using C = ApplicationUninstallCapability;
  if (!method) return {};
  return std::visit(
      [](const auto& m) -> MethodTraits {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, platform::inventory::MsiUninstall>) {
          return {K::windowsMsi, M::silent, m.machine_context ? C::requiresElevation : C::ready};
        } else if constexpr (std::is_same_v<T, platform::inventory::PackagedUninstall>) {
          return {K::windowsAppx, M::silent, C::ready};
        } else if constexpr (std::is_same_v<T, platform::inventory::ScoopUninstall>) {
          return {K::windowsScoop, M::silent, C::ready};
        } else if constexpr (std::is_same_v<T, platform::inventory::ChocolateyUninstall>) {
          return {K::windowsChocolatey, M::externalClient, C::requiresElevation};
        } else {
          const bool winget = m.command_kind == platform::inventory::RegisteredCommandKind::wingetProduct;
          return {K::windowsRegistered, winget ? M::externalClient : M::interactive, C::ready};
        }
      },
      *method);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Each candidate looks at its paths on disk; spread over a few threads, the lookups of
// thousands of candidates wait on the file system side by side instead of one after another.
constexpr std::size_t kCandidateThreads = 4;
constexpr std::size_t kCandidatesPerThread = 256;

std::vector<ApplicationUninstallCandidate> build_uninstall_candidates(
    const platform::windows::api::WindowsApi& windows, std::span<const InstalledApplicationRecord* const> applications,
    const catalog::InventoryProcessIndex& index) {
  std::vector<ApplicationUninstallCandidate> candidates(applications.size());
  const auto build_range = [&](std::size_t first, std::size_t last) {
    for (std::size_t at = first; at < last; ++at)
      candidates[at] = build_uninstall_candidate(windows, *applications[at], index);
  };
  const std::size_t threads = std::clamp<std::size_t>(applications.size() / kCandidatesPerThread, 1, kCandidateThreads);
  const std::size_t share = (applications.size() + threads - 1) / threads;
  {
    std::vector<platform::host::NamedThread> helpers;
    // A share no thread could be had for is built here, after this thread's own.
    std::vector<std::size_t> unstarted;
    for (std::size_t thread = 1; thread < threads; ++thread) {
      const std::size_t first = thread * share;
      const std::size_t last = std::min(applications.size(), (thread + 1) * share);
      auto started = platform::host::NamedThread::start("uninstall catalog",
                                                        [&build_range, first, last] { build_range(first, last); });
      if (started) {
        helpers.push_back(std::move(*started));
      } else {
        unstarted.push_back(thread);
      }
    }
    build_range(0, std::min(applications.size(), share));
    for (const std::size_t thread : unstarted) {
      build_range(thread * share, std::min(applications.size(), (thread + 1) * share));
    }
  }
  return candidates;
}

// By name without regard to ASCII case, then by id. Each key is folded once and the candidates
// are moved once, instead of folding both names and moving whole candidates at every comparison.
void sort_uninstall_candidates(std::vector<ApplicationUninstallCandidate>& candidates) {
  std::vector<std::string> folded;
  folded.reserve(candidates.size());
  for (const auto& candidate : candidates) folded.push_back(platform::inventory::ascii_lower_text(candidate.name));
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t at = 0; at < order.size(); ++at) order[at] = at;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (const auto by_name = folded[a] <=> folded[b]; by_name != 0) return by_name < 0;
    return candidates[a].application_id < candidates[b].application_id;
  });
  std::vector<ApplicationUninstallCandidate> sorted;
  sorted.reserve(candidates.size());
  for (const auto at : order) sorted.push_back(std::move(candidates[at]));
  candidates = std::move(sorted);
}

struct CaptureRound {
  catalog::CapturedApplicationInventory inventory;
  std::optional<catalog::InventoryProcessIndex> processes;
  // Why the running processes could not be listed, when they could not.
  std::string process_failure;
  std::optional<std::string> current_revision;
};

void take_process_snapshot(CaptureRound& round,
                           std::expected<std::vector<catalog::RunningProcess>, std::string> processes,
                           const catalog::PathNormalizer& machine_paths) {
  if (processes) {
    round.processes = catalog::build_inventory_process_index(*processes, machine_paths);
  } else {
    round.process_failure = std::move(processes.error());
  }
}

}  // namespace

bool is_self_application(const InstalledApplicationRecord& application) {
  using platform::inventory::ascii_iequal;
  constexpr std::string_view kIdentifier = "app.quillmere.desktop";
  return ascii_iequal(application.primary_identifier, kIdentifier) ||
         std::ranges::any_of(application.identifiers,
                             [&](const std::string& id) { return ascii_iequal(id, kIdentifier); }) ||
         ascii_iequal(application.name, "Quillmere");
}

ApplicationUninstallCandidate build_uninstall_candidate(const platform::windows::api::WindowsApi& windows,
                                                        const InstalledApplicationRecord& application,
                                                        const catalog::InventoryProcessIndex& index) {
  ApplicationUninstallCandidate candidate;
  const std::vector<std::string> names{application.name, application.primary_identifier};
  candidate.running_processes = catalog::select_running_process_candidates(
      index,
      application.possible_related_paths.empty() ? std::span<const std::string>(names) : std::span<const std::string>{},
      application.possible_related_paths);
  const bool packaged = application.native_uninstall &&
                        std::holds_alternative<platform::inventory::PackagedUninstall>(*application.native_uninstall);
  if (!packaged) {
    if (application.application_path && catalog_path_readable(windows, *application.application_path)) {
      candidate.application_path = platform::windows::strip_verbatim_path_prefix(*application.application_path);
    } else {
      for (const auto& executable : application.possible_related_paths) {
        if (catalog_path_readable(windows, executable)) {
          candidate.application_path = platform::windows::strip_verbatim_path_prefix(executable);
          break;
        }
      }
    }
  }
  candidate.system_kind = classify_system_application(application);
  candidate.application_id = platform::applications::derive_application_id(application.identity_key);
  candidate.primary_identifier = application.primary_identifier;
  candidate.name = application.name;
  candidate.source_identities = application.source_identities;
  candidate.version = application.version;
  candidate.publisher = application.publisher;
  candidate.estimated_bytes = application.estimated_bytes;
  candidate.last_used_at_ms = application.last_used_at_ms;
  candidate.installed_at_ms = application.installed_at_ms;
  if (application.icon_path)
    candidate.icon_path = platform::windows::strip_verbatim_path_prefix(*application.icon_path);
  candidate.uninstall_method = application.native_uninstall;
  candidate.known_executable_paths = application.possible_related_paths;

  const auto traits = method_traits(application.native_uninstall);
  candidate.installer_kind = traits.installer;
  candidate.execution_mode = traits.mode;
  candidate.capability = traits.idle;
  if (application.native_uninstall && !candidate.running_processes.empty()) {
    candidate.capability = ApplicationUninstallCapability::applicationRunning;
  }
  if (!application.native_uninstall) candidate.uninstall_diagnostic = application.uninstall_diagnostic;

  using D = platform::inventory::UninstallDiagnostic;
  const auto diagnostic = application.uninstall_diagnostic;
  const bool orphaned =
      !application.native_uninstall && candidate.running_processes.empty() && application.application_path &&
      (!diagnostic || *diagnostic == D::command_missing || *diagnostic == D::executable_missing) &&
      platform::applications::is_application_path_confirmed_absent(windows, *application.application_path) &&
      !application.possible_related_paths.empty() &&
      std::ranges::all_of(application.possible_related_paths, [&windows](const std::string& path) {
        return platform::applications::is_application_path_confirmed_absent(windows, path);
      });
  candidate.record_state = orphaned ? ApplicationRecordState::orphanedRegistration : ApplicationRecordState::installed;
  return candidate;
}

UninstallCatalogSources default_uninstall_catalog_sources(const platform::windows::api::WindowsApi& windows,
                                                          const shared::storage_paths::StoragePaths& storage,
                                                          const platform::host::Clock& clock) {
  UninstallCatalogSources sources{
      .observations = default_observation_environment(windows, storage), .windows = windows, .clock = clock};
  sources.inventory = [windows, steady = clock.steady()](const catalog::InventoryCancellation& cancel) {
    return catalog::capture_application_inventory(windows, cancel, steady);
  };
  sources.processes = [windows, clock](const catalog::InventoryCancellation& cancel)
      -> std::expected<std::vector<catalog::RunningProcess>, std::string> {
    auto names = platform::windows::capture_windows_process_snapshot(
        platform::windows::machine_process_snapshot_sources(windows, clock), cancel);
    if (!names) return std::unexpected(std::move(names.error()));
    std::vector<catalog::RunningProcess> processes;
    for (auto& name : *names) processes.push_back({std::move(name), std::nullopt});
    return processes;
  };
  sources.revision = [windows](const catalog::InventoryCancellation& cancel) -> std::optional<std::string> {
    auto revision = platform::windows::inventory::platform_application_inventory_revision(windows, cancel);
    if (!revision) return std::nullopt;
    return std::move(*revision);
  };
  return sources;
}

namespace {

using CatalogDuration = platform::host::MonotonicTime::duration;

// One build of the uninstall catalog: the sources and the request, the capture's rounds and the
// time each part took as members, each stage of the build a method.
class UninstallCatalogBuild {
 public:
  UninstallCatalogBuild(std::uint64_t operation_id, bool component_summaries,
                        const shared::progress::ScanProgressCallback& progress, const std::stop_token& cancellation,
                        const UninstallCatalogSources& sources)
      : operation_id_(operation_id),
        component_summaries_(component_summaries),
        progress_(progress),
        cancellation_(cancellation),
        sources_(sources),
        start_(sources.clock.now()),
        progress_clock_([clock = sources.clock] { return clock.unix_ms(); }),
        probe_([cancellation] { return cancellation.stop_requested(); }),
        operation_text_(std::to_string(operation_id)),
        // Running executables are matched in the catalog machine's comparison form, its short names expanded.
        machine_paths_([windows = sources.windows](std::string_view path) {
          return platform::windows::normalize_windows_path(windows, path);
        }) {
    if (progress_) {
      tracker_ = std::make_unique<shared::progress::ScanProgressTracker>(operation_id, progress_, 0, progress_clock_);
    }
  }
  UninstallCatalogBuild(const UninstallCatalogBuild&) = delete;
  UninstallCatalogBuild& operator=(const UninstallCatalogBuild&) = delete;

  std::expected<ApplicationUninstallCatalog, shared::error::CoreError> build() {
    if (cancellation_.stop_requested()) return std::unexpected(catalog_cancelled());
    auto round = capture_round();
    if (!round) return std::unexpected(std::move(round.error()));
    if (complete(*round) && round->inventory.revision && round->current_revision &&
        *round->inventory.revision != *round->current_revision) {
      base::log::info(kCatalogTarget, "application_uninstall_inventory_changed_during_scan",
                      {{"operation_id", operation_text_}, {"action", "retry_once"}});
      round = capture_round();
      if (!round) return std::unexpected(std::move(round.error()));
    }
    if (!list_candidates(*round)) return std::unexpected(catalog_cancelled());
    const auto summary_start = sources_.clock.now();
    if (component_summaries_ && !summarise_components()) return std::unexpected(catalog_cancelled());
    if (cancellation_.stop_requested()) return std::unexpected(catalog_cancelled());
    summary_time_ = sources_.clock.now() - summary_start;
    // An uninstaller an earlier run of the program left running still works on these.
    if (sources_.running_uninstallers) {
      const auto running = sources_.running_uninstallers(result_);
      for (auto& candidate : result_.candidates) {
        if (running.contains(candidate.application_id)) {
          candidate.capability = ApplicationUninstallCapability::uninstallerRunning;
        }
      }
    }
    recount_uninstall_catalog(result_);
    log_system_classification(operation_text_, result_.candidates, component_summaries_);
    log_blocked_candidates();
    log_ready();
    result_.scanned_at_ms = sources_.clock.unix_ms();
    result_.elapsed_ms = catalog_ms(sources_.clock.now() - start_);
    return std::move(result_);
  }

 private:
  static bool complete(const CaptureRound& round) {
    return round.inventory.inventory->system_complete && round.inventory.inventory->applications_complete &&
           round.processes;
  }

  void report_stage(ScanProgressStage stage, std::string_view path) const {
    if (tracker_) tracker_->report_scan_progress_stage(stage, path);
  }

  // How long `read` takes, added to `total`.
  template <class Read>
  auto timed(CatalogDuration& total, Read&& read) {
    const auto started = sources_.clock.now();
    auto answer = read();
    total += sources_.clock.now() - started;
    return answer;
  }

  std::expected<CaptureRound, shared::error::CoreError> capture_round() {
    report_stage(ScanProgressStage::discoveringApplications, kUninstallRegistryDisplayPath);
    // A rescan usually finds its inventory kept: it is this round's capture exactly when the
    // revision, read once after the process snapshot, is still the one it was taken at, and that
    // one reading is then both the capture's revision and the current one.
    auto kept = sources_.kept_inventory ? sources_.kept_inventory() : std::nullopt;
    if (kept && kept->revision) return capture_over_kept(std::move(*kept));
    return capture_fresh();
  }

  std::expected<CaptureRound, shared::error::CoreError> capture_over_kept(
      catalog::CapturedApplicationInventory kept) {
    CaptureRound round;
    report_stage(ScanProgressStage::checkingProcesses, "");
    auto processes = timed(process_time_, [&] { return sources_.processes(probe_); });
    if (cancellation_.stop_requested()) return std::unexpected(catalog_cancelled());
    take_process_snapshot(round, std::move(processes), machine_paths_);
    round.current_revision = timed(inventory_time_, [&] { return sources_.revision(probe_); });
    if (cancellation_.stop_requested()) return std::unexpected(catalog_cancelled());
    if (round.current_revision == kept.revision) {
      round.inventory = std::move(kept);
      return round;
    }
    // Changed since: captured as a first scan captures, and the revision read again after it.
    round.inventory = timed(inventory_time_, [&] { return sources_.inventory(probe_); });
    if (cancellation_.stop_requested()) return std::unexpected(catalog_cancelled());
    round.current_revision = sources_.revision(probe_);
    if (cancellation_.stop_requested()) return std::unexpected(catalog_cancelled());
    return round;
  }

  // Every round takes its own process snapshot; it waits on a child program, so it runs while
  // the inventory is read instead of after it. Both are done before the revision is read again.
  std::expected<CaptureRound, shared::error::CoreError> capture_fresh() {
    CaptureRound round;
    std::expected<std::vector<catalog::RunningProcess>, std::string> processes = std::unexpected(std::string());
    CatalogDuration snapshot_time{};
    const auto take_snapshot = [&] {
      const auto process_start = sources_.clock.now();
      processes = sources_.processes(probe_);
      snapshot_time = sources_.clock.now() - process_start;
    };
    auto snapshot = platform::host::NamedThread::start("uninstall process snapshot", take_snapshot);
    round.inventory = timed(inventory_time_, [&] { return sources_.inventory(probe_); });
    if (!cancellation_.stop_requested()) report_stage(ScanProgressStage::checkingProcesses, "");
    // Without a thread of its own, the snapshot is taken after the inventory.
    if (snapshot) {
      snapshot->join();
    } else {
      take_snapshot();
    }
    process_time_ += snapshot_time;
    if (cancellation_.stop_requested()) return std::unexpected(catalog_cancelled());
    take_process_snapshot(round, std::move(processes), machine_paths_);
    round.current_revision = sources_.revision(probe_);
    if (cancellation_.stop_requested()) return std::unexpected(catalog_cancelled());
    return round;
  }

  // The round's applications as candidates, their related folders observed; false: cancelled.
  bool list_candidates(const CaptureRound& round) {
    const bool revisions_equal =
        round.inventory.revision && round.current_revision && *round.inventory.revision == *round.current_revision;
    result_.catalog_actionable = revisions_equal && complete(round);
    result_.inventory_complete = result_.catalog_actionable;
    result_.catalog_revision = round.current_revision;
    report_stage(ScanProgressStage::validatingApplications, kUninstallRegistryDisplayPath);
    const auto build_start = sources_.clock.now();
    const auto& applications = round.inventory.inventory->applications;
    result_.hidden_count = static_cast<std::uint64_t>(std::ranges::count_if(applications, is_self_application));
    // Without the running processes the catalog cannot be acted on (it is marked so above), yet the
    // installed applications are still listed for review, none of them known to run; the reason
    // the listing failed is kept in the log, where the user's report can show it.
    if (!round.processes) {
      base::log::warn(kCatalogTarget, "application_uninstall_process_snapshot_failed",
                      {{"operation_id", operation_text_}, {"error", round.process_failure}});
    }
    std::vector<const InstalledApplicationRecord*> listed;
    listed.reserve(applications.size());
    for (const auto& application : applications) {
      if (!is_self_application(application)) listed.push_back(&application);
    }
    result_.candidates = build_uninstall_candidates(sources_.windows, listed,
                                                    round.processes ? *round.processes : catalog::InventoryProcessIndex{});
    auto observed =
        refresh_application_observations(result_.candidates, cancellation_, sources_.observations, sources_.clock);
    if (!observed) return false;
    result_.related_directory_count = observed->related_directory_count;
    result_.related_path_scan_elapsed_ms = observed->elapsed_ms;
    sort_uninstall_candidates(result_.candidates);
    build_time_ = sources_.clock.now() - build_start;
    return true;
  }

  // Each candidate's components and their sizes; false: cancelled.
  bool summarise_components() {
    std::unique_ptr<shared::progress::ScanProgressTracker> counted;
    if (tracker_) {
      counted = std::make_unique<shared::progress::ScanProgressTracker>(operation_id_, progress_,
                                                                        result_.candidates.size(), progress_clock_);
    }
    std::string last_path;
    for (auto& candidate : result_.candidates) {
      if (cancellation_.stop_requested()) return false;
      last_path = candidate.application_path.value_or(candidate.name);
      if (counted) counted->report_scan_progress_path(ScanProgressStage::inspectingApplications, last_path);
      summarise_candidate(candidate);
      if (counted) {
        counted->complete_scan_progress_step(ScanProgressStage::inspectingApplications, last_path,
                                             candidate.total_bytes);
      }
    }
    if (counted) {
      auto last = counted->snapshot(ScanProgressStage::inspectingApplications, last_path);
      progress_(last);
    }
    return true;
  }

  static void summarise_candidate(ApplicationUninstallCandidate& candidate) {
    auto built = build_native_uninstall_component(candidate);
    if (is_actionable(candidate.capability) &&
        std::ranges::none_of(built.components, [](const auto& c) { return is_primary_component(c.kind); })) {
      candidate.capability = ApplicationUninstallCapability::viewOnly;
    }
    std::uint64_t total = 0;
    std::uint64_t selected = 0;
    for (const auto& component : built.components) {
      total = saturating_sum(total, component.bytes);
      if (component.default_selected) selected = saturating_sum(selected, component.bytes);
    }
    candidate.total_bytes = total == 0 ? candidate.estimated_bytes : total;
    candidate.default_selected_bytes = selected;
    candidate.components = std::move(built.components);
    candidate.associated_data_complete = built.complete;
  }

  void log_blocked_candidates() const {
    if (!base::log::enabled(base::log::Level::Info)) return;
    for (const auto& candidate : result_.candidates) {
      if (is_actionable(candidate.capability)) continue;
      base::log::info(
          kCatalogTarget, "application_uninstall_candidate_blocked",
          {{"operation_id", operation_text_},
           {"application_id", candidate.application_id},
           {"application_name", candidate.name},
           {"capability", capability_debug_name(candidate.capability)},
           {"record_state", record_state_debug_name(candidate.record_state)},
           {"reason", diagnostic_log_name(candidate.uninstall_diagnostic)},
           {"running_process_count", static_cast<std::uint64_t>(candidate.running_processes.size())},
           {"has_application_location", candidate.application_path.has_value()},
           {"known_executable_count", static_cast<std::uint64_t>(candidate.known_executable_paths.size())}});
    }
  }

  void log_ready() const {
    const auto elapsed = sources_.clock.now() - start_;
    base::log::info(kCatalogTarget, "application_uninstall_catalog_ready",
                    {{"operation_id", operation_text_},
                     {"candidate_count", static_cast<std::uint64_t>(result_.candidates.size())},
                     {"ready_count", result_.ready_count},
                     {"blocked_count", result_.blocked_count},
                     {"hidden_count", result_.hidden_count},
                     {"self_excluded_count", result_.hidden_count},
                     {"catalog_actionable", result_.catalog_actionable},
                     {"inventory_complete", result_.inventory_complete},
                     {"component_summaries", component_summaries_},
                     {"inventory_elapsed_ms", catalog_ms(inventory_time_)},
                     {"process_snapshot_elapsed_ms", catalog_ms(process_time_)},
                     {"candidate_build_elapsed_ms", catalog_ms(build_time_)},
                     {"component_summary_elapsed_ms", catalog_ms(summary_time_)},
                     {"elapsed_ms", catalog_ms(elapsed)}});
  }

  const std::uint64_t operation_id_;
  const bool component_summaries_;
  const shared::progress::ScanProgressCallback& progress_;
  const std::stop_token& cancellation_;
  const UninstallCatalogSources& sources_;
  const platform::host::MonotonicTime start_;
  const shared::progress::UnixMillisClock progress_clock_;
  const catalog::InventoryCancellation probe_;
  const std::string operation_text_;
  const catalog::PathNormalizer machine_paths_;
  std::unique_ptr<shared::progress::ScanProgressTracker> tracker_;
  CatalogDuration inventory_time_{};
  CatalogDuration process_time_{};
  CatalogDuration build_time_{};
  CatalogDuration summary_time_{};
  ApplicationUninstallCatalog result_;
};

}  // namespace

std::expected<ApplicationUninstallCatalog, shared::error::CoreError> build_application_uninstall_catalog(
    std::uint64_t operation_id, bool component_summaries, const shared::progress::ScanProgressCallback& progress,
    const std::stop_token& cancellation, const UninstallCatalogSources& sources) {
  return UninstallCatalogBuild(operation_id, component_summaries, progress, cancellation, sources).build();
}

}  // namespace quillmere::core::applications::uninstall
