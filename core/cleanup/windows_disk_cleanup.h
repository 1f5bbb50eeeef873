#pragma once

// The space Windows itself manages: the recycle bin, old system log files and
// the areas of the disk-cleanup handlers registered under the VolumeCaches key.
// Measuring never fails as a call (a failure is a Limited estimate) and an
// execution reports every failure in its status and counts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sync/poisonable_mutex.h"
#include "core/cleanup/rules/matcher.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/error/core_error.h"
#include "platform/windows/api/disk_cleanup.h"
#include "platform/windows/api/windows_api.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::windows_system {

namespace api = platform::windows::api;

inline constexpr std::string_view kDiskCleanupLogTarget = "quillmere_platform::windows::disk_cleanup";

enum class WindowsDiskCleanupKind : std::uint8_t {
  RecycleBin,
  SystemLogs,
  InternetCache,
  DeliveryOptimization,
  DefenderCache,
  UpdateCleanup,
  PreviousInstallations,
};
inline constexpr std::size_t kWindowsDiskCleanupKindCount = 7;

enum class WindowsDiskCleanupAvailability : std::uint8_t { Ready, NotApplicable, Limited, ElevationRequired };

enum class WindowsDiskCleanupExecutionStatus : std::uint8_t {
  Completed,
  Partial,
  VerificationFailed,
  Failed,
  Cancelled,
};

struct WindowsDiskCleanupEstimate {
  WindowsDiskCleanupKind kind = WindowsDiskCleanupKind::RecycleBin;
  WindowsDiskCleanupAvailability availability = WindowsDiskCleanupAvailability::Limited;
  std::uint64_t bytes = 0;
  std::uint64_t item_count = 0;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const WindowsDiskCleanupEstimate&, const WindowsDiskCleanupEstimate&) = default;
};

struct WindowsDiskCleanupExecutionResult {
  WindowsDiskCleanupKind kind = WindowsDiskCleanupKind::RecycleBin;
  WindowsDiskCleanupExecutionStatus status = WindowsDiskCleanupExecutionStatus::Failed;
  std::uint64_t bytes_expected = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t failed_item_count = 0;
  friend bool operator==(const WindowsDiskCleanupExecutionResult&, const WindowsDiskCleanupExecutionResult&) = default;
};

// Asked between items and by the handlers' progress reports, from any thread.
using DiskCleanupCancellation = std::function<bool()>;

[[nodiscard]] std::string_view disk_cleanup_kind_log_name(WindowsDiskCleanupKind kind) noexcept;
[[nodiscard]] std::string_view disk_cleanup_kind_cleaner_id(WindowsDiskCleanupKind kind) noexcept;
// The VolumeCaches subkey of a handler kind; nothing for the recycle bin and the logs.
[[nodiscard]] std::optional<std::string_view> disk_cleanup_handler_key_name(WindowsDiskCleanupKind kind) noexcept;
[[nodiscard]] std::optional<WindowsDiskCleanupKind> disk_cleanup_kind_of_cleaner_id(std::string_view id) noexcept;
[[nodiscard]] std::string_view disk_cleanup_availability_name(WindowsDiskCleanupAvailability value) noexcept;
[[nodiscard]] std::string_view disk_cleanup_status_name(WindowsDiskCleanupExecutionStatus value) noexcept;

// --- error text forms ---------------------------------------------------------
[[nodiscard]] std::string hresult_form(api::HResult result);
[[nodiscard]] std::string system_error_form(api::HResult result);
[[nodiscard]] std::string io_error_form(api::WinStatus code);

// --- direct measurements and lookups -------------------------------------------
struct RecycleBinQuery {
  std::uint64_t size = 0;
  std::uint64_t item_count = 0;
};
[[nodiscard]] std::expected<RecycleBinQuery, shared::error::CoreError> query_recycle_bin(
    const api::WindowsApi& windows);
[[nodiscard]] WindowsDiskCleanupEstimate scan_windows_recycle_bin(const api::WindowsApi& windows,
                                                                  const DiskCleanupCancellation& cancellation);

enum class PreviousInstallationsState : std::uint8_t { absent, present, unavailable };
struct PreviousInstallationsProbe {
  PreviousInstallationsState state = PreviousInstallationsState::absent;
  std::string reason;
};
[[nodiscard]] PreviousInstallationsProbe probe_windows_previous_installations(const api::WindowsApi& windows);

[[nodiscard]] std::expected<bool, api::WinStatus> current_process_is_elevated(const api::WindowsApi& windows);
// The Windows directory as a Windows path text.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> windows_system_directory(
    const api::WindowsApi& windows);
// "C:\" for a Windows directory on drive C:.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> windows_system_volume_root(
    const api::WindowsApi& windows);
// The volume-root rule alone, for a given Windows directory.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> volume_root_of_windows_directory(
    std::string_view directory);

// --- handlers -------------------------------------------------------------------
// Logged as access denied when the handler answered E_ACCESSDENIED.
void log_cleanup_handler_failure(WindowsDiskCleanupKind kind, std::string_view stage, std::string_view message,
                                 std::optional<api::HResult> code = std::nullopt);
[[nodiscard]] WindowsDiskCleanupEstimate scan_volume_caches_handler(const api::WindowsApi& windows,
                                                                    api::RegistryKey& volume_caches,
                                                                    std::string_view volume_root,
                                                                    WindowsDiskCleanupKind kind,
                                                                    const DiskCleanupCancellation& cancellation);

// --- system log files -------------------------------------------------------------
struct SystemLogCandidate {
  std::filesystem::path path;  // host path of the file
  std::uint64_t size = 0;
};
struct SystemLogCollection {
  std::vector<SystemLogCandidate> candidates;
  std::uint64_t root_count = 0;
  std::uint64_t skipped_count = 0;
  // The moment the logs' ages were counted to: the time of the file system that holds them (the
  // facilities' clock where it gives none), which a deletion checks them against again.
  platform::host::WallTime ages_at{};
};
struct SystemLogsCancelled {};
[[nodiscard]] std::expected<SystemLogCollection, std::variant<SystemLogsCancelled, std::string>>
collect_system_log_files(const api::WindowsApi& windows, const DiskCleanupCancellation& cancellation);
[[nodiscard]] bool system_log_file_is_eligible(const std::filesystem::path& path, const rules::EntryMetadata& metadata,
                                               platform::host::WallTime now);

// --- scan and cache ------------------------------------------------------------------
// The program's estimates by kind, served again until an execution changes the disk. Limited
// estimates are never kept: a kind that could not be measured is measured again.
// The estimates kept between scans. A scan or an execution that ended abnormally while holding
// them leaves them unusable for good: every later use warns and measures as if nothing were kept.
struct DiskCleanupCache {
  void invalidate();

  base::sync::PoisonableMutex mutex;
  bool created = false;
  std::map<WindowsDiskCleanupKind, WindowsDiskCleanupEstimate> entries;
};
// Serves kinds from `cache` when `use_cache`, measures the rest and keeps them there; without a
// cache every kind is measured and nothing kept.
[[nodiscard]] std::vector<WindowsDiskCleanupEstimate> scan_windows_disk_cleanup(
    const api::WindowsApi& windows, std::span<const WindowsDiskCleanupKind> kinds,
    const DiskCleanupCancellation& cancellation, bool use_cache, DiskCleanupCache* cache);
[[nodiscard]] WindowsDiskCleanupEstimate scan_windows_system_logs(const api::WindowsApi& windows,
                                                                  const DiskCleanupCancellation& cancellation);

// The last steps of a scan: the map by kind (later results replace earlier ones)
// read back in request order, a kind without a result left out.
[[nodiscard]] std::vector<WindowsDiskCleanupEstimate> order_disk_cleanup_results(
    std::span<const WindowsDiskCleanupKind> requested, std::span<const WindowsDiskCleanupEstimate> results);

// --- execution -----------------------------------------------------------------------
// Empties the cache it is given, before and after the change. Files it deletes go through
// `deleter`, noted in its journal before they move.
[[nodiscard]] WindowsDiskCleanupExecutionResult execute_windows_disk_cleanup(
    const api::WindowsApi& windows, WindowsDiskCleanupKind kind, const DiskCleanupCancellation& cancellation,
    DiskCleanupCache* cache, const filesystem::permanent_delete::Deleter& deleter);

// A kind the machine's own cleanup handler empties (no file of it is deleted here), as the elevated
// helper runs it; the recycle bin and the system logs, which this program empties, fail.
[[nodiscard]] WindowsDiskCleanupExecutionResult execute_machine_disk_cleanup_handler(
    const api::WindowsApi& windows, WindowsDiskCleanupKind kind, const DiskCleanupCancellation& cancellation);

}  // namespace quillmere::core::cleanup::windows_system
