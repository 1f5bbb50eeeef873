#include "core/cleanup/project_roots/codex_worktrees.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/cleanup/project_roots/unlinked_file_read.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup::project_roots {

namespace host = platform::host;
namespace paths = shared::paths;
using platform::error::IoError;
using platform::error::IoErrorKind;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;

namespace {

std::optional<std::string> read_trimmed_small_text_file(const std::filesystem::path& path) {
  auto text = read_small_text_file(path);
  if (!text) return std::nullopt;
  return std::string(base::text::trim_unicode_white_space(*text));
}

CoreError codex_worktree_discovery_unavailable(const IoError& error) {
  base::log::warn(kCodexWorktreesLogTarget, "codex_worktree_discovery_failed",
                  {{"error_kind", platform::error::io_error_kind_name(error.kind)}});
  return make_core_error(CoreErrorCode::OperationFailed, "Codex worktree discovery is unavailable");
}

// The last component, ignoring trailing separators.
std::filesystem::path codex_last_component(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.filename();
}

}  // namespace

std::optional<std::string> read_small_text_file(const std::filesystem::path& path) {
  auto text = read_unlinked_regular_file(path, kSmallTextFileMaxBytes);
  if (!text || !base::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool is_plain_local_directory(const std::filesystem::path& path) {
  const auto status = host::symlink_status(path);
  return status && status->is_directory();
}

std::expected<std::filesystem::path, CoreError> resolve_codex_home(
    const std::optional<std::string>& codex_home_variable, const KnownUserDirectoriesSource& known_directories) {
  std::filesystem::path candidate;
  if (codex_home_variable && !codex_home_variable->empty()) {
    candidate = *codex_home_variable;
  } else {
    auto known = known_directories();
    if (!known) return std::unexpected(shared::error::core_error_from_platform_error(known.error()));
    candidate = known->user_profile / kCodexHomeFolderName;
  }
  if (!candidate.is_absolute() || !candidate.has_relative_path()) {
    return std::unexpected(
        make_core_error(CoreErrorCode::InvalidInput, "Codex home must be an absolute data directory"));
  }
  return candidate;
}

std::expected<std::filesystem::path, CoreError> resolve_codex_home() {
  std::optional<std::string> variable;
  if (const char* value = std::getenv(std::string(kCodexHomeVariable).c_str()); value != nullptr) variable = value;
  return resolve_codex_home(variable, [] { return shared::known_folders::known_user_directories(); });
}

std::expected<std::vector<std::filesystem::path>, CoreError> discover_codex_worktrees(
    const std::filesystem::path& home, const std::function<bool()>& is_cancelled) {
  std::vector<std::filesystem::path> checkouts;
  const auto home_status = host::symlink_status(home);
  if (!home_status) {
    if (home_status.error().kind == IoErrorKind::NotFound) return checkouts;
    return std::unexpected(codex_worktree_discovery_unavailable(home_status.error()));
  }
  if (!home_status->is_directory()) {
    return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, "Codex home must be an unlinked directory"));
  }
  if (!host::ensure_path_has_no_links(home)) {
    return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, "Codex home has a linked ancestor"));
  }

  std::vector<std::pair<std::filesystem::path, int>> pending;
  pending.emplace_back(home / "worktrees", 0);
  std::size_t visits = 0;
  while (!pending.empty()) {
    auto [path, depth] = std::move(pending.back());
    pending.pop_back();
    if (is_cancelled && is_cancelled()) return std::vector<std::filesystem::path>{};
    if (++visits > kCodexWorktreeVisitLimit) {
      return std::unexpected(
          make_core_error(CoreErrorCode::InvalidInput, "Codex worktree discovery exceeded its entry limit"));
    }
    if (!is_plain_local_directory(path)) continue;
    if (depth == 2) {
      if (!read_checkout_gitdir(path)) continue;
      auto canonical = host::canonicalize_path_without_links(path);
      if (!canonical) {
        return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, "Codex checkout has a linked ancestor"));
      }
      const bool listed = std::ranges::any_of(checkouts, [&](const std::filesystem::path& known) {
        return paths::platform_paths_equal(known, *canonical);
      });
      if (listed) continue;
      checkouts.push_back(std::move(*canonical));
      if (checkouts.size() > kCodexWorktreeCheckoutLimit) {
        return std::unexpected(
            make_core_error(CoreErrorCode::InvalidInput, "Codex worktree discovery exceeded its limit"));
      }
      continue;
    }
    // One more than the limit is read, to tell a full folder from one past it.
    auto listing =
        filesystem::list_folder(path.native(), filesystem::FinalLink::refuse, kCodexWorktreeDirectoryEntryLimit + 1);
    if (!listing) return std::unexpected(codex_worktree_discovery_unavailable(listing.error()));
    if (listing->failure) return std::unexpected(codex_worktree_discovery_unavailable(*listing->failure));
    if (listing->entries.size() > kCodexWorktreeDirectoryEntryLimit) {
      return std::unexpected(
          make_core_error(CoreErrorCode::InvalidInput, "Codex worktree location has too many entries"));
    }
    for (const auto& entry : listing->entries) pending.emplace_back(path / entry.name, depth + 1);
  }
  return checkouts;
}

std::optional<std::filesystem::path> read_checkout_gitdir(const std::filesystem::path& checkout) {
  constexpr std::string_view prefix = "gitdir: ";
  const auto link = read_trimmed_small_text_file(checkout / ".git");
  if (!link || link->size() < prefix.size() || !link->starts_with(prefix)) return std::nullopt;
  const auto gitdir = checkout / link->substr(prefix.size());
  if (!is_plain_local_directory(gitdir)) return std::nullopt;
  const auto parent = gitdir.lexically_normal().parent_path();
  if (parent.empty() || parent == gitdir.lexically_normal() || codex_last_component(parent) != "worktrees") {
    return std::nullopt;
  }
  if (!host::ensure_path_has_no_links(checkout) || !host::ensure_path_has_no_links(gitdir)) return std::nullopt;
  const auto back_link = read_trimmed_small_text_file(gitdir / "gitdir");
  if (!back_link || back_link->empty()) return std::nullopt;
  const auto named = host::canonicalize_path_without_links(*back_link);
  const auto own = host::canonicalize_path_without_links(checkout / ".git");
  if (!named || !own || !paths::platform_paths_equal(*named, *own)) return std::nullopt;
  return gitdir;
}

std::optional<std::filesystem::path> inspect_codex_worktree(const std::filesystem::path& path,
                                                            const std::optional<std::filesystem::path>& home) {
  if (home) {
    const auto worktrees = *home / "worktrees";
    if (const auto relative = paths::platform_relative_path(path, worktrees)) {
      auto checkout = worktrees;
      int taken = 0;
      for (const auto& component : *relative) {
        if (taken == 2 || component.empty()) break;
        checkout /= component;
        ++taken;
      }
      return checkout;
    }
  }
  for (auto directory = path; !directory.empty(); directory = directory.parent_path()) {
    if (const auto gitdir = read_checkout_gitdir(directory)) {
      if (const auto marker = read_small_text_file(*gitdir / "codex-thread.json")) {
        const auto parsed = base::json::parse_value(*marker);
        if (parsed && parsed->is_object()) {
          const auto owner = parsed->find("ownerThreadId");
          if (owner != parsed->end() && owner->is_string() && !owner->get_ref<const std::string&>().empty()) {
            return directory;
          }
        }
      }
    }
    if (!directory.has_relative_path() || directory.parent_path() == directory) break;
  }
  return std::nullopt;
}

std::span<const std::string_view> codex_application_process_names() {
  static constexpr std::array<std::string_view, 2> names{"Codex", "ChatGPT"};
  return names;
}

std::vector<std::string> codex_application_processes_in(const shared::processes::RunningProcessIndex& index) {
  std::vector<std::string> running;
  for (const auto name : codex_application_process_names()) {
    if (index.runs_process_named(name)) running.emplace_back(name);
  }
  return running;
}

std::expected<std::vector<std::string>, std::string> running_codex_application_processes(
    const platform::system_resources::ProcessView& port) {
  auto index = shared::processes::capture_running_process_index(port, [] { return false; });
  if (!index) return std::unexpected(std::move(index.error()));
  return codex_application_processes_in(*index);
}

}  // namespace quillmere::core::cleanup::project_roots
