#include "core/cleanup/project_artifacts/project_walk.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <tbb/task_group.h>

#include "base/log/log.h"
#include "core/cleanup/project_artifacts/marker_names.h"
#include "core/cleanup/project_artifacts/marker_scan.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup::project_artifacts {

namespace host = platform::host;
namespace log = base::log;
using shared::paths::bounded_display_path;
using shared::paths::platform_normalize_path;

namespace {

constexpr std::string_view kProjectWalkSystemFolderNames[] = {
    "recovery", "programdata", "$recycle.bin", "program files", "program files (x86)", "system volume information",
    "windows"};

bool is_version_control_folder_name(std::string_view name) {
  return ascii_names_equal(name, ".git") || ascii_names_equal(name, ".hg") || ascii_names_equal(name, ".svn");
}

bool walk_name_in(std::span<const std::string> lowered_keys, std::string_view name) {
  const std::string key = ascii_lowercase(name);
  return std::ranges::find(lowered_keys, key) != lowered_keys.end();
}

bool is_project_walk_system_folder(std::string_view name) {
  const std::string key = ascii_lowercase(name);
  return std::ranges::find(kProjectWalkSystemFolderNames, key) != std::end(kProjectWalkSystemFolderNames);
}

bool ends_with_ascii_folded(std::string_view name, std::string_view suffix) {
  if (suffix.size() > name.size()) return false;
  return ascii_names_equal(name.substr(name.size() - suffix.size()), suffix);
}

}  // namespace

bool project_path_excluded(const CleanupExclusionPolicy& exclusions, const std::filesystem::path& path) {
  return cleanup_exclusion_policy_contains(exclusions, path);
}

bool project_artifact_exclusion_overlap(const CleanupExclusionPolicy& exclusions, const std::filesystem::path& path) {
  return cleanup_exclusion_policy_overlaps(exclusions, path);
}

bool ascii_names_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::vector<std::string> artifact_name_keys(std::span<const shared::toml::ProjectArtifactRuleSource> rules) {
  std::vector<std::string> keys;
  for (const auto& name : collect_artifact_directory_names(rules)) keys.push_back(ascii_lowercase(name));
  std::ranges::sort(keys);
  keys.erase(std::ranges::unique(keys).begin(), keys.end());
  return keys;
}

// A project's files are taken by the kind the listing gives, without reading their metadata
// (most of a project is files, and only its folders, to tell a mount, and unknown kinds are
// read), which keeps a scan of many projects near a find over the same tree.
std::expected<DirectoryEntries, platform::error::IoError> list_directory_entries(const std::filesystem::path& folder,
                                                                                 UnreadableListedEntry unreadable,
                                                                                 const filesystem::FolderNameCheck& admit) {
  namespace fsys = filesystem;
  // Links, mounts (which play the part of a reparse point), pipes, sockets and devices are no
  // part of a project's walk.
  const fsys::NameListingOptions options{
      .mark_mounts = true,
      .admit = admit,
      .keep =
          [](const fsys::NamedEntry& entry) {
            return entry.kind == fsys::NamedKind::folder || entry.kind == fsys::NamedKind::file;
          }};
  auto names = fsys::list_folder_names(folder.native(), options);
  if (!names) return std::unexpected(std::move(names.error()));
  // An entry that could not be read comes before any failure of the listing, which ends it.
  if (names->first_unread && unreadable == UnreadableListedEntry::fails_listing) {
    return std::unexpected(std::move(*names->first_unread));
  }
  if (names->failure) return std::unexpected(std::move(*names->failure));
  DirectoryEntries entries;
  for (auto& entry : names->entries) {
    if (entry.kind == fsys::NamedKind::folder) {
      entries.folders.push_back(folder / entry.name);
    } else {
      entries.file_names.push_back(std::move(entry.name));
    }
  }
  std::ranges::sort(entries.folders);
  return entries;
}

std::filesystem::path join_relative_path(const std::filesystem::path& folder, std::string_view relative_path) {
  std::filesystem::path joined = folder;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    const auto end = relative_path.find_first_of("/\\", start);
    const auto piece =
        relative_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) joined /= std::string(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return joined;
}

bool required_project_path_exists(const std::filesystem::path& folder, std::string_view relative_path) {
  const auto joined = join_relative_path(folder, relative_path);
  auto status = host::symlink_status(joined);
  if (!status) return false;
  if (!status->is_directory() && !status->is_regular_file()) return false;
  return host::ensure_path_has_no_links(joined).has_value();
}

bool project_required_paths_present(const std::filesystem::path& folder, const shared::toml::ProjectMatchSource& match,
                                    const CleanupExclusionPolicy& exclusions) {
  for (const auto& entry : match.relative_paths_all) {
    if (project_path_excluded(exclusions, join_relative_path(folder, entry))) return false;
    if (!required_project_path_exists(folder, entry)) return false;
  }
  if (match.relative_paths_any.empty()) return true;
  return std::ranges::any_of(match.relative_paths_any, [&](const std::string& entry) {
    return !project_path_excluded(exclusions, join_relative_path(folder, entry)) &&
           required_project_path_exists(folder, entry);
  });
}

bool project_matches_rule(const std::filesystem::path& folder, std::span<const std::string> file_names,
                          const shared::toml::ProjectMatchSource& match, const CleanupExclusionPolicy& exclusions) {
  if (file_names.empty()) return false;
  const bool marker = std::ranges::any_of(file_names, [&](const std::string& name) {
    return std::ranges::any_of(match.file_names_any,
                               [&](const std::string& m) { return ascii_names_equal(name, m); }) ||
           std::ranges::any_of(match.file_suffixes_any,
                               [&](const std::string& s) { return ends_with_ascii_folded(name, s); });
  });
  if (!marker) return false;
  return project_required_paths_present(folder, match, exclusions);
}

void deduplicate_project_matches(std::vector<ProjectMatch>& matches) {
  struct Keyed {
    std::string key;
    std::size_t position;
  };
  std::vector<Keyed> keys;
  keys.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) keys.push_back({platform_normalize_path(matches[i].folder), i});
  std::ranges::sort(keys, [&](const Keyed& a, const Keyed& b) {
    const auto& ma = matches[a.position];
    const auto& mb = matches[b.position];
    if (a.key != b.key) return a.key < b.key;
    if (ma.rule_index != mb.rule_index) return ma.rule_index < mb.rule_index;
    if (ma.found_by_walk != mb.found_by_walk) return ma.found_by_walk;
    return a.position < b.position;
  });
  std::vector<ProjectMatch> kept;
  kept.reserve(matches.size());
  const std::string* last_key = nullptr;
  for (const auto& k : keys) {
    auto& match = matches[k.position];
    if (!kept.empty() && last_key != nullptr && *last_key == k.key && kept.back().rule_index == match.rule_index) {
      continue;
    }
    kept.push_back(std::move(match));
    last_key = &k.key;
  }
  matches = std::move(kept);
}

std::uint64_t directory_modified_time_ms(const std::filesystem::path& path) {
  auto status = host::symlink_status(path);
  if (!status || status->modified_ns < 0) return 0;
  return static_cast<std::uint64_t>(status->modified_ns / 1'000'000);
}

// Folders are walked in parallel, one task each in a work-stealing group, so a
// root holding most of a home does not leave the other cores idle. The callbacks
// are called one at a time, and the matches are sorted once the walk has ended:
// the answer does not depend on which worker took which folder (only where a
// limit stopped the walk early is what was reached before it a matter of timing).
ProjectWalkResult walk_project_roots(std::span<const std::filesystem::path> roots,
                                     std::span<const shared::toml::ProjectArtifactRuleSource> rules,
                                     const ProjectWalkOptions& options, const ProbeCancelled& is_cancelled,
                                     const ReportVisitedPath& report_visited_path) {
  const auto artifact_keys = artifact_name_keys(rules);
  auto log_excluded = [](const std::filesystem::path& path) {
    log::debug(kProjectArtifactsLogTarget, "project_artifact_directory_skipped",
               {{"path", bounded_display_path(path)}, {"reason", "excludedFolder"}});
  };
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> visited{0};
  std::atomic<std::size_t> match_count{0};
  std::mutex callback_mutex;
  std::mutex matches_mutex;
  std::vector<ProjectMatch> matches;
  tbb::task_group group;

  struct Walk {
    std::function<void(std::filesystem::path, std::uint64_t)> folder;
  } walk;
  walk.folder = [&](std::filesystem::path folder, std::uint64_t depth) {
    if (stopped.load(std::memory_order_relaxed)) return;
    {
      const std::scoped_lock lock(callback_mutex);
      if (is_cancelled && is_cancelled()) {
        stopped.store(true);
        return;
      }
    }
    if (project_path_excluded(options.exclusions, folder)) {
      log_excluded(folder);
      return;
    }
    if (report_visited_path) {
      const std::scoped_lock lock(callback_mutex);
      report_visited_path(folder);
    }
    if (visited.fetch_add(1) + 1 > kProjectWalkFolderLimit || match_count.load() >= kProjectWalkMatchLimit) {
      stopped.store(true);
      return;
    }
    auto entries = list_directory_entries(folder);
    if (!entries) {
      log::debug(kProjectArtifactsLogTarget, "project_artifact_directory_skipped",
                 {{"path", bounded_display_path(folder)},
                  {"error_kind", platform::error::io_error_kind_name(entries.error().kind)}});
      return;
    }
    for (std::size_t index = 0; index < rules.size(); ++index) {
      if (project_matches_rule(folder, entries->file_names, rules[index].match, options.exclusions)) {
        match_count.fetch_add(1);
        const std::scoped_lock lock(matches_mutex);
        matches.push_back({folder, index, true});
      }
    }
    if (depth >= options.depth_limit) return;
    for (auto& child : entries->folders) {
      const std::string name = child.filename().string();
      if (project_path_excluded(options.exclusions, child)) {
        log_excluded(child);
        continue;
      }
      if (is_version_control_folder_name(name)) continue;
      if (options.skip_dot_folders && !name.empty() && name.front() == '.') continue;
      if (options.skip_system_folders && is_project_walk_system_folder(name)) continue;
      if (walk_name_in(artifact_keys, name)) continue;
      group.run([&walk, child = std::move(child), depth] { walk.folder(child, depth + 1); });
    }
  };
  for (const auto& root : roots) {
    group.run([&walk, root, depth = std::uint64_t{0}] { walk.folder(root, depth); });
  }
  group.wait();

  ProjectWalkResult result;
  result.matches = std::move(matches);
  result.stopped_early = stopped.load();
  deduplicate_project_matches(result.matches);
  return result;
}

}  // namespace quillmere::core::cleanup::project_artifacts
