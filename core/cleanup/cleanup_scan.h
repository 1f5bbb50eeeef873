#pragma once

// The cleanup scan: which rules apply here, what each would reclaim, what the
// special cleaners would reclaim, and which applications must be closed
// first. It changes nothing on the system.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/applications/catalog/application_inventory.h"
#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/custom_sessions.h"
#include "core/cleanup/rules/applicability.h"
#include "core/cleanup/rules/custom.h"
#include "core/cleanup/rules/rule_environment.h"
#include "core/cleanup/scan_measurement.h"
#include "core/cleanup/special_cleaners.h"
#include "core/cleanup/volume_scope.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/processes/running_process_index.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "platform/host/clock.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::core::cleanup {

using ProcessIndexCapture = std::function<std::expected<shared::processes::RunningProcessIndex, std::string>()>;
// The files the user's running programs hold (see FilesInUse), or why they could not be read.
using FilesInUseCapture = std::function<std::expected<std::vector<platform::host::FileIdentity>, std::string>()>;
using SystemVolumeReader =
    std::function<std::expected<platform::host::VolumeDetails, platform::error::PlatformError>()>;
using InventoryProvider = std::function<std::unique_ptr<rules::ApplicationInventory>()>;
// The installed applications: their count is reported and their icons stand
// for the processes that block items.
using InstalledApplicationsProvider =
    std::function<std::shared_ptr<const applications::catalog::ApplicationInventory>()>;

// What the latest scan saw, kept for the cleanup that follows it: a request
// without the scan's start still leaves what appeared after the scan, and a
// rule's expected bytes are what the scan showed for it.
class CleanupScanRecall {
 public:
  // `ages_at` is the moment the scan counted entry ages to, by the program's clock.
  void remember(std::uint64_t started_at_ms, platform::host::WallTime ages_at,
                const std::vector<CleanupRuleScanResult>& rules);
  [[nodiscard]] std::optional<std::uint64_t> started_at_ms() const;
  [[nodiscard]] std::optional<platform::host::WallTime> ages_at() const;
  [[nodiscard]] std::optional<std::uint64_t> bytes_of(std::string_view rule_id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> started_at_ms_;
  std::optional<platform::host::WallTime> ages_at_;
  std::map<std::string, std::uint64_t, std::less<>> bytes_;
};

// What a scan and an execution ask of the machine. The rules' environment, the custom-root checker,
// the inventory, the volume list and the system volume are required (none may be empty:
// std::invalid_argument): the program builds this machine's once with its services
// (`host_cleanup_services`), a test hands its own stand-ins, and nothing falls back to the machine.
struct CleanupServices {
  CleanupServices(std::shared_ptr<const rules::RuleEnvironment> environment_in,
                  std::shared_ptr<const rules::CustomRootChecker> root_checker_in, InventoryProvider inventory_in,
                  LocalVolumeLister list_volumes_in, SystemVolumeReader system_volume_in);

  rules::SourcePlatform platform = rules::SourcePlatform::linux;
  std::shared_ptr<const rules::RuleEnvironment> environment;
  // The Windows machine whose folders serve the windows rules, when they are
  // served from folders here: the catalog's roots are taken to the folders that
  // serve them for the walk and the deletion, and the page reads them again as
  // that machine's paths. Nothing when the rules' paths are this machine's.
  const platform::windows::api::WindowsPathMapper* windows_paths = nullptr;
  std::shared_ptr<const rules::CustomRootChecker> root_checker;
  InventoryProvider inventory;
  // What runs, as the program's view sees it (the command group captures it over the area's view);
  // without one, every check of what runs fails.
  ProcessIndexCapture capture_processes;
  // What the user's running programs hold, read once per scan and once per run over the same view;
  // without one, nothing is known to be held.
  FilesInUseCapture files_in_use;
  LocalVolumeLister list_volumes;
  // Asks a rotational or unlisted device whether it serves several readers; the
  // program hands one that keeps each device's verdict, the default keeps none.
  platform::host::DeviceAccessProber probe_device;
  SystemVolumeReader system_volume;
  InstalledApplicationsProvider installed_applications;
  // The special cleaners the program registered when it started; none when null.
  SpecialCleanerRegistry* cleaners = nullptr;
  std::uint64_t available_parallelism = 0;  // 0: the machine's
  // The custom scans the cleanup that follows checks its request against; every copy shares them.
  std::shared_ptr<CustomCleanupSessions> custom_sessions = make_custom_cleanup_sessions();
  // The latest scan, shared by every copy the same way.
  std::shared_ptr<CleanupScanRecall> scan_recall = std::make_shared<CleanupScanRecall>();
};

// This machine's rule environment, custom-root checker, inventory, volumes and system volume, as the
// program builds them with its services.
[[nodiscard]] CleanupServices host_cleanup_services();

// Fills the optional services left empty: what runs (see capture_processes), the installed
// programs and the parallelism.
[[nodiscard]] CleanupServices complete_cleanup_services(CleanupServices services);

// The home the rules' folders are named from, as the processes of this machine name homes; none
// for rules of another machine, whose homes no process here names.
[[nodiscard]] std::optional<std::filesystem::path> cleanup_rules_home(const CleanupServices& services);

// The services of the windows rules served by the Windows machine handed in:
// its environment resolves their roots, its folders hold them, and its
// installed programs and tools (`installed_applications`, which must be that
// machine's) decide where they apply. Unchanged for a machine without system
// facilities or path mapping.
[[nodiscard]] CleanupServices windows_rule_services(CleanupServices services,
                                                   const platform::windows::api::WindowsApi& windows);

struct CleanupScanParameters {
  std::vector<std::string> selected_mount_points;
  bool volume_scoped = false;
  std::vector<rules::CustomCleanupRule> custom_rules;
  bool include_standard_rules = true;
  std::vector<std::string> excluded_paths;
};

// One operation of kind cleanup_scan on the program's `coordinator`. Its times, its stamps and the
// moment its age rules count to (read once, to the millisecond) are the program's `clock`.
[[nodiscard]] std::expected<CleanupScanResult, shared::error::CoreError> run_cleanup_scan(
    CleanupScanParameters parameters, const shared::progress::ScanProgressCallback& progress,
    shared::operations::OperationCoordinator& coordinator, const CleanupServices& services,
    const platform::host::Clock& clock);

// The command's entry: the scope decides the parameters.
[[nodiscard]] std::expected<CleanupScanResult, shared::error::CoreError> scan_cleanup_candidates(
    const std::optional<CleanupScanScope>& scope, std::vector<std::string> excluded_paths,
    const shared::progress::ScanProgressCallback& progress, shared::operations::OperationCoordinator& coordinator,
    const CleanupServices& services, const platform::host::Clock& clock);

// Catalog roots below a linked ancestor (a cache folder that is a link, a home
// reached through one) are taken where they really are, by the scan and the
// execution alike, so both see the same paths. Such a root the automatic-rule
// policy refuses there is dropped: the scan never offers what execution
// would refuse. Each one dropped is named among the rule's left-out roots, for
// the scan to count it as skipped and say why.
void resolve_linked_cleanup_rule_roots(std::vector<rules::CompiledCleanupRule>& rules);

// The rule set of a scan or an execution with the roots where the walk and the
// deletion find them (resolve_linked_cleanup_rule_roots applied). Windows rules
// served from folders here are taken there: a root no folder serves, or that
// leads out of that machine's folders, is left out with its reason like a
// refused root.
struct WalkableCleanupRules {
  std::vector<rules::CompiledCleanupRule> rules;
};
[[nodiscard]] std::expected<WalkableCleanupRules, shared::error::CoreError> load_walkable_cleanup_rules(
    std::span<const rules::CustomCleanupRule> custom_rules, bool include_standard, const CleanupServices& services,
    const platform::host::Clock& clock);
// What the applicability of walkable rules probes the disk with, and the
// platform their plan is built for.
[[nodiscard]] std::shared_ptr<const rules::RuleEnvironment> walkable_rule_environment(
    const CleanupServices& services);
[[nodiscard]] rules::SourcePlatform walkable_rule_platform(const CleanupServices& services);
// Why the rules could not be loaded, as the page is told: a refusal of what the user asked (a
// folder of their own rules the scan will not take, a malformed rule) reaches it as it is, since
// asking again changes nothing; any other failure is the operation's.
[[nodiscard]] std::unexpected<shared::error::CoreError> cleanup_rules_refused(shared::error::CoreError error);
// A path of a walkable rule as the page shows it, and back: the key of a path
// the page sends, compared with what the walk itself found (nothing when it
// names no folder here).
[[nodiscard]] std::string cleanup_path_for_page(const CleanupServices& services, const std::string& path);
[[nodiscard]] std::optional<std::string> cleanup_path_from_page(const CleanupServices& services,
                                                                std::string_view path);

// The running-process index as the rules' applicability asks it.
class RunningProcessSnapshot final : public rules::ProcessSnapshot {
 public:
  explicit RunningProcessSnapshot(const shared::processes::RunningProcessIndex& index) : index_(index) {}
  [[nodiscard]] bool contains(std::string_view name_or_path) const override;

 private:
  const shared::processes::RunningProcessIndex& index_;
};

}  // namespace quillmere::core::cleanup
