#pragma once

// Leftovers: the folders an uninstalled application left behind. The
// observation document remembers, while an application is installed, its
// install folder and the data folders that carry its name; once no installed
// application owns them any more, those folders that still exist are offered
// as candidates, each with a fingerprint of its whole tree.
//
// A reviewed candidate is named only by its id, which is derived from the
// folder's native path bytes, and is resolved against a fresh scan, never
// turned back into a path from what the page sent. Before the first deletion
// every item is decided: it must still be the folder of the last scan shown
// (same identity, size, file count and fingerprint), its owner must still be
// absent, no running program may live inside it, and it must not be a
// protected location. Accepted folders go through the staged permanent-delete
// engine, which removes links inside as links and never follows them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/applications/catalog/inventory_capture.h"
#include "core/applications/catalog/inventory_probes.h"
#include "core/applications/leftovers/leftover_records.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/history/operation_record.h"
#include "core/operations/area_services.h"
#include "core/shared/error/core_error.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/clock.h"
#include "platform/host/clock.h"
#include "platform/host/file_status.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::shared::operations {
class OperationCoordinator;
}

namespace quillmere::core::applications::leftovers {

inline constexpr std::string_view kLeftoverLogTarget = "quillmere_core::applications::leftovers::service";
// Entries walked per candidate; a larger tree is skipped rather than half measured.
inline constexpr std::uint64_t kLeftoverTreeEntryLimit = 200'000;
inline constexpr std::size_t kLeftoverPlanItemLimit = 512;

// Where a scan's facts come from; the machine's own unless a test replaces them.
struct LeftoverScanSources {
  // `clock`: the program's, whose wall time stamps a scan's result and a plan built from it; the
  // machine is one without facilities on it until `windows` is set.
  explicit LeftoverScanSources(platform::host::Clock clock) : windows(clock), clock_(std::move(clock)) {}

  std::function<catalog::CapturedApplicationInventory()> inventory;
  std::function<std::optional<std::string>()> revision;
  std::function<std::expected<std::vector<catalog::RunningProcess>, std::string>()> processes;
  // The observation document; none while the storage paths are not configured.
  std::function<std::optional<std::filesystem::path>()> observations;
  // The folders (Windows paths) whose direct children may be leftovers.
  std::function<std::optional<std::vector<std::string>>()> roots;
  // Known folders (Windows paths) a leftover may never be or hold.
  std::function<std::vector<std::string>()> guarded;
  std::function<std::optional<std::filesystem::path>(std::string_view windows_path)> to_host;
  // The machine whose paths are compared (its short names expanded); none expands nothing.
  platform::windows::api::WindowsApi windows;

  [[nodiscard]] const platform::host::Clock& clock() const { return clock_; }

 private:
  platform::host::Clock clock_;
};

// The machine's sources; its tools run, and its scans are stamped, on `clock` (the program's).
[[nodiscard]] LeftoverScanSources default_leftover_scan_sources(const platform::windows::api::WindowsApi& windows,
                                                                const shared::storage_paths::StoragePaths& storage,
                                                                const platform::host::Clock& clock);

// What a scan knows of a candidate beyond what the page sees.
struct LeftoverScanEntry {
  ApplicationLeftoverCandidate candidate;
  std::filesystem::path host_path;  // from the native listing
  platform::host::FileIdentity identity;
  std::string application_id;
  std::string windows_path;
  std::vector<std::string> executable_names;  // lower-case program names inside
};

struct LeftoverScan {
  ApplicationLeftoverScanResult result;
  std::vector<LeftoverScanEntry> entries;  // in result order
  std::optional<std::string> revision;
};

// The scan's elapsed time is measured on `steady` (the program's).
[[nodiscard]] LeftoverScan collect_application_leftover_candidates(const LeftoverScanSources& sources,
                                                                   const platform::host::MonotonicClock& steady);

// --- plans -------------------------------------------------------------------

[[nodiscard]] std::string application_leftover_plan_hash(std::uint64_t created_at_ms,
                                                         const std::vector<ApplicationLeftoverPlanItem>& items,
                                                         std::uint64_t expected_bytes);
[[nodiscard]] std::expected<ApplicationLeftoverPlan, shared::error::CoreError> build_application_leftover_plan(
    std::vector<ApplicationLeftoverPlanItem> items, std::uint64_t created_at_ms);
[[nodiscard]] std::expected<void, std::string> verify_application_leftover_plan(const ApplicationLeftoverPlan& plan);

// --- the service ---------------------------------------------------------------

class ApplicationLeftoverService {
 public:
  // `area` must outlive the service: its operations, the history its record is merged into (the
  // deep cleanup's own) and the deleter every leftover goes through come from it.
  ApplicationLeftoverService(LeftoverScanSources sources, const operations::AreaServices& area);

  // Inside an operation of kind application_leftover_scan; the result becomes
  // the one later executions are checked against.
  [[nodiscard]] std::expected<ApplicationLeftoverScanResult, shared::error::CoreError> scan();

  [[nodiscard]] std::expected<ApplicationLeftoverExecutionResult, shared::error::CoreError> execute(
      std::vector<ApplicationLeftoverPlanItem> reviewed, bool dry_run, std::string_view deep_cleanup_operation_id);

 private:
  LeftoverScanSources sources_;
  const operations::AreaServices& area_;
  std::mutex mutex_;
  std::vector<LeftoverScanEntry> shown_;  // the last scan the page received
};

}  // namespace quillmere::core::applications::leftovers
