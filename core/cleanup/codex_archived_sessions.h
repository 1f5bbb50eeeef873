#pragma once

// Removes the coding agent's old archived session logs: JSON Lines files
// directly in "archived_sessions" of the agent's home, last written at least
// 30 days ago. Preview and execution find them by one discovery routine, so
// the execution deletes by the same rules the preview showed, and each file
// only while it still has the size and time it was found with.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/project_roots/codex_worktrees.h"
#include "core/cleanup/special_cleaners.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::cleaners {

inline constexpr std::string_view kCodexArchivedSessionsCleanerId = "special.codex-archived-sessions";
inline constexpr std::string_view kCodexArchivedSessionsLogTarget =
    "quillmere_core::cleanup::cleaners::codex_archived_sessions";
inline constexpr std::chrono::seconds kCodexArchivedSessionRetention{2'592'000};
inline constexpr std::size_t kCodexArchivedSessionSourceLimit = 256;

struct CodexArchivedSessionCandidate {
  std::optional<std::uint64_t> modified_at_ms;  // none before 1970
  std::filesystem::path path;
  std::uint64_t bytes = 0;

  friend bool operator==(const CodexArchivedSessionCandidate&, const CodexArchivedSessionCandidate&) = default;
};

// Something that had to be read was not (the list would be incomplete), or the caller cancelled.
enum class CodexArchivedSessionDiscoveryFailure : std::uint8_t { incomplete_discovery, cancelled };

// "archived_sessions" in the agent's home, which honours the home variable as
// worktree discovery does; none when the home cannot be resolved.
[[nodiscard]] std::optional<std::filesystem::path> codex_archived_sessions_directory(
    const std::optional<std::string>& codex_home_variable,
    const project_roots::KnownUserDirectoriesSource& known_directories);
[[nodiscard]] std::optional<std::filesystem::path> codex_archived_sessions_directory();

// The qualifying files, largest first (equal sizes by path). No partial list.
[[nodiscard]] std::expected<std::vector<CodexArchivedSessionCandidate>, CodexArchivedSessionDiscoveryFailure>
discover_codex_archived_sessions(const std::filesystem::path& directory,
                                 platform::host::WallTime reference,
                                 const std::function<bool()>& is_cancelled,
                                 const std::function<void(const std::filesystem::path&)>& observe_path);

// Ages are counted to the wall time of `clock`, the program's, which times the preview too.
[[nodiscard]] CleanupRuleScanResult preview_codex_archived_sessions(
    const std::optional<std::filesystem::path>& directory, const std::function<bool()>& is_cancelled,
    const std::function<void(const std::filesystem::path&)>& observe_path, const platform::host::Clock& clock);

// The directory is checked again before anything is deleted: a link-free
// folder the user owns, outside the protected locations and the excluded folders.
// Ages are counted to the wall time of the context's clock.
[[nodiscard]] CleanupActionResult execute_codex_archived_sessions_cleaner(
    const std::optional<std::filesystem::path>& directory, const CleanerExecutionContext& context);

using ArchivedSessionsDirectoryLocator = std::function<std::optional<std::filesystem::path>()>;
[[nodiscard]] std::shared_ptr<const SpecialCleaner> make_codex_archived_sessions_cleaner(
    ArchivedSessionsDirectoryLocator locator);

}  // namespace quillmere::core::cleanup::cleaners
