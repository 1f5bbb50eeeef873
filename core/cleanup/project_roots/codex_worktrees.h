#pragma once

// The coding agent keeps Git linked worktrees (checkouts, each marked with the
// agent thread that owns it) under its home folder, and its desktop
// application writes into them. This finds that home, lists the checkouts
// under it, tells which checkout holds a path, verifies a checkout's two-way
// Git link, and tells whether the desktop application runs. Nothing here
// writes; every operation only reads files and the process list, within fixed
// bounds, and never enters a link.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"
#include "core/shared/known_folders/known_folders.h"
#include "core/shared/processes/running_process_index.h"

namespace quillmere::core::cleanup::project_roots {

inline constexpr std::string_view kCodexWorktreesLogTarget = "quillmere_core::cleanup::codex_worktrees";
inline constexpr std::string_view kCodexHomeVariable = "CODEX_HOME";
inline constexpr std::string_view kCodexHomeFolderName = ".codex";
inline constexpr std::size_t kCodexWorktreeVisitLimit = 4'096;
inline constexpr std::size_t kCodexWorktreeDirectoryEntryLimit = 512;
inline constexpr std::size_t kCodexWorktreeCheckoutLimit = 256;
inline constexpr std::uint64_t kSmallTextFileMaxBytes = 16'384;

// A plain regular file of at most 16,384 bytes holding valid UTF-8; none on
// any failure.
[[nodiscard]] std::optional<std::string> read_small_text_file(const std::filesystem::path& path);

// A directory read without following a link; links, other file types and
// unreadable metadata are not.
[[nodiscard]] bool is_plain_local_directory(const std::filesystem::path& path);

using KnownUserDirectoriesSource =
    std::function<std::expected<shared::known_folders::KnownUserDirectories, platform::error::PlatformError>()>;

// The value of CODEX_HOME when set and not empty, else ".codex" in the user's
// home folder; refused unless absolute and below a root. Need not exist.
[[nodiscard]] std::expected<std::filesystem::path, shared::error::CoreError> resolve_codex_home(
    const std::optional<std::string>& codex_home_variable, const KnownUserDirectoriesSource& known_directories);
// The same for this process's environment and folders.
[[nodiscard]] std::expected<std::filesystem::path, shared::error::CoreError> resolve_codex_home();

// The canonical checkout folders under "<home>/worktrees/<group>/<checkout>",
// in the order found. A missing home gives none; cancellation gives none.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, shared::error::CoreError> discover_codex_worktrees(
    const std::filesystem::path& home, const std::function<bool()>& is_cancelled);

// The checkout folder that holds `path` (the path or an ancestor). With the
// home, any path below its worktrees folder belongs to the checkout named by
// its first two components, without reading a file; otherwise the nearest
// ancestor with a verified Git link whose administrative folder marks an
// owning agent thread.
[[nodiscard]] std::optional<std::filesystem::path> inspect_codex_worktree(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// The checkout's Git administrative folder as its ".git" file names it, when
// that folder lies in a "worktrees" folder and links back to this checkout.
[[nodiscard]] std::optional<std::filesystem::path> read_checkout_gitdir(const std::filesystem::path& checkout);

// "Codex", "ChatGPT".
[[nodiscard]] std::span<const std::string_view> codex_application_process_names();
// Those of the names whose application is among the running processes.
[[nodiscard]] std::vector<std::string> codex_application_processes_in(
    const shared::processes::RunningProcessIndex& index);
// The same for the processes `port` sees, or the capture's failure text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> running_codex_application_processes(
    const platform::system_resources::ProcessView& port);

}  // namespace quillmere::core::cleanup::project_roots
