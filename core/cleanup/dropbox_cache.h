#pragma once

// Empties the cache folders the Dropbox client keeps in each Dropbox folder.
// The client's "info.json" files say where the Dropbox folders are; every
// entry directly inside a folder's ".dropbox.cache" is one source. The preview
// measures them and remembers what it found; an execution deletes only while
// no Dropbox process runs, after finding everything exactly as the preview
// remembered it, and after checking each cache folder again: the folders come
// from another program's settings file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/poisonable_mutex.h"
#include "core/cleanup/project_roots/codex_worktrees.h"
#include "core/cleanup/special_cleaners.h"
#include "core/shared/known_folders/known_folders.h"
#include "core/shared/processes/running_process_index.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::core::cleanup::cleaners {

inline constexpr std::string_view kDropboxCacheCleanerId = "special.dropbox-cache";
inline constexpr std::string_view kDropboxCacheLogTarget = "quillmere_core::cleanup::cleaners::dropbox_cache";
inline constexpr std::string_view kDropboxCacheFolderName = ".dropbox.cache";
inline constexpr std::uint64_t kDropboxInfoMaxBytes = 1'048'576;
inline constexpr std::size_t kDropboxCacheSourceLimit = 256;

struct DropboxCacheCandidate {
  std::optional<std::uint64_t> modified_at_ms;  // none before 1970
  std::filesystem::path cache_directory;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;

  friend bool operator==(const DropboxCacheCandidate&, const DropboxCacheCandidate&) = default;
};

enum class DropboxCacheDiscoveryFailure : std::uint8_t { not_found, cancelled, incomplete_discovery };

struct DropboxCacheDeletionOutcome {
  std::vector<std::string> running_processes;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_items = 0;
  std::uint64_t failed_items = 0;
  bool cancelled = false;
  bool process_snapshot_unavailable = false;
};

// The candidates of the last preview, the only ones an execution may act on. One per cleaner,
// kept for the program's run.
class DropboxCachePreviewSnapshot {
 public:
  // Replaces the remembered preview; false (and nothing kept) when its lock is broken.
  bool store(std::optional<std::vector<DropboxCacheCandidate>> candidates);
  [[nodiscard]] std::optional<std::vector<DropboxCacheCandidate>> load() const;

 private:
  mutable base::sync::PoisonableMutex mutex_;
  std::optional<std::vector<DropboxCacheCandidate>> candidates_;
};

// What the cleaner reads of the machine and where it keeps its preview; tests give their own.
struct DropboxCacheEnvironment {
  project_roots::KnownUserDirectoriesSource known_directories;
  // The running Dropbox process names; none when the process list cannot be read.
  std::function<std::optional<std::vector<std::string>>()> running_processes;
  std::shared_ptr<DropboxCachePreviewSnapshot> snapshot = std::make_shared<DropboxCachePreviewSnapshot>();
};
// This host's folders; what runs as the program's view `processes` sees it.
[[nodiscard]] DropboxCacheEnvironment dropbox_cache_environment(
    platform::system_resources::ProcessView processes);

struct DropboxCacheNotices {
  std::function<bool()> is_cancelled;
  std::function<void(const std::filesystem::path&)> measuring;
  std::function<void(const std::filesystem::path&, std::uint64_t bytes, std::uint64_t files)> measured;
};

// "~/.dropbox/info.json", where the Linux client keeps it, then "Dropbox/info.json" in each
// application-data folder; sorted by ordering key without repeats.
[[nodiscard]] std::vector<std::filesystem::path> dropbox_info_json_locations(
    const shared::known_folders::KnownUserDirectories& known);

// "Dropbox.exe", "DropboxUpdate.exe": matched by name key, so the Linux "dropbox" counts.
[[nodiscard]] std::span<const std::string_view> dropbox_process_names();
[[nodiscard]] std::vector<std::string> dropbox_processes_in(const shared::processes::RunningProcessIndex& index);
[[nodiscard]] std::optional<std::vector<std::string>> running_dropbox_processes(
    const platform::system_resources::ProcessView& processes);

// Largest first, equal sizes by ordering key of the path. No partial list.
[[nodiscard]] std::expected<std::vector<DropboxCacheCandidate>, DropboxCacheDiscoveryFailure>
discover_dropbox_cache_candidates(const DropboxCacheEnvironment& environment, const DropboxCacheNotices& notices);

// Its elapsed time is measured on `clock`, the program's.
[[nodiscard]] CleanupRuleScanResult preview_dropbox_cache(const DropboxCacheEnvironment& environment,
                                                          const DropboxCacheNotices& notices,
                                                          const platform::host::Clock& clock);

[[nodiscard]] DropboxCacheDeletionOutcome delete_dropbox_cache_candidates(
    std::span<const DropboxCacheCandidate> candidates, const DropboxCacheEnvironment& environment,
    const CleanerExecutionContext& context);

[[nodiscard]] CleanupActionResult execute_dropbox_cache_cleaner(const DropboxCacheEnvironment& environment,
                                                                const CleanerExecutionContext& context);

[[nodiscard]] std::shared_ptr<const SpecialCleaner> make_dropbox_cache_cleaner(DropboxCacheEnvironment environment);

}  // namespace quillmere::core::cleanup::cleaners
