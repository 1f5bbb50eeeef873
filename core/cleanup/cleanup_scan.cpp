#include "core/cleanup/cleanup_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/applications/catalog/inventory_capture.h"
#include "core/cleanup/application_icons.h"
#include "core/cleanup/custom_sessions.h"
#include "core/cleanup/exclusions.h"
#include "core/cleanup/inventory_rule_probes.h"
#include "core/cleanup/rule_execution.h"
#include "core/cleanup/rules/rule_set.h"
#include "core/cleanup/rules/scan_plan.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/protected_paths/cleanup_roots.h"
#include "platform/error/bounded_text.h"
#include "platform/host/file_system.h"
#include "platform/host/file_system_time.h"
#include "platform/host/heap_memory.h"
#include "platform/host/named_thread.h"
#include "platform/windows/api/windows_api.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::progress::ScanProgressStage;

bool RunningProcessSnapshot::contains(std::string_view name_or_path) const {
  if (index_.runs_process_named(name_or_path)) return true;
  const std::filesystem::path path(name_or_path);
  return path.is_absolute() && index_.runs_executable(path);
}

void CleanupScanRecall::remember(std::uint64_t started_at_ms, platform::host::WallTime ages_at,
                                 const std::vector<CleanupRuleScanResult>& rules) {
  std::map<std::string, std::uint64_t, std::less<>> bytes;
  for (const auto& rule : rules) bytes[rule.rule_id] = rule.bytes;
  const std::scoped_lock lock(mutex_);
  started_at_ms_ = started_at_ms;
  ages_at_ = ages_at;
  bytes_ = std::move(bytes);
}

std::optional<std::uint64_t> CleanupScanRecall::started_at_ms() const {
  const std::scoped_lock lock(mutex_);
  return started_at_ms_;
}

std::optional<platform::host::WallTime> CleanupScanRecall::ages_at() const {
  const std::scoped_lock lock(mutex_);
  return ages_at_;
}

std::optional<std::uint64_t> CleanupScanRecall::bytes_of(std::string_view rule_id) const {
  const std::scoped_lock lock(mutex_);
  const auto found = bytes_.find(rule_id);
  if (found == bytes_.end()) return std::nullopt;
  return found->second;
}

CleanupServices::CleanupServices(std::shared_ptr<const rules::RuleEnvironment> environment_in,
                                 std::shared_ptr<const rules::CustomRootChecker> root_checker_in,
                                 InventoryProvider inventory_in, LocalVolumeLister list_volumes_in,
                                 SystemVolumeReader system_volume_in)
    : environment(std::move(environment_in)),
      root_checker(std::move(root_checker_in)),
      inventory(std::move(inventory_in)),
      list_volumes(std::move(list_volumes_in)),
      system_volume(std::move(system_volume_in)) {
  if (!environment || !root_checker || !inventory || !list_volumes || !system_volume) {
    throw std::invalid_argument("the cleanup services need the rules' environment, the custom-root checker, the "
                                "inventory, the volume list and the system volume");
  }
}

CleanupServices host_cleanup_services() {
  return CleanupServices(
      rules::host_rule_environment(), rules::host_custom_root_checker(),
      [] { return rules::host_application_inventory(); }, [] { return platform::host::list_local_volumes(); },
      [] { return platform::host::system_volume_details(); });
}

CleanupServices complete_cleanup_services(CleanupServices services) {
  // What runs only the program's view tells (its command group hands a capture over it): without
  // one, every question about it fails rather than reading the machine's whole list.
  if (!services.capture_processes) {
    services.capture_processes = [] {
      return std::expected<shared::processes::RunningProcessIndex, std::string>(
          std::unexpected(std::string("no process capture")));
    };
  }
  if (!services.installed_applications) {
    // Handed no Windows machine, nothing is known to be installed: what a capture of no machine
    // gives, without timing a capture that has nothing to read.
    services.installed_applications = [] {
      return std::make_shared<const applications::catalog::ApplicationInventory>(
          applications::catalog::empty_application_inventory());
    };
  }
  if (services.available_parallelism == 0) {
    const auto hardware = std::thread::hardware_concurrency();
    services.available_parallelism = hardware == 0 ? 2 : hardware;
  }
  return services;
}

std::optional<std::filesystem::path> cleanup_rules_home(const CleanupServices& services) {
  if (services.platform == rules::SourcePlatform::windows || !services.environment) return std::nullopt;
  auto home = services.environment->variable("HOME");
  if (!home || !std::filesystem::path(*home).is_absolute()) return std::nullopt;
  return std::filesystem::path(*home);
}

CleanupServices windows_rule_services(CleanupServices services, const platform::windows::api::WindowsApi& windows) {
  if (windows.system == nullptr || windows.paths == nullptr) return services;
  services.platform = rules::SourcePlatform::windows;
  services.environment = rules::windows_rule_environment(*windows.system, *windows.paths);
  services.windows_paths = windows.paths;
  services.inventory = [installed = services.installed_applications] {
    auto inventory = installed ? installed() : nullptr;
    if (!inventory) {
      inventory = std::make_shared<const applications::catalog::ApplicationInventory>(
          applications::catalog::empty_application_inventory());
    }
    return rule_inventory_from(std::move(inventory));
  };
  return services;
}

namespace {

// The moment a run's age rules count to: the program's wall time, to the millisecond its records keep.
platform::host::WallTime ages_moment(const platform::host::Clock& clock) {
  return platform::host::WallTime(std::chrono::milliseconds(clock.unix_ms()));
}

// The start "changed since the scan" counts from, in the milliseconds the scan's recall keeps.
// Entries are judged by the change stamps their file system gives them, which come from the
// kernel's coarse clock and may lag a clock read at the same moment by a tick: the start is that
// file system's own time, read right before the walk (everything the walk reads it read after).
// The scan is handed no folder of the program's own, so the time is read in the first of the
// roots it walks that gives one: a root is where the entries it judges are stamped (a network
// file system's server stamps them on its own time). Kept a nanosecond before the stamp and
// rounded down, so that a change stamped in the same tick reads as after the start. Where no root
// gives one, the program's clock stands in, and the log says so once.
std::uint64_t changes_counted_from_ms(const rules::CleanupScanPlan& plan, const platform::host::Clock& clock,
                                      std::uint64_t operation_id) {
  std::optional<platform::error::IoError> failure;
  for (const auto& root : plan.task_roots) {
    auto stamped = platform::host::file_system_now(std::filesystem::path(root.root_path));
    if (!stamped) {
      failure = std::move(stamped.error());
      continue;
    }
    const auto before = std::chrono::floor<std::chrono::milliseconds>(*stamped - std::chrono::nanoseconds(1));
    const auto since_epoch = before.time_since_epoch().count();
    return since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  }
  // Without any root nothing is walked, and no entry is judged against the start.
  if (failure) {
    log::warn(kScanLogTarget, "cleanup_scan_start_from_program_clock",
              {{"operation_id", operation_id},
               {"error_kind", std::string(platform::error::io_error_kind_name(failure->kind))},
               {"error", platform::error::bounded_message_text(failure->message)}});
  }
  return clock.unix_ms();
}

// The process snapshot runs beside the scan from its start and is collected
// where it is first needed, at most once.
class ProcessSnapshotWorker {
 public:
  ProcessSnapshotWorker(const ProcessIndexCapture& capture, const platform::host::Clock& clock) {
    auto started = platform::host::NamedThread::start("cleanup process snapshot", [this, capture, clock] {
      const auto start = clock.now();
      try {
        outcome_ = capture();
      } catch (...) {
        panicked_ = true;
      }
      elapsed_ms_ = clock.elapsed_ms(start);
    });
    // Without a thread there is no snapshot: the scan goes on without one.
    if (started) thread_ = std::move(*started);
  }
  ProcessSnapshotWorker(const ProcessSnapshotWorker&) = delete;
  ProcessSnapshotWorker& operator=(const ProcessSnapshotWorker&) = delete;
  ~ProcessSnapshotWorker() {
    if (thread_.joinable()) thread_.join();
  }

  std::optional<shared::processes::RunningProcessIndex> collect() {
    if (!thread_.joinable()) return std::nullopt;
    thread_.join();
    if (panicked_) {
      log::error(kScanLogTarget, "process_snapshot_worker_panicked");
      return std::nullopt;
    }
    if (!outcome_ || !*outcome_) {
      log::warn(kScanLogTarget, "process_snapshot_capture_failed",
                {{"elapsed_ms", elapsed_ms_}, {"error", outcome_ ? outcome_->error() : std::string("no outcome")}});
      return std::nullopt;
    }
    log::debug(kScanLogTarget, "process_snapshot_capture_finished", {{"elapsed_ms", elapsed_ms_}});
    return std::move(**outcome_);
  }

 private:
  platform::host::NamedThread thread_;
  std::optional<std::expected<shared::processes::RunningProcessIndex, std::string>> outcome_;
  std::uint64_t elapsed_ms_ = 0;
  bool panicked_ = false;
};

struct CleanerPreviewOutcome {
  std::vector<CleanupRuleScanResult> items;
  std::uint64_t wall_ms = 0;
  std::uint64_t wait_ms = 0;
};

// The system shows the first 15 bytes of it; the program's own record keeps it whole.
constexpr std::string_view kCleanerPreviewThreadName = "quillmere-cleaner-preview";
// A rule names this many of its left-out roots at most; the skipped count still counts them all.
constexpr std::size_t kLeftOutRootsShown = 16;

// The special cleaners' previews on a thread of their own, beside the rule
// scan. Released without being collected, it stops the previews and waits.
class CleanerPreviewWorker {
 public:
  explicit CleanerPreviewWorker(const platform::host::Clock& clock) : clock_(clock), started_(clock_.now()) {}
  CleanerPreviewWorker(std::vector<std::shared_ptr<const SpecialCleaner>> cleaners, CleanerPreviewContext context,
                       std::stop_token cancellation)
      : cleaners_(std::move(cleaners)), requested_(true), clock_(context.clock), started_(clock_.now()) {
    auto stop = stop_;
    context.cancelled = [stop, cancellation] { return stop->load() || cancellation.stop_requested(); };
    auto thread = platform::host::NamedThread::start(std::string(kCleanerPreviewThreadName),
                                                     [this, context = std::move(context)] {
                                                       try {
                                                         items_ = preview_special_cleaners(cleaners_, context);
                                                       } catch (...) {
                                                         panicked_ = true;
                                                       }
                                                     });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      log::warn(kScanLogTarget, "cleanup_cleaner_preview_failed",
                {{"reason", "workerSpawnFailed"}, {"error", thread.error().diagnostic}});
    }
    started_ = clock_.now();
  }
  CleanerPreviewWorker(const CleanerPreviewWorker&) = delete;
  CleanerPreviewWorker& operator=(const CleanerPreviewWorker&) = delete;
  ~CleanerPreviewWorker() {
    if (!thread_.joinable()) return;
    stop_->store(true);
    thread_.join();
    if (panicked_) {
      log::warn(kScanLogTarget, "cleanup_cleaner_preview_failed", {{"reason", "workerPanickedDuringCleanup"}});
    }
  }

  CleanerPreviewOutcome finish() {
    const auto wait_start = clock_.now();
    CleanerPreviewOutcome outcome;
    if (!requested_) {
      // Nothing asked for.
    } else if (!thread_.joinable()) {
      outcome.items = fallback_special_cleaner_previews(cleaners_);
    } else {
      thread_.join();
      if (panicked_) {
        log::warn(kScanLogTarget, "cleanup_cleaner_preview_failed", {{"reason", "workerPanicked"}});
        outcome.items = fallback_special_cleaner_previews(cleaners_);
      } else {
        outcome.items = std::move(items_);
      }
    }
    outcome.wall_ms = clock_.elapsed_ms(started_);
    outcome.wait_ms = clock_.elapsed_ms(wait_start);
    return outcome;
  }

 private:
  std::vector<std::shared_ptr<const SpecialCleaner>> cleaners_;
  bool requested_ = false;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  platform::host::NamedThread thread_;
  std::vector<CleanupRuleScanResult> items_;
  bool panicked_ = false;
  platform::host::Clock clock_;
  platform::host::MonotonicTime started_;
};

ScanItemStatus rule_item_status(std::uint64_t bytes, bool available, bool blocked, std::uint64_t skipped) {
  if (!available) return ScanItemStatus::not_applicable;
  if (bytes > 0) return blocked ? ScanItemStatus::requires_close : ScanItemStatus::found;
  return skipped > 0 ? ScanItemStatus::limited : ScanItemStatus::clean;
}

CleanupRisk risk_of(rules::SourceRisk risk) {
  return risk == rules::SourceRisk::safe ? CleanupRisk::safe : CleanupRisk::recoverable;
}

// The figures of the finished scan's log line; cleaner items follow the
// `rule_item_count` rule items.
struct ScanItemCounts {
  std::uint64_t filtered = 0;
  std::uint64_t found = 0;
  std::uint64_t clean = 0;
  std::uint64_t truncated_sources = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t safe_bytes = 0;
  std::uint64_t cleaners = 0;
  std::uint64_t cleaners_ready = 0;
  std::uint64_t cleaners_not_applicable = 0;
  std::uint64_t cleaner_scan_elapsed_ms = 0;
  // "group:count" of the selectable items, by group name, joined with ",".
  std::string group_counts;
};

ScanItemCounts count_scan_items(const std::vector<CleanupRuleScanResult>& items, std::size_t rule_item_count) {
  ScanItemCounts counts;
  std::map<std::string, std::uint64_t, std::less<>> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.status == ScanItemStatus::not_applicable) ++counts.filtered;
    if (item.status == ScanItemStatus::clean) ++counts.clean;
    if (item.sources_truncated) ++counts.truncated_sources;
    if (item.selectable) {
      ++counts.found;
      ++groups[std::string(base::json::enum_name(item.group))];
      counts.reclaimable_bytes = saturating_add(counts.reclaimable_bytes, item.bytes);
      if (item.risk == CleanupRisk::safe) counts.safe_bytes = saturating_add(counts.safe_bytes, item.bytes);
    }
    if (i < rule_item_count) continue;
    ++counts.cleaners;
    if (item.status == ScanItemStatus::found || item.status == ScanItemStatus::clean) ++counts.cleaners_ready;
    if (item.status == ScanItemStatus::not_applicable) ++counts.cleaners_not_applicable;
    counts.cleaner_scan_elapsed_ms = saturating_add(counts.cleaner_scan_elapsed_ms, item.scan_elapsed_ms);
  }
  for (const auto& [name, count] : groups) {
    if (!counts.group_counts.empty()) counts.group_counts += ',';
    counts.group_counts += name + ':' + std::to_string(count);
  }
  return counts;
}

std::unexpected<CoreError> scan_failed(std::string text) {
  return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, std::move(text)));
}

}  // namespace

std::unexpected<CoreError> cleanup_rules_refused(CoreError error) {
  if (error.reason || error.code == CoreErrorCode::InvalidInput) return std::unexpected(std::move(error));
  return scan_failed(std::move(error.diagnostic));
}

void resolve_linked_cleanup_rule_roots(std::vector<rules::CompiledCleanupRule>& rules) {
  for (auto& rule : rules) {
    // Custom roots are checked link-free and canonical when they are compiled;
    // roots of the stand-in Windows world are not paths of this machine.
    if (rule.category == CleanupCategory::custom || std::ranges::any_of(rule.roots, [](const std::string& root) {
          return !std::filesystem::path(root).is_absolute();
        })) {
      continue;
    }
    std::vector<std::string> kept;
    for (auto& root : rule.roots) {
      const std::filesystem::path configured(root);
      auto resolved = shared::protected_paths::resolve_cleanup_root_ancestors(configured);
      if (resolved != configured.lexically_normal() && platform::host::symlink_status(resolved)) {
        auto checked = validate_catalog_cleanup_root(rule, resolved);
        if (!checked) {
          // Execution would refuse it there: the scan does not offer it.
          log::warn(kScanLogTarget, "cleanup_linked_root_refused",
                    {{"rule_id", rule.id},
                     {"path", shared::paths::bounded_display_path(resolved)},
                     {"error_detail", checked.error().diagnostic}});
          rule.left_out_roots.push_back({root, rules::LeftOutRootReason::leads_to_refused_place});
          continue;
        }
      }
      std::string path = resolved == configured.lexically_normal() ? std::move(root) : resolved.native();
      // Two roots may now lead to one place: a rule keeps only its outermost roots.
      const std::filesystem::path candidate(path);
      if (std::ranges::any_of(kept, [&](const std::string& held) {
            return shared::paths::platform_path_is_within(candidate, std::filesystem::path(held));
          })) {
        continue;
      }
      std::erase_if(kept, [&](const std::string& held) {
        return shared::paths::platform_path_is_within(std::filesystem::path(held), candidate);
      });
      kept.push_back(std::move(path));
    }
    rule.roots = std::move(kept);
  }
}

namespace {

// A path-exists condition names a folder of the Windows machine; it is asked
// where that folder is served here, like the roots.
void map_applicability_paths(const platform::windows::api::WindowsPathMapper& mapper,
                             rules::DeclarativeApplicabilitySource& condition) {
  if (condition.kind == rules::ApplicabilityKind::path_exists) {
    const auto host = mapper.to_host(condition.path);
    // A folder served nowhere exists nowhere: an empty path is never found.
    condition.path = host ? host->native() : std::string();
  }
  for (auto& item : condition.items) map_applicability_paths(mapper, item);
}

void map_windows_rules_to_host(const platform::windows::api::WindowsPathMapper& mapper,
                               std::vector<rules::CompiledCleanupRule>& rules) {
  for (auto& rule : rules) {
    std::vector<std::string> roots;
    for (const auto& root : rule.roots) {
      auto host = mapper.to_host(root);
      if (!host) {
        log::warn(kScanLogTarget, "cleanup_declarative_root_dropped",
                  {{"rule_id", rule.id},
                   {"error", fmt::format("no folder here serves the cleanup rule root {}",
                                         rules::rule_display_path(rules::PathDialect::windows, root))}});
        rule.left_out_roots.push_back({root, rules::LeftOutRootReason::leads_to_refused_place});
        continue;
      }
      roots.push_back(host->native());
    }
    rule.roots = std::move(roots);
    for (auto& condition : rule.applicability) map_applicability_paths(mapper, condition);
  }
}

// The outermost folder of the machine on the way to `root` that is a link leading out of the
// machine's folders; none when the way stays inside them.
std::optional<std::filesystem::path> link_leading_out_of_machine(
    const platform::windows::api::WindowsPathMapper& mapper, const std::string& root) {
  std::filesystem::path prefix;
  for (const auto& part : std::filesystem::path(root).lexically_normal()) {
    prefix /= part;
    if (!mapper.to_windows(prefix)) continue;
    const auto status = platform::host::symlink_status(prefix);
    if (!status) return std::nullopt;
    if (!status->is_symlink()) continue;
    std::error_code error;
    const auto target = std::filesystem::weakly_canonical(prefix, error);
    if (error || !mapper.to_windows(target)) return prefix;
  }
  return std::nullopt;
}

// A folder of the machine swapped for a link that leads out of its folders (a whole application
// folder, say) is named once, as the machine names it, for every root of the rule below it:
// what lies in the link's target is no place of the machine, and nothing there is walked or
// cleaned.
void leave_out_links_out_of_machine(const platform::windows::api::WindowsPathMapper& mapper,
                                    std::vector<rules::CompiledCleanupRule>& rules) {
  for (auto& rule : rules) {
    std::erase_if(rule.roots, [&](const std::string& root) {
      const auto link = link_leading_out_of_machine(mapper, root);
      if (!link) return false;
      log::warn(
          kScanLogTarget, "cleanup_linked_root_refused",
          {{"rule_id", rule.id},
           {"path", shared::paths::bounded_display_path(*link)},
           {"error_detail", "a folder on the way to the root is a link leading out of the Windows machine's folders"}});
      if (std::ranges::none_of(rule.left_out_roots,
                               [&](const rules::LeftOutRoot& left) { return left.path == link->native(); })) {
        rule.left_out_roots.push_back({link->native(), rules::LeftOutRootReason::linked});
      }
      return true;
    });
  }
}

// A link inside the Windows machine's folders may lead out of them: such a
// root is never walked nor cleaned.
void keep_roots_within_machine(const platform::windows::api::WindowsPathMapper& mapper,
                               std::vector<rules::CompiledCleanupRule>& rules) {
  for (auto& rule : rules) {
    std::erase_if(rule.roots, [&](const std::string& root) {
      if (mapper.to_windows(std::filesystem::path(root))) return false;
      log::warn(kScanLogTarget, "cleanup_linked_root_refused",
                {{"rule_id", rule.id},
                 {"path", shared::paths::bounded_display_path(std::filesystem::path(root))},
                 {"error_detail", "the root leads out of the Windows machine's folders"}});
      rule.left_out_roots.push_back({root, rules::LeftOutRootReason::leads_to_refused_place});
      return true;
    });
  }
}

}  // namespace

std::expected<WalkableCleanupRules, CoreError> load_walkable_cleanup_rules(
    std::span<const rules::CustomCleanupRule> custom_rules, bool include_standard, const CleanupServices& services,
    const platform::host::Clock& clock) {
  WalkableCleanupRules loaded;
  if (services.windows_paths == nullptr) {
    auto rules = rules::load_cleanup_rules(custom_rules, include_standard, services.platform, *services.environment,
                                           *services.root_checker, clock);
    if (!rules) return std::unexpected(std::move(rules.error()));
    loaded.rules = std::move(*rules);
    resolve_linked_cleanup_rule_roots(loaded.rules);
    return loaded;
  }
  // The catalog is compiled and checked as that machine's paths; the custom
  // rules name folders of this one and are kept as they are.
  if (include_standard) {
    auto standard = rules::compile_cleanup_rule_catalog(services.platform, *services.environment, clock);
    if (!standard) return std::unexpected(std::move(standard.error()));
    loaded.rules = std::move(*standard);
    map_windows_rules_to_host(*services.windows_paths, loaded.rules);
    leave_out_links_out_of_machine(*services.windows_paths, loaded.rules);
    resolve_linked_cleanup_rule_roots(loaded.rules);
    keep_roots_within_machine(*services.windows_paths, loaded.rules);
  }
  auto custom = rules::compile_custom_cleanup_rules(custom_rules, *services.root_checker);
  if (!custom) return std::unexpected(std::move(custom.error()));
  for (auto& rule : *custom) loaded.rules.push_back(std::move(rule));
  return loaded;
}

std::shared_ptr<const rules::RuleEnvironment> walkable_rule_environment(const CleanupServices& services) {
  if (services.windows_paths == nullptr) return services.environment;
  return rules::host_rule_environment();
}

rules::SourcePlatform walkable_rule_platform(const CleanupServices& services) {
  return services.windows_paths == nullptr ? services.platform : rules::SourcePlatform::linux;
}

std::string cleanup_path_for_page(const CleanupServices& services, const std::string& path) {
  if (services.windows_paths == nullptr) return path;
  return services.windows_paths->to_windows(std::filesystem::path(path)).value_or(path);
}

std::optional<std::string> cleanup_path_from_page(const CleanupServices& services, std::string_view path) {
  if (services.windows_paths == nullptr) return std::string(path);
  auto host = services.windows_paths->to_host(path);
  if (!host) return std::nullopt;
  return host->native();
}

namespace {

using ScanStep = std::expected<void, CoreError>;

// One scan: the exclusions it honours, the rules it loads and plans, the process snapshot and the
// special cleaners' previews that run beside its walk, the walk's aggregates and the result built
// from them, as members; each step of the scan a method. A cancellation the walk or the previews
// notice ends it with nothing kept. The workers are members declared after what they read, so a
// scan that ends early stops and joins them before that goes.
class CleanupScanRun {
 public:
  CleanupScanRun(CleanupScanParameters parameters, const shared::progress::ScanProgressCallback& progress,
                 const CleanupServices& services, shared::operations::OperationGuard& guard,
                 const platform::host::Clock& clock)
      : parameters_(std::move(parameters)),
        progress_(progress),
        services_(services),
        guard_(guard),
        clock_(clock),
        operation_id_(guard.operation_id()),
        cancellation_(guard.cancellation_token()),
        standard_(parameters_.include_standard_rules) {}
  CleanupScanRun(const CleanupScanRun&) = delete;
  CleanupScanRun& operator=(const CleanupScanRun&) = delete;

  std::expected<CleanupScanResult, CoreError> run() {
    if (auto excluded = resolve_exclusions(); !excluded) return std::unexpected(std::move(excluded.error()));
    started_ = clock_.now();
    if (standard_) snapshot_worker_.emplace(services_.capture_processes, clock_);
    if (auto read = read_disk(); !read) return std::unexpected(std::move(read.error()));
    if (auto loaded = load_rules(); !loaded) return std::unexpected(std::move(loaded.error()));
    if (auto planned = plan_scan(); !planned) return std::unexpected(std::move(planned.error()));
    start_previews();
    if (auto walked = walk(); !walked) return std::unexpected(std::move(walked.error()));
    if (auto collected = collect_workers(); !collected) return std::unexpected(std::move(collected.error()));
    log_finished(build_result());
    tracker_->report_scan_progress_stage(ScanProgressStage::analyzing, result_.disk.mount_point);
    if (auto published = publish_custom_session(); !published) return std::unexpected(std::move(published.error()));
    guard_.mark_completed();
    result_.scanned_at_ms = clock_.unix_ms();
    if (services_.scan_recall) services_.scan_recall->remember(started_at_ms_, plan_.ages_at, result_.rules);
    return std::move(result_);
  }

 private:
  static std::unexpected<CoreError> cancelled_error() {
    return std::unexpected(shared::error::operation_cancelled_core_error());
  }

  // The user's exclusions protect every rule's content, custom rules included. What a running
  // program holds is read before the walk: it is never offered.
  ScanStep resolve_exclusions() {
    auto exclusions = resolve_cleanup_exclusions(parameters_.excluded_paths);
    if (!exclusions) return std::unexpected(exclusions.error());
    exclusions_ = std::move(*exclusions);
    if (services_.files_in_use) {
      if (auto held = services_.files_in_use()) {
        exclusions_.in_use = std::make_shared<FilesInUse>(std::move(*held));
      } else {
        log::warn(kScanLogTarget, "cleanup_files_in_use_unread",
                  {{"operation_id", operation_id_}, {"error", held.error()}});
      }
    }
    if (!parameters_.excluded_paths.empty()) {
      log::info(kScanLogTarget, "cleanup_scan_exclusion_policy",
                {{"operation_id", operation_id_},
                 {"scope", "allRules"},
                 {"excluded_path_count", static_cast<std::uint64_t>(parameters_.excluded_paths.size())}});
    }
    return {};
  }

  ScanStep read_disk() {
    auto system_volume = services_.system_volume();
    if (!system_volume) return scan_failed(system_volume.error().diagnostic);
    result_.disk = CleanupDiskInfo{system_volume->name, system_volume->mount_point.native(), system_volume->total_bytes,
                                   system_volume->available_bytes, system_volume->used_bytes};
    return {};
  }

  // The user's own rules whose folders are all gone are left out and counted; the rest, with the
  // catalog's when the scan takes it, are loaded as the walk will see them.
  ScanStep load_rules() {
    auto custom = rules::resolve_custom_cleanup_rules(parameters_.custom_rules, *services_.root_checker);
    if (!custom) return cleanup_rules_refused(std::move(custom.error()));
    custom_ = std::move(*custom);
    result_.missing_custom_root_count = custom_.missing_root_count;
    if (custom_.missing_root_count > 0) {
      log::warn(kScanLogTarget, "custom_cleanup_scan_roots_skipped",
                {{"operation_id", operation_id_},
                 {"requested_rule_count", static_cast<std::uint64_t>(parameters_.custom_rules.size())},
                 {"active_rule_count", static_cast<std::uint64_t>(custom_.rules.size())},
                 {"missing_root_count", custom_.missing_root_count},
                 {"reason", "notFound"}});
    }
    auto walkable = load_walkable_cleanup_rules(custom_.rules, standard_, services_, clock_);
    if (!walkable) return cleanup_rules_refused(std::move(walkable.error()));
    loaded_ = std::move(walkable->rules);
    return {};
  }

  ScanStep plan_scan() {
    const auto applicability_start = clock_.now();
    judge_applicability();
    if (auto planned = build_plan(); !planned) return planned;
    result_.applicability_elapsed_ms = clock_.elapsed_ms(applicability_start);
    return {};
  }

  // Which rules may apply, judged on the inventory and, when a rule asks, the running programs:
  // the snapshot is waited for here only then.
  void judge_applicability() {
    inventory_ = standard_ ? services_.inventory() : std::make_unique<rules::InventoryFacts>();
    installed_ = standard_ ? services_.installed_applications()
                           : std::make_shared<const applications::catalog::ApplicationInventory>(
                                 applications::catalog::empty_application_inventory());
    if (std::ranges::any_of(loaded_, rules::applicability_requires_process_snapshot)) collect_snapshot();
    std::optional<RunningProcessSnapshot> snapshot_view;
    if (snapshot_) snapshot_view.emplace(*snapshot_);
    const rules::ProcessSnapshot* snapshot_ptr = snapshot_view ? &*snapshot_view : nullptr;
    const auto probe_environment = walkable_rule_environment(services_);
    for (const auto& rule : loaded_) {
      applicable_flags_.push_back(
          rules::evaluate_rule_applicability(*inventory_, rule, snapshot_ptr, *probe_environment) !=
          rules::RuleApplicability::not_applicable);
    }
  }

  // The walk's plan over the machine's volumes; its age rules count to one moment, read here.
  ScanStep build_plan() {
    if (auto listed = services_.list_volumes()) {
      volumes_ = std::move(*listed);
    } else {
      log::warn(kScanLogTarget, "scan_plan_volume_inventory_failed", {{"error", listed.error().diagnostic}});
    }
    std::vector<std::string> mount_points;
    for (const auto& v : volumes_) mount_points.push_back(v.mount_point.native());
    // The plan reads the flags as bools side by side, which neither the kept chars nor a
    // std::vector<bool> are.
    const auto may_apply = std::make_unique<bool[]>(applicable_flags_.size() + 1);
    std::ranges::transform(applicable_flags_, may_apply.get(), [](char flag) { return flag != 0; });
    auto plan = rules::build_cleanup_scan_plan(std::move(loaded_),
                                               std::span<const bool>(may_apply.get(), applicable_flags_.size()),
                                               mount_points, walkable_rule_platform(services_));
    if (!plan) return scan_failed(std::move(plan.error().diagnostic));
    plan_ = std::move(*plan);
    plan_.ages_at = ages_moment(clock_);
    return {};
  }

  // The progress counts a step per planned rule and per special cleaner; the cleaners' previews
  // start on their own thread, beside the walk.
  void start_previews() {
    auto cleaners = standard_ && services_.cleaners != nullptr ? services_.cleaners->cleaners()
                                                               : std::vector<std::shared_ptr<const SpecialCleaner>>{};
    tracker_ = shared::progress::new_scan_progress_tracker(
        operation_id_, progress_,
        saturating_add(static_cast<std::uint64_t>(plan_.rules.size()), static_cast<std::uint64_t>(cleaners.size())),
        clock_);
    previews_.emplace(clock_);
    if (!standard_) return;
    CleanerPreviewContext context{.clock = clock_};
    context.inventory = inventory_.get();
    context.run_id = next_special_cleaner_run_id();
    context.project_roots = parameters_.selected_mount_points;
    context.volume_scoped = parameters_.volume_scoped;
    context.exclusions = exclusions_;
    context.count_scanned = [tracker = tracker_](std::string_view path, std::uint64_t entries, std::uint64_t bytes) {
      tracker->count_scanned_entries(ScanProgressStage::analyzing, path, entries, bytes);
    };
    started_previews_.emplace(std::move(cleaners), std::move(context), cancellation_);
  }

  // The plan's roots walked by the scheduler's workers; a rule that needs no walk completes as it is.
  ScanStep walk() {
    const auto available = std::min<std::uint64_t>(services_.available_parallelism, kMaximumScanWorkers);
    const auto configuration = configure_cleanup_scan_workers(plan_, volumes_, available, services_.probe_device);
    log::info(kScanLogTarget, "cleanup_scan_scheduler_configured",
              {{"worker_count", configuration.worker_count},
               {"available_worker_count", available},
               {"device_classes", configuration.device_classes}});
    // What the device probe found and how wide each root's walk goes: this program's own addition
    // to the worker choice, on a line of its own.
    log::debug(kScanLogTarget, "cleanup_scan_walk_planned",
               {{"device_access", configuration.device_access}, {"walk_width", configuration.walk_width}});
    started_at_ms_ = changes_counted_from_ms(plan_, clock_, operation_id_);
    const auto filesystem_start = clock_.now();
    auto aggregates = run_cleanup_scan_scheduler(plan_, *tracker_, cancellation_, configuration.worker_count,
                                                 exclusions_, clock_.steady(), {}, configuration.walk_width);
    if (!aggregates) {
      // A cancellation the scheduler noticed is still a cancellation, never a failure.
      if (cancellation_.stop_requested()) return cancelled_error();
      return scan_failed(aggregates.error());
    }
    aggregates_ = std::move(*aggregates);
    filesystem_elapsed_ms_ = clock_.elapsed_ms(filesystem_start);
    for (auto index : plan_.completed_without_io) {
      const auto& roots = plan_.rules[index].roots;
      tracker_->complete_scan_progress_step(ScanProgressStage::analyzing, roots.empty() ? "/" : roots.front(), 0);
    }
    log::info(kScanLogTarget, "cleanup_scan_plan_compiled",
              {{"plan_id", plan_.digest},
               {"root_task_count", static_cast<std::uint64_t>(plan_.task_roots.size())},
               {"rule_count", static_cast<std::uint64_t>(plan_.rules.size())},
               {"completed_without_io", static_cast<std::uint64_t>(plan_.completed_without_io.size())}});
    if (cancellation_.stop_requested()) return cancelled_error();
    return {};
  }

  void collect_snapshot() {
    if (snapshot_collected_ || !snapshot_worker_) return;
    snapshot_collected_ = true;
    snapshot_ = snapshot_worker_->collect();
  }

  // The snapshot and the previews that ran beside the walk, collected once it is done.
  ScanStep collect_workers() {
    const auto snapshot_wait_start = clock_.now();
    collect_snapshot();
    snapshot_wait_ms_ = clock_.elapsed_ms(snapshot_wait_start);
    preview_outcome_ = started_previews_ ? started_previews_->finish() : previews_->finish();
    for (const auto& item : preview_outcome_.items) {
      tracker_->complete_scan_progress_step(ScanProgressStage::analyzing, result_.disk.mount_point, item.bytes);
    }
    if (cancellation_.stop_requested()) return cancelled_error();
    return {};
  }

  // The rule items in the plan's order, then the cleaners' items; the figures of its end line.
  ScanItemCounts build_result() {
    result_.inventory_application_count = installed_ ? installed_->application_count : 0;
    result_.inventory_process_count = snapshot_ ? snapshot_->process_count : 0;
    const auto home = cleanup_rules_home(services_);
    for (std::size_t i = 0; i < plan_.rules.size(); ++i) result_.rules.push_back(rule_item(i, home));
    for (auto& item : preview_outcome_.items) {
      if (item.status == ScanItemStatus::limited) ++cleaner_limited_;
      result_.rules.push_back(std::move(item));
    }
    result_.warning_count = saturating_add(skipped_total_, cleaner_limited_);
    auto counts = count_scan_items(result_.rules, plan_.rules.size());
    result_.filtered_rule_count = counts.filtered;
    result_.reclaimable_bytes = counts.reclaimable_bytes;
    result_.safe_bytes = counts.safe_bytes;
    result_.applicable_rule_count =
        result_.rules.size() > result_.filtered_rule_count ? result_.rules.size() - result_.filtered_rule_count : 0;
    if (installed_) {
      result_.application_icons = resolve_cleanup_application_icons(
          result_.rules, *installed_, snapshot_ ? &*snapshot_ : nullptr, rule_application_ids_of(plan_.rules));
    }
    result_.elapsed_ms = clock_.elapsed_ms(started_);
    return counts;
  }

  CleanupRuleScanResult rule_item(std::size_t i, const std::optional<std::filesystem::path>& home) {
    const auto& rule = plan_.rules[i];
    auto measurement = aggregates_.rule_measurements[i];
    // A root left out for being a link, here or where its links lead, is skipped
    // like one the walk could not enter.
    measurement.skipped_count =
        saturating_add(measurement.skipped_count, static_cast<std::uint64_t>(rule.left_out_roots.size()));
    skipped_total_ = saturating_add(skipped_total_, measurement.skipped_count);
    CleanupRuleScanResult item;
    item.rule_id = rule.id;
    item.category = rule.category;
    item.group = cleanup_group_of(rule.category);
    item.risk = risk_of(rule.risk);
    item.default_selected = rule.default_selected;
    item.recommended_selected = rule.recommended_selected;
    item.requires_app_close = rule.requires_app_close;
    item.bytes = measurement.bytes;
    item.file_count = measurement.file_count;
    item.scan_elapsed_ms = aggregates_.rule_scan_times[i];
    auto details = collect_sorted_cleanup_source_details(aggregates_.rule_sources[i]);
    item.sources = std::move(details.details);
    for (auto& source : item.sources) source.path = cleanup_path_for_page(services_, source.path);
    item.source_count = details.source_count;
    item.sources_truncated = details.truncated;
    add_left_out_roots(i, item);
    item.available = applicable_flags_[i] != 0;
    if (item.bytes > 0 && rule.requires_app_close && snapshot_) {
      for (const auto& name : rule.required_stopped_processes) {
        if (snapshot_->runs_process_named_for(name, rule.roots, home)) item.running_processes.push_back(name);
      }
    }
    item.status =
        rule_item_status(item.bytes, item.available, !item.running_processes.empty(), measurement.skipped_count);
    item.selectable = item.bytes > 0 && item.available;
    return item;
  }

  // The roots the rule left out, then what running programs held below its roots, up to the shown bound.
  void add_left_out_roots(std::size_t i, CleanupRuleScanResult& item) const {
    for (const auto& left : plan_.rules[i].left_out_roots) {
      if (item.left_out_roots.size() >= kLeftOutRootsShown) break;
      item.left_out_roots.push_back({cleanup_path_for_page(services_, left.path), left.reason});
    }
    if (!exclusions_.in_use) return;
    for (const auto& path : exclusions_.in_use->left_out(i)) {
      if (item.left_out_roots.size() >= kLeftOutRootsShown) break;
      item.left_out_roots.push_back({cleanup_path_for_page(services_, path), rules::LeftOutRootReason::in_use});
    }
  }

  void log_finished(const ScanItemCounts& counts) const {
    log::info(kScanLogTarget, "cleanup_scan_finished",
              {{"operation_id", operation_id_},
               {"rule_count", static_cast<std::uint64_t>(result_.rules.size())},
               {"custom_rule_count", static_cast<std::uint64_t>(parameters_.custom_rules.size())},
               {"include_standard_rules", standard_},
               {"applicable_rule_count", result_.applicable_rule_count},
               {"filtered_rule_count", result_.filtered_rule_count},
               {"found_count", counts.found},
               {"clean_count", counts.clean},
               {"truncated_source_rule_count", counts.truncated_sources},
               {"result_group_counts", counts.group_counts},
               {"reclaimable_bytes", result_.reclaimable_bytes},
               {"skipped_count", result_.warning_count},
               {"applicability_elapsed_ms", result_.applicability_elapsed_ms},
               {"filesystem_scan_elapsed_ms", filesystem_elapsed_ms_},
               {"cleaner_count", counts.cleaners},
               {"cleaner_ready_count", counts.cleaners_ready},
               {"cleaner_limited_count", cleaner_limited_},
               {"cleaner_not_applicable_count", counts.cleaners_not_applicable},
               {"cleaner_scan_elapsed_ms", counts.cleaner_scan_elapsed_ms},
               {"cleaner_wall_elapsed_ms", preview_outcome_.wall_ms},
               {"cleaner_wait_ms", preview_outcome_.wait_ms},
               {"process_snapshot_wait_ms", snapshot_wait_ms_},
               {"inventory_application_count", result_.inventory_application_count},
               {"inventory_process_count", result_.inventory_process_count},
               {"application_icon_count", static_cast<std::uint64_t>(result_.application_icons.size())},
               {"elapsed_ms", result_.elapsed_ms}});
  }

  // A scan of the user's own rules keeps its session (the rules, and the empty folders the walk
  // found for each) for the cleanup that follows it.
  ScanStep publish_custom_session() {
    if (parameters_.custom_rules.empty()) return {};
    CustomEmptyDirectories empties;
    for (std::size_t i = 0; i < plan_.rules.size(); ++i) {
      if (!aggregates_.rule_empty_directories[i].empty()) {
        empties[plan_.rules[i].id] = std::move(aggregates_.rule_empty_directories[i]);
      }
    }
    auto published = publish_custom_cleanup_session(*services_.custom_sessions, parameters_.custom_rules, custom_.rules,
                                                    standard_, parameters_.excluded_paths, std::move(empties));
    if (!published) return scan_failed(published.error());
    result_.custom_scan_id = *published;
    return {};
  }

  CleanupScanParameters parameters_;
  const shared::progress::ScanProgressCallback& progress_;
  const CleanupServices& services_;
  shared::operations::OperationGuard& guard_;
  const platform::host::Clock& clock_;
  std::uint64_t operation_id_ = 0;
  std::stop_token cancellation_;
  bool standard_ = true;
  CleanupExclusionPolicy exclusions_;
  platform::host::MonotonicTime started_{};
  std::optional<ProcessSnapshotWorker> snapshot_worker_;
  std::optional<shared::processes::RunningProcessIndex> snapshot_;
  bool snapshot_collected_ = false;
  rules::CustomRuleResolution custom_;
  std::vector<rules::CompiledCleanupRule> loaded_;
  std::unique_ptr<rules::ApplicationInventory> inventory_;
  std::shared_ptr<const applications::catalog::ApplicationInventory> installed_;
  std::vector<char> applicable_flags_;
  std::vector<platform::host::VolumeDetails> volumes_;
  rules::CleanupScanPlan plan_;
  std::shared_ptr<shared::progress::ScanProgressTracker> tracker_;
  // Released before what they read: the idle one stands for the previews of a scan that asks none.
  std::optional<CleanerPreviewWorker> previews_;
  std::optional<CleanerPreviewWorker> started_previews_;
  CleanupScanAggregates aggregates_;
  std::uint64_t started_at_ms_ = 0;
  std::uint64_t filesystem_elapsed_ms_ = 0;
  std::uint64_t snapshot_wait_ms_ = 0;
  CleanerPreviewOutcome preview_outcome_;
  std::uint64_t skipped_total_ = 0;
  std::uint64_t cleaner_limited_ = 0;
  CleanupScanResult result_;
};

}  // namespace

std::expected<CleanupScanResult, CoreError> run_cleanup_scan(CleanupScanParameters parameters,
                                                             const shared::progress::ScanProgressCallback& progress,
                                                             shared::operations::OperationCoordinator& coordinator,
                                                             const CleanupServices& given,
                                                             const platform::host::Clock& clock) {
  // Declared first, so it runs last: what the scan's structures and workers freed goes back to
  // the system once they are gone, instead of holding the process at the scan's peak.
  const platform::host::HeapRelease release_heap_on_return;
  const auto services = complete_cleanup_services(given);
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::cleanup_scan);
  if (!guard) return std::unexpected(guard.error());
  CleanupScanRun run(std::move(parameters), progress, services, *guard, clock);
  return run.run();
}

std::expected<CleanupScanResult, CoreError> scan_cleanup_candidates(
    const std::optional<CleanupScanScope>& scope, std::vector<std::string> excluded_paths,
    const shared::progress::ScanProgressCallback& progress, shared::operations::OperationCoordinator& coordinator,
    const CleanupServices& services, const platform::host::Clock& clock) {
  CleanupScanParameters parameters;
  parameters.excluded_paths = std::move(excluded_paths);
  if (scope) {
    if (const auto* volumes = std::get_if<SelectedVolumesScanScope>(&*scope)) {
      auto resolved = resolve_selected_volume_scope(volumes->volume_mount_points, "scan", services.list_volumes);
      if (!resolved) return std::unexpected(resolved.error());
      parameters.selected_mount_points = std::move(*resolved);
      parameters.volume_scoped = true;
    } else if (const auto* custom = std::get_if<CustomScanScope>(&*scope)) {
      parameters.custom_rules = custom->rules;
      parameters.include_standard_rules = custom->include_standard_rules;
    }
  }
  return run_cleanup_scan(std::move(parameters), progress, coordinator, services, clock);
}

}  // namespace quillmere::core::cleanup
