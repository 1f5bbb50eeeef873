#include "core/cleanup/project_roots/project_root_index.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/json/codec.h"
#include "base/sync/poisonable_mutex.h"
#include "base/text/utf8_text.h"
#include "core/cleanup/project_roots/unlinked_file_read.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup::project_roots {

struct ProjectRootIndexDocument {
  std::uint32_t schema_version = 0;
  std::vector<std::string> roots;
};

}  // namespace quillmere::core::cleanup::project_roots

namespace quillmere::base::json {

template <>
struct Record<core::cleanup::project_roots::ProjectRootIndexDocument> {
  using T = core::cleanup::project_roots::ProjectRootIndexDocument;
  static constexpr std::string_view name = "ProjectRootIndexDocument";
  static constexpr auto fields = field_list(field("schema_version", &T::schema_version), field("roots", &T::roots));
};

}  // namespace quillmere::base::json

namespace quillmere::core::cleanup::project_roots {

namespace host = platform::host;
namespace paths = shared::paths;

namespace {

constexpr std::string_view kProjectRootIndexUnavailable = "project root index is temporarily unavailable";

std::unexpected<ProjectRootIndexError> project_root_index_failure(std::string message) {
  return std::unexpected(ProjectRootIndexError{std::move(message)});
}

std::expected<std::filesystem::path, ProjectRootIndexError> locate_project_root_index(
    const shared::storage_paths::StoragePaths& storage) {
  auto data = storage.data_directory();
  if (!data) return project_root_index_failure("application storage paths are not configured");
  if (const auto created = host::create_private_directories(*data); created) {
    return project_root_index_failure("failed to create the application data directory: " + created.message());
  }
  if (auto checked = host::ensure_path_has_no_links(*data); !checked) {
    return project_root_index_failure("application data directory validation failed: " + checked.error().diagnostic);
  }
  return *data / kProjectRootIndexFileName;
}

std::expected<std::vector<ProjectRootEntry>, ProjectRootIndexError> load_project_root_index_locked(
    const shared::storage_paths::StoragePaths& storage) {
  auto index = locate_project_root_index(storage);
  if (!index) return std::unexpected(std::move(index.error()));
  auto text = read_unlinked_regular_file(*index, kProjectRootIndexMaxBytes);
  if (!text) {
    const auto& error = text.error();
    switch (error.failure) {
      case UnlinkedFileReadFailure::not_found:
        return std::vector<ProjectRootEntry>{};
      case UnlinkedFileReadFailure::inspect_failed:
        return project_root_index_failure("failed to inspect the project root index: " +
                                          unlinked_file_error_text(error.io));
      case UnlinkedFileReadFailure::not_regular:
      case UnlinkedFileReadFailure::changed:
        return project_root_index_failure("project root index is not a regular file");
      case UnlinkedFileReadFailure::too_large:
        return project_root_index_failure("project root index exceeds the supported size");
      case UnlinkedFileReadFailure::read_failed:
        return project_root_index_failure("failed to read the project root index: " +
                                          unlinked_file_error_text(error.io));
    }
  }
  auto document = base::json::read_json<ProjectRootIndexDocument>(*text);
  if (!document) {
    return project_root_index_failure("project root index has an invalid format: " + document.error().display());
  }
  std::vector<ProjectRootEntry> roots;
  if (document->schema_version != kProjectRootIndexSchemaVersion) return roots;
  roots.reserve(std::min(document->roots.size(), kProjectRootIndexMaxRoots));
  for (auto& root : document->roots) {
    if (roots.size() == kProjectRootIndexMaxRoots) break;
    // A text with a NUL names no folder.
    if (root.find('\0') != std::string::npos) continue;
    roots.push_back(ProjectRootEntry{std::filesystem::path(std::move(root)), 1});
  }
  return roots;
}

// Sorted by comparison form (a proper prefix first), equal paths kept once,
// at most the roots that sort first. Paths that are not UTF-8 cannot be
// written as JSON text without naming another folder, so they are left out.
std::vector<std::string> project_root_index_kept_paths(std::span<const ProjectRootEntry> roots) {
  std::vector<std::pair<std::string, const ProjectRootEntry*>> keyed;
  keyed.reserve(roots.size());
  for (const auto& root : roots) {
    if (!base::text::is_valid_utf8(root.path.native())) continue;
    keyed.emplace_back(paths::platform_normalize_path(root.path), &root);
  }
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, const ProjectRootEntry*>::first);
  std::vector<std::string> kept;
  const std::string* previous = nullptr;
  for (const auto& [key, root] : keyed) {
    if (previous != nullptr && *previous == key) continue;
    previous = &key;
    kept.push_back(paths::platform_strip_verbatim_prefix(root->path));
    if (kept.size() == kProjectRootIndexMaxRoots) break;
  }
  return kept;
}

std::expected<void, ProjectRootIndexError> save_project_root_index_locked(
    const shared::storage_paths::StoragePaths& storage, std::span<const ProjectRootEntry> roots) {
  const ProjectRootIndexDocument document{kProjectRootIndexSchemaVersion, project_root_index_kept_paths(roots)};
  auto text = base::json::write_json(document, base::json::Layout::indented);
  if (!text) return project_root_index_failure("failed to serialize the project root index: " + text.error().message);
  if (text->size() > kProjectRootIndexMaxBytes) {
    return project_root_index_failure("project root index exceeds the supported size");
  }
  auto index = locate_project_root_index(storage);
  if (!index) return std::unexpected(std::move(index.error()));
  // The temporary file has one fixed name, so a save cut short leaves at most one file behind and
  // the next save clears it; it is made exclusively and never through a link.
  const auto temporary = index->parent_path() / kProjectRootIndexTemporaryFileName;
  if (const auto leftover = host::symlink_status(temporary); !leftover) {
    if (leftover.error().kind != platform::error::IoErrorKind::NotFound) {
      return project_root_index_failure("failed to inspect the project root index temporary path: " +
                                        unlinked_file_error_text(leftover.error()));
    }
  } else if (!leftover->is_regular_file()) {
    return project_root_index_failure("project root index temporary path is not a regular file");
  } else if (auto removed = host::remove_at(host::kNoDescriptor, temporary.c_str(), false); !removed) {
    return project_root_index_failure("failed to reset the project root index: " +
                                      unlinked_file_error_text(removed.error()));
  }
  if (auto written = host::write_private_new_file_durably(temporary, *text); !written) {
    const bool creating = written.error().stage == host::NewFileFailure::Stage::create;
    return project_root_index_failure(std::string(creating ? "failed to create the project root index: "
                                                           : "failed to write the project root index: ") +
                                      unlinked_file_error_text(written.error().error));
  }
  if (auto moved = host::replace_file_durably(temporary, *index); !moved) {
    return project_root_index_failure("failed to save the project root index: " +
                                      unlinked_file_error_text(moved.error()));
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, ProjectRootIndexError> project_root_index_path(const ProjectRootIndex& index) {
  return locate_project_root_index(index.storage);
}

std::expected<std::vector<ProjectRootEntry>, ProjectRootIndexError> load_project_root_index(ProjectRootIndex& index) {
  const base::sync::PoisonableMutex::Lock lock(index.mutex);
  if (!lock.usable()) return project_root_index_failure(std::string(kProjectRootIndexUnavailable));
  return load_project_root_index_locked(index.storage);
}

std::expected<void, ProjectRootIndexError> merge_and_save_project_root_index(ProjectRootIndex& index,
                                                                             std::span<const ProjectRootEntry> roots) {
  const base::sync::PoisonableMutex::Lock lock(index.mutex);
  if (!lock.usable()) return project_root_index_failure(std::string(kProjectRootIndexUnavailable));
  return save_project_root_index_locked(index.storage, roots);
}

void break_project_root_index_lock_for_tests(ProjectRootIndex& index) { index.mutex.mark_broken(); }

}  // namespace quillmere::core::cleanup::project_roots
