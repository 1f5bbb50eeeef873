#include "core/cleanup/project_artifacts/marker_scan.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/cleanup/project_artifacts/marker_names.h"
#include "core/filesystem/scan_log.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup::project_artifacts {

namespace host = platform::host;
using base::numeric::saturating_add;

namespace {

struct PendingMarkerDirectory {
  std::filesystem::path path;
  std::uint64_t depth = 0;
};

constexpr std::string_view kProjectSystemFolderNames[] = {"$Recycle.Bin", "Program Files", "Program Files (x86)",
                                                          "ProgramData",  "Recovery",      "System Volume Information",
                                                          "Windows"};

std::vector<std::string> sorted_unique_marker_texts(std::vector<std::string> texts) {
  std::ranges::sort(texts);
  texts.erase(std::ranges::unique(texts).begin(), texts.end());
  return texts;
}

void log_marker_directory_skipped(const host::IoError& error) {
  const std::string os_error = error.os_code ? "Some(" + std::to_string(*error.os_code) + ")" : "None";
  base::log::debug(kMarkerScanLogTarget, "project_marker_directory_skipped",
                   {{"platform", filesystem::kScanLogPlatform},
                    {"error_kind", platform::error::io_error_kind_name(error.kind)},
                    {"os_error", os_error}});
}

ProjectMarkerScanError marker_scan_cancelled() { return {ProjectMarkerScanErrorKind::cancelled, {}}; }

}  // namespace

std::expected<ProjectMarkerScanSummary, ProjectMarkerScanError> scan_project_markers(
    const ProjectMarkerScanRequest& request, const MarkerHandler& on_marker) {
  const auto sets =
      MarkerNameSets::build(request.marker_names, request.marker_suffixes, request.skipped_directory_names);
  const auto cancelled = [&] { return request.is_cancelled && request.is_cancelled(); };
  const auto root_unavailable = [](const host::IoError& error) {
    const bool gone = error.kind == platform::error::IoErrorKind::NotFound ||
                      error.kind == platform::error::IoErrorKind::NotADirectory;
    return ProjectMarkerScanError{
        gone ? ProjectMarkerScanErrorKind::root_unavailable : ProjectMarkerScanErrorKind::enumeration_failed,
        "unable to enumerate project scan root: " + error.message};
  };

  ProjectMarkerScanSummary summary{std::string(kMarkerScanStrategy), 0, 0, 0};
  // Folder by folder, each listed as the shared walk lists it: links are never
  // entered, nor a folder where another file system is mounted (another mount
  // is another volume). The root alone may be reached through a link.
  std::vector<PendingMarkerDirectory> pending{{request.root, 0}};
  while (!pending.empty()) {
    if (cancelled()) return std::unexpected(marker_scan_cancelled());
    const PendingMarkerDirectory current = std::move(pending.back());
    pending.pop_back();
    const bool is_root = current.depth == 0;
    auto listing = filesystem::list_folder(current.path.native(),
                                           is_root ? filesystem::FinalLink::follow : filesystem::FinalLink::refuse);
    if (!listing) {
      if (is_root) return std::unexpected(root_unavailable(listing.error()));
      log_marker_directory_skipped(listing.error());
      continue;
    }
    const std::uint64_t files_before = summary.files_examined;
    const std::uint64_t directories_before = summary.directories_examined;
    for (const auto& entry : listing->entries) {
      if (cancelled()) return std::unexpected(marker_scan_cancelled());
      // Gone since it was listed, unreadable, or a link: nothing to examine.
      if (!entry.metadata) continue;
      const auto& metadata = *entry.metadata;
      if (metadata.is_directory()) {
        summary.directories_examined = saturating_add(summary.directories_examined, 1);
        if (current.depth < request.max_depth && !metadata.is_link_or_placeholder() &&
            sets.may_enter_directory(entry.name)) {
          pending.push_back({current.path / entry.name, current.depth + 1});
        }
        continue;
      }
      if (metadata.is_link_or_placeholder()) continue;
      summary.files_examined = saturating_add(summary.files_examined, 1);
      if (!sets.is_marker_file(entry.name)) continue;
      if (auto error = on_marker(current.path / entry.name)) {
        return std::unexpected(ProjectMarkerScanError{ProjectMarkerScanErrorKind::handler_failed, std::move(*error)});
      }
      summary.markers_reported = saturating_add(summary.markers_reported, 1);
    }
    if (listing->failure) {
      if (is_root) return std::unexpected(root_unavailable(*listing->failure));
      log_marker_directory_skipped(*listing->failure);
      continue;
    }
    if (request.on_directory) {
      request.on_directory(
          {current.path, summary.files_examined - files_before, summary.directories_examined - directories_before});
    }
  }
  return summary;
}

std::vector<std::string> collect_marker_file_names(std::span<const shared::toml::ProjectArtifactRuleSource> rules) {
  std::vector<std::string> names;
  for (const auto& rule : rules)
    names.insert(names.end(), rule.match.file_names_any.begin(), rule.match.file_names_any.end());
  return sorted_unique_marker_texts(std::move(names));
}

std::vector<std::string> collect_marker_file_suffixes(std::span<const shared::toml::ProjectArtifactRuleSource> rules) {
  std::vector<std::string> suffixes;
  for (const auto& rule : rules) {
    suffixes.insert(suffixes.end(), rule.match.file_suffixes_any.begin(), rule.match.file_suffixes_any.end());
  }
  return sorted_unique_marker_texts(std::move(suffixes));
}

std::vector<std::string> collect_artifact_directory_names(
    std::span<const shared::toml::ProjectArtifactRuleSource> rules) {
  std::vector<std::string> names;
  for (const auto& rule : rules) {
    for (const auto& artifact : rule.artifacts) {
      if (const auto* relative = std::get_if<shared::toml::ProjectArtifactRelativeDirectory>(&artifact)) {
        // The checks refuse a leading separator, so the first component is the text up to the first one.
        names.push_back(relative->path.substr(0, relative->path.find_first_of("/\\")));
      } else {
        names.push_back(std::get<shared::toml::ProjectArtifactDescendantDirectory>(artifact).name);
      }
    }
  }
  return sorted_unique_marker_texts(std::move(names));
}

std::vector<std::string> collect_excluded_folder_names(std::span<const shared::toml::ProjectArtifactRuleSource> rules) {
  auto names = collect_artifact_directory_names(rules);
  for (std::string_view name : {".git", ".hg", ".svn"}) names.emplace_back(name);
  names.insert(names.end(), std::begin(kProjectSystemFolderNames), std::end(kProjectSystemFolderNames));
  return sorted_unique_marker_texts(std::move(names));
}

bool is_standard_project_location(const std::filesystem::path& folder, std::span<const std::filesystem::path> roots,
                                  std::span<const std::string> artifact_directory_names) {
  const auto root = std::ranges::find_if(roots, [&](const std::filesystem::path& candidate) {
    return shared::paths::platform_path_is_within(folder, candidate);
  });
  if (root == roots.end()) return false;
  const auto relative = shared::paths::platform_relative_path(folder, *root);
  if (!relative) return false;
  std::unordered_set<std::string> refused;
  for (const auto name : kProjectSystemFolderNames) refused.insert(ascii_lowercase(name));
  for (const auto& name : artifact_directory_names) refused.insert(ascii_lowercase(name));
  for (const auto& component : *relative) {
    const std::string text = component.string();
    if (text.empty()) continue;
    if (text.starts_with('.') || refused.contains(ascii_lowercase(text))) return false;
  }
  return true;
}

}  // namespace quillmere::core::cleanup::project_artifacts
