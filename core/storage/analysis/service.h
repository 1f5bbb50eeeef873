#pragma once

// The disk analysis: measures one folder or volume, or answers it from the
// analysis index cache, and keeps the result as a result session. Also the
// folder filter of the folder picker and the disk listing.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/filesystem/change_journal.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/error/core_error.h"
#include "core/shared/progress/scan_progress_event.h"
#include "core/shared/protected_paths/protected_paths.h"
#include "core/storage/analysis/models.h"
#include "core/storage/analysis/session.h"
#include "platform/error/platform_error.h"
#include "platform/host/clock.h"

namespace quillmere::core::shared::operations {
class OperationCoordinator;
}
namespace quillmere::core::storage::index {
class AnalysisIndexCache;
}

namespace quillmere::core::shared::progress {
class ScanProgressTracker;
}

namespace quillmere::core::storage::analysis {

// --- the volume fast path, as the driver sees it ---------------------------

// What a fast path that read a whole volume at once reports for the log.
struct PlatformLayoutSummary {
  std::string strategy;
  std::uint64_t pages = 0;
  std::uint64_t entries = 0;
  std::uint64_t directories = 0;
  std::uint64_t candidates = 0;
  std::uint64_t logical_bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t consumer_ms = 0;
};
struct PlatformLayoutCompleted {
  filesystem::DirectoryRecord root_record;
  filesystem::InMemoryIndex index;
  PlatformLayoutSummary summary;
};
// The fast path did not apply (no reason) or fell back (with the reason).
struct PlatformLayoutUnavailable {
  std::optional<std::string> reason;
};
struct PlatformLayoutCancelled {};
struct PlatformLayoutFailed {
  std::string text;
};
using PlatformLayoutFailure = std::variant<PlatformLayoutCancelled, PlatformLayoutFailed>;
using PlatformLayoutOutcome =
    std::variant<PlatformLayoutCompleted, PlatformLayoutUnavailable, PlatformLayoutCancelled, PlatformLayoutFailed>;
using PlatformLayoutAnalyzer = std::function<PlatformLayoutOutcome(
    const std::string& root, std::uint64_t scanned_at_ms, const filesystem::FilesystemChangeToken& change_token,
    shared::progress::ScanProgressTracker& tracker, std::stop_token cancel,
    const std::vector<std::string>& exclusion_roots)>;

// Cancelled: OperationCancelled "operation cancelled"; a failure: OperationFailed with its text.
[[nodiscard]] shared::error::CoreError core_error_from_platform_analysis_failure(const PlatformLayoutFailure& failure);

// What one analysis works with besides the program's coordinator.
struct AnalysisServiceContext {
  // The program's index of earlier analyses; none kept when null.
  index::AnalysisIndexCache* cache = nullptr;
  // The program's finished analyses, which the later commands check entries against; without it
  // a result gets its scan id but is kept nowhere.
  AnalysisResultSessionStore* sessions = nullptr;
  filesystem::ChangeJournalApi* journal = nullptr;
  // Receives every progress report ("analysis-progress").
  std::function<void(const shared::progress::ScanProgressEvent&)> emit_progress;
  // The protected locations of this machine; read from the host when absent.
  std::optional<shared::protected_paths::HostProtectionContext> protection;
  // The fast path that reads a whole volume in one pass, where the platform has
  // one; without it every analysis walks the tree.
  PlatformLayoutAnalyzer platform_layout;
  // How the page names a folder of this host where it is not the host's own text (a drive of
  // the presented Windows machine, D:\Data); nothing for a folder it names as the host does.
  std::function<std::optional<std::string>(const std::string& native)> presented_path;
};

// The text the page is shown for a native path: as `context` presents it, else its display text.
[[nodiscard]] std::string presented_path_text(const AnalysisServiceContext& context, const std::string& native);

// The requested root, or the system drive root when none or only white space was given.
[[nodiscard]] std::string analysis_root_or_system_drive(const std::optional<std::string>& requested_root);

// The canonical path of the root after checking that no component is a link,
// mount of a foreign file system or placeholder, and that it did not change
// while being checked.
[[nodiscard]] std::expected<std::string, platform::error::PlatformError> validate_analysis_root(
    std::string_view root_text);

// The change-journal position of the root's volume; Unavailable when none can be read.
[[nodiscard]] filesystem::FilesystemChangeToken capture_scan_change_token(filesystem::ChangeJournalApi& journal,
                                                                          std::string_view root);

// The analysis without scan id; runs as one operation of kind `analysis` on `coordinator`.
// `clock` is the program's: its wall time stamps the scan, its steady time the log lines' elapsed
// times.
[[nodiscard]] std::expected<StorageAnalysisResult, shared::error::CoreError> run_analysis_scan(
    const std::optional<std::string>& path, bool refresh, const std::vector<std::string>& excluded_paths,
    shared::operations::OperationCoordinator& coordinator, const platform::host::Clock& clock,
    const AnalysisServiceContext& context = {});

// run_analysis_scan, then the result, its root and entries named as the page names them
// (presented_path_text), stored as a session with its scan id.
[[nodiscard]] std::expected<StorageAnalysisResult, shared::error::CoreError> analyze_path(
    const std::optional<std::string>& path, bool refresh, const std::vector<std::string>& excluded_paths,
    shared::operations::OperationCoordinator& coordinator, const platform::host::Clock& clock,
    const AnalysisServiceContext& context = {});

// Sets the cancellation of the running or queued analysis.
void cancel_analysis(shared::operations::OperationCoordinator& coordinator);

// --- folder filter -------------------------------------------------------

inline constexpr std::size_t kDirectoryFilterRequestLimit = 64;

struct DirectoryFilterOutcome {
  DirectoryFilterResult result;
  // Reason text -> count, in ascending order of the reason.
  std::map<std::string, std::uint64_t> rejection_reasons;
  // At most three details, in ascending order.
  std::set<std::string> error_details;
};

// Which of the requested paths are existing, plain, local directories; never fails.
[[nodiscard]] DirectoryFilterOutcome resolve_directory_entries(const std::vector<std::string>& paths);

// The whole command body: the request limit, the resolution and its log line.
// An error means the request held more than 64 paths. `clock` (the program's) measures the log
// line's elapsed time.
[[nodiscard]] std::expected<DirectoryFilterResult, shared::error::CoreError> filter_directory_paths(
    const std::vector<std::string>& paths, const platform::host::Clock& clock);

// --- disk listing --------------------------------------------------------

[[nodiscard]] std::expected<std::vector<DiskInfo>, platform::error::PlatformError> list_disks();
[[nodiscard]] std::expected<DiskInfo, platform::error::PlatformError> get_system_disk();

}  // namespace quillmere::core::storage::analysis
