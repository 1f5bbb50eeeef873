#include "core/cleanup/project_artifacts/project_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/cleanup/project_artifacts/marker_names.h"
#include "core/cleanup/project_artifacts/marker_scan.h"
#include "core/cleanup/project_roots/codex_worktrees.h"
#include "core/cleanup/project_roots/project_root_index.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"
#include "platform/host/named_thread.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup::project_artifacts {

namespace host = platform::host;
namespace log = base::log;
using base::numeric::saturating_add;
using shared::paths::bounded_display_path;
using shared::paths::platform_normalize_path;
using shared::paths::platform_path_is_within;
using shared::paths::platform_paths_equal;
using shared::paths::platform_relative_path;

namespace {

constexpr std::string_view kSystemDriveSkippedNames[] = {
    // The names a Windows system drive keeps its own trees under, as the rules know them.
    "$Recycle.Bin", "Applications", "Library", "Program Files", "Program Files (x86)", "ProgramData", "Recovery",
    "System", "System Volume Information", "Users", "Windows", "bin", "cores", "dev", "private", "sbin", "usr",
    // The same on this host: the system's trees, virtual file systems, and the homes (the
    // user's own home is searched as the profile).
    "boot", "etc", "home", "lib", "lib32", "lib64", "libx32", "lost+found", "proc", "root", "run", "snap", "srv", "sys",
    "tmp", "var"};

bool project_name_in_ignore_case(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view n) { return ascii_names_equal(name, n); });
}

bool project_name_starts_with_dot(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

bool path_or_ancestor_in_set(const std::filesystem::path& path, const std::unordered_set<std::string>& set) {
  std::filesystem::path current = path;
  for (;;) {
    if (set.contains(platform_normalize_path(current))) return true;
    const auto parent = current.parent_path();
    if (parent == current || parent.empty()) return false;
    current = parent;
  }
}

std::vector<ProjectArtifactRuleScan> empty_rule_scans(std::span<const ProjectArtifactRuleSource> rules) {
  std::vector<ProjectArtifactRuleScan> scans;
  scans.reserve(rules.size());
  for (const auto& rule : rules) scans.push_back({rule, {}});
  return scans;
}

std::vector<std::filesystem::path> excluded_roots_removed(std::vector<std::filesystem::path> roots,
                                                          const CleanupExclusionPolicy& exclusions) {
  std::erase_if(roots, [&](const std::filesystem::path& root) { return project_path_excluded(exclusions, root); });
  return roots;
}

// --- marker fast scan -------------------------------------------------------

void accept_project_marker(const std::filesystem::path& marker, std::span<const std::filesystem::path> roots,
                           std::span<const std::string> artifact_names, const ProjectScanContext& context,
                           std::vector<std::filesystem::path>& accepted) {
  if (context.report_visited_path) context.report_visited_path(marker);
  auto status = host::symlink_status(marker);
  if (!status || !status->is_regular_file()) return;
  if (!marker.has_parent_path()) return;
  const auto folder = marker.parent_path();
  if (!project_roots::is_plain_local_directory(folder)) return;
  const auto root = std::ranges::find_if(roots, [&](const auto& r) { return platform_path_is_within(folder, r); });
  if (root == roots.end()) return;
  const auto relative = platform_relative_path(folder, *root);
  if (!relative) return;
  std::size_t components = 0;
  for (const auto& part : *relative) {
    if (!part.empty()) ++components;
  }
  if (components > kMaximumProjectRelativeDepth) return;
  if (!is_standard_project_location(folder, roots, artifact_names)) return;
  accepted.push_back(folder);
}

// --- cached projects -----------------------------------------------------------

bool cached_project_matches_rule(const std::filesystem::path& folder, const shared::toml::ProjectMatchSource& match,
                                 const CleanupExclusionPolicy& exclusions) {
  if (match.file_names_any.empty()) return false;
  const bool marker = std::ranges::any_of(match.file_names_any, [&](const std::string& name) {
    const auto path = folder / name;
    if (project_path_excluded(exclusions, path)) return false;
    auto status = host::symlink_status(path);
    if (!status || !status->is_regular_file()) return false;
    return host::ensure_path_has_no_links(path).has_value();
  });
  if (!marker) return false;
  return project_required_paths_present(folder, match, exclusions);
}

std::vector<std::filesystem::path> standard_profile_children(const shared::known_folders::KnownUserDirectories& known) {
  std::vector<std::filesystem::path> kept;
  for (auto& child : list_child_directories(known.user_profile)) {
    if (project_name_starts_with_dot(child)) continue;
    bool holds_known = platform_path_is_within(known.temporary_directory, child);
    for (const auto& data : known.application_data_roots)
      holds_known = holds_known || platform_path_is_within(data, child);
    if (!holds_known) kept.push_back(std::move(child));
  }
  return kept;
}

std::expected<std::vector<ProjectMatch>, std::string> check_cached_projects(
    std::span<const ProjectArtifactRuleSource> rules, const ProjectArtifactScanOptions& options,
    const ProjectScanServices& services) {
  auto known = services.known_user_directories();
  if (!known) return std::unexpected(known.error().diagnostic);
  const auto locations = standard_profile_children(*known);
  const auto artifact_names = collect_artifact_directory_names(rules);
  std::vector<std::filesystem::path> indexed;
  if (services.load_project_root_index) {
    auto loaded = services.load_project_root_index();
    if (loaded) {
      indexed = std::move(*loaded);
    } else {
      log::warn(kProjectArtifactsLogTarget, "project_root_index_load_failed",
                {{"error", bounded_display_path(loaded.error())}});
    }
  }
  struct Cached {
    std::filesystem::path path;
    std::uint64_t modified_ms;
  };
  std::vector<Cached> usable;
  for (auto& path : indexed) {
    if (project_path_excluded(options.exclusions, path)) continue;
    if (!is_standard_project_location(path, locations, artifact_names)) continue;
    if (!project_roots::is_plain_local_directory(path)) continue;
    usable.push_back({path, directory_modified_time_ms(path)});
  }
  std::ranges::stable_sort(usable, [](const Cached& a, const Cached& b) {
    if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
    return a.path < b.path;
  });
  if (usable.size() > kCachedProjectLimit) usable.resize(kCachedProjectLimit);
  std::vector<ProjectMatch> matches;
  std::unordered_set<std::string> seen;
  std::uint64_t checked = 0;
  for (const auto& entry : usable) {
    if (options.is_cancelled && options.is_cancelled()) break;
    if (options.report_visited_path) options.report_visited_path(entry.path);
    if (!seen.insert(platform_normalize_path(entry.path)).second) continue;
    ++checked;
    for (std::size_t index = 0; index < rules.size(); ++index) {
      if (cached_project_matches_rule(entry.path, rules[index].match, options.exclusions)) {
        matches.push_back({entry.path, index, false});
      }
    }
  }
  log::info(kProjectArtifactsLogTarget, "project_artifact_cached_projects_checked",
            {{"indexed_count", static_cast<std::uint64_t>(indexed.size())},
             {"checked_count", checked},
             {"match_count", static_cast<std::uint64_t>(matches.size())}});
  return matches;
}

void update_project_root_index(const std::vector<ProjectMatch>& matches, const ProjectScanServices& services) {
  if (!services.load_project_root_index || !services.save_project_root_index) return;
  std::vector<std::filesystem::path> roots;
  if (auto loaded = services.load_project_root_index()) {
    roots = std::move(*loaded);
  } else {
    log::warn(kProjectArtifactsLogTarget, "project_root_index_merge_load_failed", {{"error", loaded.error()}});
  }
  for (const auto& match : matches) roots.push_back(match.folder);
  if (auto saved = services.save_project_root_index(roots); saved) {
    log::info(kProjectArtifactsLogTarget, "project_root_index_updated",
              {{"root_count", static_cast<std::uint64_t>(roots.size())}});
  } else {
    log::warn(kProjectArtifactsLogTarget, "project_root_index_save_failed", {{"error", saved.error()}});
  }
}

void apply_standard_project_limit(std::vector<ProjectMatch>& matches,
                                  std::span<const std::filesystem::path> checkouts) {
  std::vector<ProjectMatch> exempt;
  for (const auto& match : matches) {
    if (std::ranges::any_of(checkouts, [&](const auto& c) { return platform_path_is_within(match.folder, c); })) {
      exempt.push_back(match);
    }
  }
  std::map<std::string, std::uint64_t> groups;
  for (const auto& match : matches) {
    auto& time = groups[platform_normalize_path(match.folder)];
    time = std::max(time, directory_modified_time_ms(match.folder));
  }
  if (groups.size() > kStandardProjectFolderLimit) {
    std::vector<std::pair<std::string, std::uint64_t>> ordered(groups.begin(), groups.end());
    std::ranges::stable_sort(ordered, [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    ordered.resize(kStandardProjectFolderLimit);
    std::unordered_set<std::string> kept;
    for (const auto& [key, time] : ordered) kept.insert(key);
    std::erase_if(matches, [&](const ProjectMatch& m) { return !kept.contains(platform_normalize_path(m.folder)); });
    log::info(kProjectArtifactsLogTarget, "project_artifact_standard_projects_limited",
              {{"discovered_root_count", static_cast<std::uint64_t>(groups.size())},
               {"retained_root_count", static_cast<std::uint64_t>(kept.size())},
               {"retained_match_count", static_cast<std::uint64_t>(matches.size())}});
  }
  matches.insert(matches.end(), exempt.begin(), exempt.end());
  deduplicate_project_matches(matches);
}

// --- artifact collection (steps 9 and 10) ---------------------------------------

void collect_descendant_artifacts(const ProjectMatch& match, const shared::toml::ProjectArtifactDescendantDirectory& d,
                                  const std::vector<std::string>& artifact_keys,
                                  const ProjectArtifactScanOptions& options,
                                  std::vector<ProjectArtifactLocation>& locations) {
  struct Pending {
    std::filesystem::path directory;
    std::uint64_t depth;
  };
  std::vector<Pending> stack{{match.folder, 0}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    if (current.depth >= d.max_depth || (options.is_cancelled && options.is_cancelled())) continue;
    if (project_path_excluded(options.exclusions, current.directory)) continue;
    if (options.report_visited_path) options.report_visited_path(current.directory);
    auto entries = list_directory_entries(current.directory);
    if (!entries) continue;
    for (const auto& sub : entries->folders) {
      if (project_path_excluded(options.exclusions, sub)) continue;
      const std::string name = sub.filename().string();
      if (ascii_names_equal(name, d.name)) {
        if (project_artifact_exclusion_overlap(options.exclusions, sub)) {
          log::debug(kProjectArtifactsLogTarget, "project_artifact_candidate_skipped",
                     {{"project_root", bounded_display_path(match.folder)},
                      {"path", bounded_display_path(sub)},
                      {"reason", "excludedFolderOverlap"}});
        } else if (auto valid = validate_artifact_directory(match.folder, sub)) {
          locations.push_back({match.folder, *valid, match.rule_index});
        }
        continue;
      }
      if (ascii_names_equal(name, ".hg") || ascii_names_equal(name, ".git") || ascii_names_equal(name, ".svn"))
        continue;
      if (std::ranges::binary_search(artifact_keys, ascii_lowercase(name))) continue;
      stack.push_back({sub, current.depth + 1});
    }
  }
}

std::vector<ProjectArtifactLocation> collect_artifact_locations(const std::vector<ProjectMatch>& matches,
                                                                const ProjectArtifactScanOptions& options) {
  const auto artifact_keys = artifact_name_keys(options.rules);
  std::vector<ProjectArtifactLocation> locations;
  for (const auto& match : matches) {
    if (options.is_cancelled && options.is_cancelled()) break;
    if (project_path_excluded(options.exclusions, match.folder)) continue;
    if (options.report_visited_path) options.report_visited_path(match.folder);
    const auto& rule = options.rules[match.rule_index];
    for (const auto& artifact : rule.artifacts) {
      if (const auto* relative = std::get_if<shared::toml::ProjectArtifactRelativeDirectory>(&artifact)) {
        const auto path = join_relative_path(match.folder, relative->path);
        if (project_artifact_exclusion_overlap(options.exclusions, path)) {
          log::debug(kProjectArtifactsLogTarget, "project_artifact_candidate_skipped",
                     {{"rule_id", rule.id}, {"path", bounded_display_path(path)}, {"reason", "excludedFolderOverlap"}});
          continue;
        }
        if (auto valid = validate_artifact_directory(match.folder, path)) {
          locations.push_back({match.folder, *valid, match.rule_index});
        }
      } else if (match.found_by_walk) {
        collect_descendant_artifacts(match, std::get<shared::toml::ProjectArtifactDescendantDirectory>(artifact),
                                     artifact_keys, options, locations);
      }
    }
  }
  return locations;
}

std::vector<ProjectArtifactLocation> suppress_nested_locations(std::vector<ProjectArtifactLocation> locations) {
  struct Keyed {
    std::size_t components;
    std::string key;
    std::size_t position;
  };
  std::vector<Keyed> keys;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    keys.push_back(
        {path_component_count(locations[i].artifact_path), platform_normalize_path(locations[i].artifact_path), i});
  }
  std::ranges::sort(keys, [&](const Keyed& a, const Keyed& b) {
    if (a.components != b.components) return a.components < b.components;
    if (a.key != b.key) return a.key < b.key;
    if (locations[a.position].rule_index != locations[b.position].rule_index) {
      return locations[a.position].rule_index < locations[b.position].rule_index;
    }
    return a.position < b.position;
  });
  std::unordered_set<std::string> accepted_keys;
  std::vector<ProjectArtifactLocation> accepted;
  for (const auto& k : keys) {
    if (path_or_ancestor_in_set(locations[k.position].artifact_path, accepted_keys)) continue;
    accepted_keys.insert(k.key);
    accepted.push_back(std::move(locations[k.position]));
  }
  return accepted;
}

void project_artifact_measurement_worker(std::span<const ProjectArtifactLocation> locations,
                                         std::atomic<std::size_t>& next_index, std::mutex& slots_lock,
                                         std::vector<std::optional<ArtifactDirectoryMeasurement>>& slots,
                                         const ProjectScanContext& context, const GitLocator& locate_git,
                                         const platform::host::Clock& clock) {
  for (;;) {
    const std::size_t index = next_index.fetch_add(1);
    if (index >= locations.size()) return;
    if (context.is_cancelled && context.is_cancelled()) return;
    const auto& artifact = locations[index].artifact_path;
    auto measurement = aggregate_artifact_directory(artifact, context.is_cancelled, context.report_visited_path,
                                                    context.report_file_progress);
    std::optional<ArtifactRefusal> refusal;
    if (measurement.protected_entry) {
      refusal = {CleanupSourceBlockReason::authored_content,
                 "artifact contains protected authored entry: " + *measurement.protected_entry};
    } else if (measurement.skipped_count == 0) {
      refusal = inspect_artifact_tracked_files(artifact, context.is_cancelled, clock, locate_git);
    }
    if (refusal) {
      // Held back with what was found, which the page names: not a measurement left incomplete.
      measurement.held_back = refusal->reason;
      measurement.held_back_text = refusal->text;
      log::warn(kProjectArtifactsLogTarget, "project_artifact_preview_limited",
                {{"path", bounded_display_path(artifact)},
                 {"reason", "authoredContentOrUnknown"},
                 {"error", bounded_display_path(refusal->text)}});
    }
    const std::scoped_lock lock(slots_lock);
    slots[index] = std::move(measurement);
  }
}

}  // namespace

std::string_view project_root_mode_name(ProjectRootMode mode) noexcept {
  switch (mode) {
    case ProjectRootMode::explicit_:
      return "explicit";
    case ProjectRootMode::standard:
      return "standard";
    case ProjectRootMode::deep:
      return "deep";
    case ProjectRootMode::selected_volumes:
      return "selectedVolumes";
  }
  return "standard";
}

std::size_t path_component_count(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const auto& part : path) {
    if (!part.empty()) ++count;
  }
  return count;
}

std::vector<std::filesystem::path> list_child_directories(const std::filesystem::path& folder,
                                                          const filesystem::FolderNameCheck& admit) {
  auto entries = list_directory_entries(folder, UnreadableListedEntry::left_out, admit);
  if (!entries) return {};
  return std::move(entries->folders);
}

std::vector<std::filesystem::path> validate_project_roots(std::span<const std::filesystem::path> roots,
                                                          std::string_view source_label, bool drop_nested) {
  struct Kept {
    std::filesystem::path path;
    std::string key;
    std::size_t position;
  };
  std::vector<Kept> kept;
  std::unordered_set<std::string> keys;
  const bool configured = source_label == "configured";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& root = roots[i];
    auto status = host::symlink_status(root);
    if (!status) {
      if (configured) {
        log::warn(kProjectArtifactsLogTarget, "project_artifact_root_skipped",
                  {{"source", source_label},
                   {"path", bounded_display_path(root)},
                   {"reason", "metadata"},
                   {"error_kind", platform::error::io_error_kind_name(status.error().kind)}});
      }
      continue;
    }
    if (!status->is_directory()) {
      log::warn(kProjectArtifactsLogTarget, "project_artifact_root_skipped",
                {{"source", source_label}, {"path", bounded_display_path(root)}, {"reason", "notDirectoryOrLink"}});
      continue;
    }
    auto canonical = host::canonicalize_path_without_links(root);
    if (!canonical) {
      log::warn(kProjectArtifactsLogTarget, "project_artifact_root_skipped",
                {{"source", source_label},
                 {"path", bounded_display_path(root)},
                 {"reason", "canonicalize"},
                 {"error", canonical.error().diagnostic}});
      continue;
    }
    auto key = platform_normalize_path(*canonical);
    if (!keys.insert(key).second) continue;
    kept.push_back({std::move(*canonical), std::move(key), i});
  }
  std::ranges::sort(kept, [](const Kept& a, const Kept& b) {
    const auto ca = path_component_count(a.path);
    const auto cb = path_component_count(b.path);
    if (ca != cb) return ca < cb;
    if (a.key != b.key) return a.key < b.key;
    return a.position < b.position;
  });
  std::vector<std::filesystem::path> result;
  std::unordered_set<std::string> nested_keys;
  for (auto& root : kept) {
    if (drop_nested) {
      if (path_or_ancestor_in_set(root.path, nested_keys)) continue;
      nested_keys.insert(root.key);
    }
    result.push_back(std::move(root.path));
  }
  return result;
}

MarkerFastScanOutcome fast_scan_project_markers(const std::filesystem::path& scope,
                                                std::span<const std::filesystem::path> roots,
                                                std::span<const ProjectArtifactRuleSource> rules,
                                                const ProjectScanContext& context,
                                                const CleanupExclusionPolicy& exclusions,
                                                const platform::host::Clock& clock) {
  const auto marker_names = collect_marker_file_names(rules);
  const auto marker_suffixes = collect_marker_file_suffixes(rules);
  const auto artifact_names = collect_artifact_directory_names(rules);
  const auto excluded_names = collect_excluded_folder_names(rules);
  MarkerFastScanOutcome outcome;
  std::uint64_t candidates = 0;
  std::uint64_t fallback_count = 0;
  std::set<std::string> strategies;
  const auto scope_text = bounded_display_path(scope);
  for (const auto& root : roots) {
    if (context.is_cancelled && context.is_cancelled()) return {MarkerFastScanOutcome::Kind::cancelled, {}, {}};
    const auto root_text = bounded_display_path(root);
    if (project_path_excluded(exclusions, root)) {
      log::info(kProjectArtifactsLogTarget, "project_marker_scan_root_skipped",
                {{"scope", root_text}, {"reason", "excludedFolder"}});
      continue;
    }
    if (std::ranges::any_of(exclusions.protected_roots,
                            [&](const auto& excluded) { return platform_path_is_within(excluded, root); })) {
      fallback_count = saturating_add(fallback_count, 1);
      outcome.fallback.push_back(root);
      log::info(kProjectArtifactsLogTarget, "project_marker_scan_root_fallback",
                {{"scope", root_text}, {"reason", "excludedDescendant"}});
      continue;
    }
    const auto started = clock.now();
    ProjectMarkerScanRequest request;
    request.root = root;
    request.marker_names = marker_names;
    request.marker_suffixes = marker_suffixes;
    request.skipped_directory_names = excluded_names;
    request.is_cancelled = context.is_cancelled;
    request.on_directory = [&](const MarkerDirectoryReport& report) {
      if (context.report_visited_path) context.report_visited_path(report.path);
    };
    const std::span<const std::filesystem::path> scope_roots = roots;
    auto scanned =
        scan_project_markers(request, [&](const std::filesystem::path& marker) -> std::optional<std::string> {
          accept_project_marker(marker, scope_roots, artifact_names, context, outcome.accepted);
          return std::nullopt;
        });
    const auto elapsed = clock.elapsed_ms(started);
    if (scanned) {
      candidates = saturating_add(candidates, scanned->markers_reported);
      strategies.insert(scanned->strategy);
      if (context.report_file_progress) context.report_file_progress(root, scanned->files_examined, 0);
      log::info(kProjectArtifactsLogTarget, "project_marker_fast_scan_root_completed",
                {{"scope", root_text},
                 {"strategy", scanned->strategy},
                 {"candidate_count", scanned->markers_reported},
                 {"file_count", scanned->files_examined},
                 {"directory_count", scanned->directories_examined},
                 {"elapsed_ms", elapsed}});
      continue;
    }
    if (scanned.error().kind == ProjectMarkerScanErrorKind::root_unavailable) {
      // A root that is gone holds nothing to offer: a walk would find nothing there either.
      log::warn(
          kProjectArtifactsLogTarget, "project_marker_fast_scan_root_skipped",
          {{"scope", root_text}, {"elapsed_ms", elapsed}, {"reason", "unavailable"}, {"error", scanned.error().text}});
      continue;
    }
    // A root that is there but cannot be listed whole is left to the walk, which passes over
    // only the folders it cannot list.
    if (scanned.error().kind == ProjectMarkerScanErrorKind::enumeration_failed ||
        scanned.error().kind == ProjectMarkerScanErrorKind::handler_failed) {
      fallback_count = saturating_add(fallback_count, 1);
      outcome.fallback.push_back(root);
      log::warn(kProjectArtifactsLogTarget, "project_marker_fast_scan_root_failed",
                {{"scope", root_text}, {"elapsed_ms", elapsed}, {"error", scanned.error().text}});
      continue;
    }
    return {MarkerFastScanOutcome::Kind::cancelled, {}, {}};
  }
  if (strategies.empty() && fallback_count == roots.size()) {
    log::info(kProjectArtifactsLogTarget, "project_marker_fast_scan_unavailable",
              {{"scope", scope_text}, {"fallback_root_count", fallback_count}});
    outcome.kind = MarkerFastScanOutcome::Kind::unavailable;
    return outcome;
  }
  log::info(kProjectArtifactsLogTarget, "project_marker_fast_scan_completed",
            {{"strategy_count", static_cast<std::uint64_t>(strategies.size())},
             {"scope", scope_text},
             {"candidate_count", candidates},
             {"accepted_or_fallback_root_count", static_cast<std::uint64_t>(outcome.accepted.size())},
             {"fallback_root_count", fallback_count}});
  outcome.kind = MarkerFastScanOutcome::Kind::completed;
  return outcome;
}

namespace {

ProjectScanRoots discover_profile_project_roots(const std::filesystem::path& profile,
                                                std::span<const std::filesystem::path> application_folders,
                                                std::span<const ProjectArtifactRuleSource> rules,
                                                const ProjectScanContext& context,
                                                const CleanupExclusionPolicy& exclusions,
                                                const platform::host::Clock& clock) {
  std::vector<std::filesystem::path> kept;
  for (auto& child : list_child_directories(profile)) {
    if (project_name_starts_with_dot(child)) continue;
    if (std::ranges::any_of(application_folders, [&](const auto& f) { return platform_path_is_within(f, child); })) {
      continue;
    }
    kept.push_back(std::move(child));
  }
  if (kept.empty()) return {};
  auto outcome = fast_scan_project_markers(profile, kept, rules, context, exclusions, clock);
  switch (outcome.kind) {
    case MarkerFastScanOutcome::Kind::unavailable:
      return {{}, std::move(kept)};
    case MarkerFastScanOutcome::Kind::cancelled:
      return {};
    case MarkerFastScanOutcome::Kind::completed:
      break;
  }
  return {std::move(outcome.accepted), std::move(outcome.fallback)};
}

ProjectScanRoots discover_volume_project_roots(
    const std::filesystem::path& profile, const std::filesystem::path& system_drive,
    std::span<const std::filesystem::path> volumes, std::span<const ProjectArtifactRuleSource> rules,
    const ProjectScanContext& context, const CleanupExclusionPolicy& exclusions, const platform::host::Clock& clock) {
  std::vector<std::filesystem::path> candidates;
  for (auto& child : list_child_directories(profile)) {
    if (project_name_starts_with_dot(child)) continue;
    const auto name = child.filename().string();
    if (ascii_names_equal(name, "Applications") || ascii_names_equal(name, "Library")) continue;
    candidates.push_back(std::move(child));
  }
  for (const auto& volume : volumes) {
    if (!platform_paths_equal(volume, system_drive)) {
      candidates.push_back(volume);
      continue;
    }
    const auto system_device = host::symlink_status(volume);
    for (auto& child : list_child_directories(volume)) {
      if (project_name_starts_with_dot(child) ||
          project_name_in_ignore_case(child.filename().string(), kSystemDriveSkippedNames))
        continue;
      // A child where another file system is mounted is searched as its own volume, or not at all.
      if (system_device) {
        auto status = host::symlink_status(child);
        const bool listed = std::ranges::any_of(volumes, [&](const auto& v) { return platform_paths_equal(v, child); });
        if (status && status->identity.device != system_device->identity.device && !listed) continue;
      }
      candidates.push_back(std::move(child));
    }
  }
  ProjectScanRoots result;
  for (const auto& volume : volumes) {
    if (context.is_cancelled && context.is_cancelled()) break;
    std::vector<std::filesystem::path> selected;
    const bool system = platform_paths_equal(volume, system_drive);
    for (const auto& candidate : candidates) {
      if (system) {
        const bool elsewhere = std::ranges::any_of(volumes, [&](const auto& other) {
          return !platform_paths_equal(other, system_drive) && platform_path_is_within(candidate, other);
        });
        if (!elsewhere) selected.push_back(candidate);
      } else if (platform_path_is_within(candidate, volume)) {
        selected.push_back(candidate);
      }
    }
    if (selected.empty()) continue;
    auto outcome = fast_scan_project_markers(volume, selected, rules, context, exclusions, clock);
    if (outcome.kind == MarkerFastScanOutcome::Kind::cancelled) break;
    if (outcome.kind == MarkerFastScanOutcome::Kind::unavailable) {
      result.recursive_roots.insert(result.recursive_roots.end(), selected.begin(), selected.end());
      continue;
    }
    result.exact_roots.insert(result.exact_roots.end(), outcome.accepted.begin(), outcome.accepted.end());
    result.recursive_roots.insert(result.recursive_roots.end(), outcome.fallback.begin(), outcome.fallback.end());
  }
  return result;
}

}  // namespace

std::expected<ProjectScanRoots, std::string> resolve_project_artifact_roots(
    std::span<const ProjectArtifactRuleSource> rules, std::span<const std::filesystem::path> selected_roots,
    ProjectRootMode mode, const ProjectScanContext& context, const CleanupExclusionPolicy& exclusions,
    const ProjectScanServices& services) {
  auto known = services.known_user_directories();
  if (!known) return std::unexpected(known.error().diagnostic);
  std::vector<std::filesystem::path> application_folders{known->temporary_directory};
  application_folders.insert(application_folders.end(), known->application_data_roots.begin(),
                             known->application_data_roots.end());
  ProjectScanRoots found;
  std::uint64_t volume_count = 0;
  if (mode == ProjectRootMode::standard) {
    found = discover_profile_project_roots(known->user_profile, application_folders, rules, context, exclusions,
                                           services.clock);
  } else if (mode == ProjectRootMode::deep) {
    std::vector<std::filesystem::path> volumes;
    if (auto listed = services.list_volumes()) {
      for (const auto& volume : *listed) {
        if (volume.device_class == platform::host::VolumeDeviceClass::Removable ||
            volume.device_class == platform::host::VolumeDeviceClass::Network) {
          continue;
        }
        volumes.push_back(volume.mount_point);
      }
    } else {
      log::warn(kProjectArtifactsLogTarget, "project_artifact_volume_discovery_failed",
                {{"error", listed.error().diagnostic}});
    }
    volume_count = volumes.size();
    found = discover_volume_project_roots(known->user_profile, services.system_drive, volumes, rules, context,
                                          exclusions, services.clock);
  } else {
    found = discover_profile_project_roots(known->user_profile, application_folders, rules, context, exclusions,
                                           services.clock);
    auto volumes = discover_volume_project_roots(known->user_profile, services.system_drive, selected_roots, rules,
                                                 context, exclusions, services.clock);
    found.exact_roots.insert(found.exact_roots.end(), volumes.exact_roots.begin(), volumes.exact_roots.end());
    found.recursive_roots.insert(found.recursive_roots.end(), volumes.recursive_roots.begin(),
                                 volumes.recursive_roots.end());
    volume_count = selected_roots.size();
  }
  auto exact = excluded_roots_removed(validate_project_roots(found.exact_roots, "automaticExact", false), exclusions);
  auto recursive =
      excluded_roots_removed(validate_project_roots(found.recursive_roots, "automaticFallback", true), exclusions);
  const std::size_t total = exact.size() + recursive.size();
  if (total > kMaximumAutomaticProjectRoots) {
    if (exact.size() >= kMaximumAutomaticProjectRoots) exact.resize(kMaximumAutomaticProjectRoots);
    recursive.resize(std::min(recursive.size(), kMaximumAutomaticProjectRoots - exact.size()));
    log::warn(kProjectArtifactsLogTarget, "project_artifact_automatic_roots_truncated",
              {{"discovered_count", static_cast<std::uint64_t>(total)},
               {"retained_count", static_cast<std::uint64_t>(kMaximumAutomaticProjectRoots)}});
  }
  log::info(kProjectArtifactsLogTarget, "project_artifact_roots_discovered",
            {{"mode", project_root_mode_name(mode)},
             {"exact_root_count", static_cast<std::uint64_t>(exact.size())},
             {"recursive_root_count", static_cast<std::uint64_t>(recursive.size())},
             {"volume_count", volume_count}});
  return ProjectScanRoots{std::move(exact), std::move(recursive)};
}

std::size_t project_artifact_worker_count(std::size_t available_parallelism, std::size_t location_count) noexcept {
  const std::size_t parallelism = available_parallelism == 0 ? 2 : available_parallelism;
  return std::min({parallelism, location_count, kMaximumMeasurementWorkers});
}

// A measuring worker walks a whole artifact folder: it keeps the stack a
// thread of the process had by default.
constexpr std::size_t kMeasurementWorkerStackBytes = 8 * 1024 * 1024;

std::vector<std::optional<ArtifactDirectoryMeasurement>> measure_project_artifact_locations(
    std::span<const ProjectArtifactLocation> locations, const ProjectScanContext& context, const GitLocator& locate_git,
    const platform::host::Clock& clock, std::size_t available_parallelism) {
  std::vector<std::optional<ArtifactDirectoryMeasurement>> slots(locations.size());
  if (locations.empty()) return slots;
  std::atomic<std::size_t> next_index{0};
  std::mutex slots_lock;
  const std::size_t count = project_artifact_worker_count(available_parallelism, locations.size());
  {
    std::vector<platform::host::NamedThread> workers;
    for (std::size_t i = 1; i < count; ++i) {
      auto started = platform::host::NamedThread::start(
          "project artifact measurement",
          [&] {
            project_artifact_measurement_worker(locations, next_index, slots_lock, slots, context, locate_git, clock);
          },
          kMeasurementWorkerStackBytes);
      if (!started) break;  // the threads that did start, and this one, share the work
      workers.push_back(std::move(*started));
    }
    project_artifact_measurement_worker(locations, next_index, slots_lock, slots, context, locate_git, clock);
  }
  return slots;
}

ProjectScanServices default_project_scan_services(std::shared_ptr<project_roots::ProjectRootIndex> index,
                                                  const platform::host::Clock& clock) {
  ProjectScanServices services{.clock = clock};
  services.known_user_directories = [] { return shared::known_folders::known_user_directories(); };
  services.list_volumes = [] { return platform::host::list_local_volumes(); };
  if (auto system = platform::host::system_volume_details()) services.system_drive = system->mount_point;
  services.available_parallelism = std::thread::hardware_concurrency();
  services.discover_codex_worktrees =
      [](const std::filesystem::path& home,
         const ProbeCancelled& is_cancelled) -> std::expected<std::vector<std::filesystem::path>, std::string> {
    auto found = project_roots::discover_codex_worktrees(home, is_cancelled);
    if (!found) return std::unexpected(found.error().diagnostic);
    return std::move(*found);
  };
  services.inspect_codex_worktree = [](const std::filesystem::path& folder,
                                       const std::optional<std::filesystem::path>& home) {
    return project_roots::inspect_codex_worktree(folder, home);
  };
  services.load_project_root_index = [index]() -> std::expected<std::vector<std::filesystem::path>, std::string> {
    auto loaded = project_roots::load_project_root_index(*index);
    if (!loaded) return std::unexpected(loaded.error().message);
    std::vector<std::filesystem::path> roots;
    for (auto& entry : *loaded) roots.push_back(std::move(entry.path));
    return roots;
  };
  services.save_project_root_index =
      [index](const std::vector<std::filesystem::path>& roots) -> std::expected<void, std::string> {
    std::vector<project_roots::ProjectRootEntry> entries;
    for (const auto& root : roots) entries.push_back({root, 1});
    auto saved = project_roots::merge_and_save_project_root_index(*index, entries);
    if (!saved) return std::unexpected(saved.error().message);
    return {};
  };
  return services;
}

std::expected<ProjectArtifactScan, std::string> scan_project_artifacts(const ProjectArtifactScanOptions& options) {
  if (options.roots.size() > kMaximumProjectScanRoots) {
    return std::unexpected(std::string("project artifact scanning supports at most 32 roots"));
  }
  if (options.services == nullptr) return std::unexpected(std::string("project artifact scanning has no services"));
  const ProjectScanServices& services = *options.services;
  const auto& clock = services.clock;
  const auto scan_started = clock.now();
  const auto rules = options.rules;
  const ProjectRootMode mode = options.deep
                                   ? (options.roots.empty() ? ProjectRootMode::deep : ProjectRootMode::selected_volumes)
                                   : (options.roots.empty() ? ProjectRootMode::standard : ProjectRootMode::explicit_);
  const ProjectScanContext context{options.is_cancelled, options.report_visited_path, options.report_file_progress};
  std::vector<std::filesystem::path> requested(options.roots.begin(), options.roots.end());

  // 2. Roots by mode.
  ProjectScanRoots roots;
  if (mode == ProjectRootMode::explicit_) {
    roots.recursive_roots =
        excluded_roots_removed(validate_project_roots(requested, "configured", true), options.exclusions);
  } else {
    std::vector<std::filesystem::path> selected;
    if (mode == ProjectRootMode::selected_volumes) selected = validate_project_roots(requested, "configured", true);
    auto resolved = resolve_project_artifact_roots(rules, selected, mode, context, options.exclusions, services);
    if (!resolved) return std::unexpected(resolved.error());
    roots = std::move(*resolved);
  }

  // 3. The coding agent's checkouts.
  const bool codex_usable =
      options.codex_home && !project_artifact_exclusion_overlap(options.exclusions, *options.codex_home);
  std::vector<std::filesystem::path> checkouts;
  if (mode != ProjectRootMode::explicit_ && codex_usable && services.discover_codex_worktrees) {
    const auto started = clock.now();
    auto discovered = services.discover_codex_worktrees(*options.codex_home, options.is_cancelled);
    if (discovered) {
      checkouts = std::move(*discovered);
      log::info(kProjectArtifactsLogTarget, "codex_worktrees_discovered",
                {{"checkout_count", static_cast<std::uint64_t>(checkouts.size())},
                 {"elapsed_ms", clock.elapsed_ms(started)}});
    } else {
      log::warn(kProjectArtifactsLogTarget, "codex_worktree_discovery_skipped", {{"error", discovered.error()}});
    }
    for (const auto& checkout : checkouts) {
      if (!project_path_excluded(options.exclusions, checkout)) roots.recursive_roots.push_back(checkout);
    }
  }

  // 4.
  const auto root_discovery_ms = clock.elapsed_ms(scan_started);
  const auto root_count = static_cast<std::uint64_t>(roots.exact_roots.size() + roots.recursive_roots.size());
  if (root_count == 0) {
    const auto elapsed = clock.elapsed_ms(scan_started);
    log::info(kProjectArtifactsLogTarget, "project_artifact_plan_built",
              {{"root_mode", project_root_mode_name(mode)},
               {"root_count", 0},
               {"project_count", 0},
               {"candidate_count", 0},
               {"limited", false},
               {"elapsed_ms", elapsed}});
    return ProjectArtifactScan{empty_rule_scans(rules), elapsed, false};
  }

  // 5. Project walks.
  const auto project_started = clock.now();
  ProjectWalkOptions walk_options;
  walk_options.exclusions = options.exclusions;
  walk_options.skip_dot_folders = mode != ProjectRootMode::explicit_;
  walk_options.skip_system_folders = mode != ProjectRootMode::explicit_;
  walk_options.depth_limit = 0;
  auto exact =
      walk_project_roots(roots.exact_roots, rules, walk_options, options.is_cancelled, options.report_visited_path);
  walk_options.depth_limit = kProjectWalkMaxDepth;
  auto recursive =
      walk_project_roots(roots.recursive_roots, rules, walk_options, options.is_cancelled, options.report_visited_path);
  const bool limited = exact.stopped_early || recursive.stopped_early;
  std::vector<ProjectMatch> matches = std::move(exact.matches);
  matches.insert(matches.end(), recursive.matches.begin(), recursive.matches.end());
  deduplicate_project_matches(matches);
  const auto project_discovery_ms = clock.elapsed_ms(project_started);

  // 6. Cached projects.
  const auto cached_started = clock.now();
  if (mode == ProjectRootMode::standard || mode == ProjectRootMode::selected_volumes) {
    auto cached = check_cached_projects(rules, options, services);
    if (!cached) return std::unexpected(cached.error());
    matches.insert(matches.end(), cached->begin(), cached->end());
    deduplicate_project_matches(matches);
  }
  const auto cached_projects_ms = clock.elapsed_ms(cached_started);

  // 7. Only a complete scan may teach the index.
  if (!limited && !(options.is_cancelled && options.is_cancelled())) update_project_root_index(matches, services);

  // 8.
  if (mode == ProjectRootMode::standard) apply_standard_project_limit(matches, checkouts);

  // 9 and 10.
  const auto collection_started = clock.now();
  auto locations = collect_artifact_locations(matches, options);
  const auto location_count = locations.size();
  auto accepted = suppress_nested_locations(std::move(locations));
  const auto suppressed = static_cast<std::uint64_t>(location_count - accepted.size());
  const auto collection_ms = clock.elapsed_ms(collection_started);

  // 11.
  const auto measurement_started = clock.now();
  const std::size_t parallelism =
      services.available_parallelism == 0 ? std::thread::hardware_concurrency() : services.available_parallelism;
  const auto slots =
      measure_project_artifact_locations(accepted, context, services.locate_git, services.clock, parallelism);
  const auto measurement_ms = clock.elapsed_ms(measurement_started);

  // 12.
  auto result_rules = empty_rule_scans(rules);
  std::optional<std::filesystem::path> canonical_home;
  if (codex_usable) {
    auto canonical = host::canonicalize_path_without_links(*options.codex_home);
    canonical_home = canonical ? *canonical : *options.codex_home;
  }
  std::map<std::string, std::optional<std::filesystem::path>> checkout_of_folder;
  std::uint64_t candidate_count = 0;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (!slots[i]) break;
    const auto& location = accepted[i];
    const auto& measured = *slots[i];
    const auto& rule = rules[location.rule_index];
    if (measured.skipped_count > 0) {
      log::warn(kProjectArtifactsLogTarget, "project_artifact_measurement_incomplete",
                {{"rule_id", rule.id},
                 {"path", bounded_display_path(location.artifact_path)},
                 {"skipped_count", measured.skipped_count}});
    }
    if (measured.bytes == 0 && measured.file_count == 0) continue;
    const auto folder_key = platform_normalize_path(location.project_root);
    auto found = checkout_of_folder.find(folder_key);
    if (found == checkout_of_folder.end()) {
      std::optional<std::filesystem::path> checkout;
      const auto within = std::ranges::find_if(
          checkouts, [&](const auto& c) { return platform_path_is_within(location.project_root, c); });
      if (within != checkouts.end()) {
        checkout = *within;
      } else if (services.inspect_codex_worktree) {
        checkout = services.inspect_codex_worktree(location.project_root, canonical_home);
      }
      found = checkout_of_folder.emplace(folder_key, std::move(checkout)).first;
    }
    const auto held_back = measured.skipped_count > 0 ? std::optional(CleanupSourceBlockReason::incomplete_measurement)
                                                      : measured.held_back;
    result_rules[location.rule_index].candidates.push_back({measured.latest_modification_ms, location.project_root,
                                                            location.artifact_path, found->second, measured.bytes,
                                                            measured.file_count, held_back,
                                                            measured.held_back_text});
    ++candidate_count;
  }
  const auto elapsed = clock.elapsed_ms(scan_started);
  log::info(kProjectArtifactsLogTarget, "project_artifact_plan_built",
            {{"root_mode", project_root_mode_name(mode)},
             {"root_count", root_count},
             {"project_count", static_cast<std::uint64_t>(matches.size())},
             {"candidate_count", candidate_count},
             {"suppressed_candidate_count", suppressed},
             {"limited", limited},
             {"root_discovery_elapsed_ms", root_discovery_ms},
             {"project_discovery_elapsed_ms", project_discovery_ms},
             {"cached_projects_elapsed_ms", cached_projects_ms},
             {"draft_collection_elapsed_ms", collection_ms},
             {"measurement_elapsed_ms", measurement_ms},
             {"elapsed_ms", elapsed}});
  const bool incomplete = limited || (options.is_cancelled && options.is_cancelled());
  return ProjectArtifactScan{std::move(result_rules), elapsed, incomplete};
}

}  // namespace quillmere::core::cleanup::project_artifacts
