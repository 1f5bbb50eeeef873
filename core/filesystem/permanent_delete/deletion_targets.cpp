#include "core/filesystem/permanent_delete/deletion_targets.h"

#include <utility>

#include "platform/host/paths.h"
#include "platform/host/volumes.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace pp = shared::protected_paths;
namespace host = platform::host;

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (absolute.empty()) absolute = path;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  return absolute;
}

// The Unix milliseconds of a modification time; none before 1970.
std::optional<std::uint64_t> modified_millis(std::int64_t modified_ns) {
  if (modified_ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(modified_ns / 1'000'000);
}

// Canonicalises twice with the protection checks in between; a path whose
// canonical form moved meanwhile is refused.
template <class Check>
std::expected<std::filesystem::path, PermanentDeleteError> canonical_twice(const std::filesystem::path& path,
                                                                           std::string_view first_failure_prefix,
                                                                           std::string_view changed_text,
                                                                           Check&& check_protection) {
  auto first = host::canonicalize_path_without_links(path);
  if (!first) {
    return std::unexpected(permanent_delete_refusal(std::string(first_failure_prefix) + first.error().diagnostic));
  }
  if (auto refused = check_protection(*first); !refused) return std::unexpected(std::move(refused.error()));
  auto second = host::canonicalize_path_without_links(path);
  if (!second) return std::unexpected(permanent_delete_refusal(second.error().diagnostic));
  if (*first != *second) return std::unexpected(permanent_delete_refusal(std::string(changed_text)));
  return std::move(*first);
}

}  // namespace

bool is_protected_location_itself(const std::filesystem::path& canonical_path,
                                  const pp::HostProtectionContext& context) {
  const auto own = pp::classify_protected_system_path(canonical_path, {}, pp::ProtectionMode::directory, context);
  if (own == pp::ProtectedPathClass::unprotected) return false;
  // The home and user folders hold all the user has: only their contents are
  // ever removed.
  if (own == pp::ProtectedPathClass::volume_root || own == pp::ProtectedPathClass::user_folder) return true;
  const std::filesystem::path parent = canonical_path.parent_path();
  if (parent.empty() || parent == canonical_path) return true;
  // A location of the table starts where the class changes from its parent's:
  // "/var/lib" below "/var", or "/tmp" below the root; "/var/cache" is inside "/var".
  const auto above = pp::classify_protected_system_path(parent, {}, pp::ProtectionMode::directory, context);
  return above != own || above == pp::ProtectedPathClass::volume_root;
}

std::expected<PermanentDeleteTarget, PermanentDeleteError> inspect_permanent_delete_target(
    const std::filesystem::path& path, const Deleter& deleter) {
  const DeletionFileSystem& fs = deleter.fs();
  if (auto linked = host::ensure_path_has_no_links(path); !linked) {
    return std::unexpected(permanent_delete_refusal(linked.error().diagnostic));
  }
  const std::filesystem::path absolute = absolute_path(path);
  auto opened = open_deletion_item(absolute, "failed to read deletion target metadata", kLinkRefused, fs);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const EntryStatus* metadata = &opened->status;
  if (metadata->is_directory()) {
    // A folder where another file system (or a bind mount of this one) is
    // mounted plays the part of a reparse point: removing "it" would remove
    // the mounted content.
    const std::filesystem::path parent = absolute.parent_path();
    if (!parent.empty() && parent != absolute) {
      auto parent_status = fs.status(parent);
      if (!parent_status) {
        return std::unexpected(permanent_delete_io_error("failed to read deletion target metadata",
                                                         StepError::system(parent_status.error())));
      }
      if (metadata->leaves_walk(parent_status->identity.device)) {
        return std::unexpected(permanent_delete_refusal(std::string(kLinkRefused)));
      }
    }
    // The walk stops at a mount below and leaves the folder half deleted;
    // refuse before the first removal instead.
    auto mounted = host::holds_mount_point(absolute);
    if (!mounted) {
      return std::unexpected(permanent_delete_refusal(mounted.error().diagnostic));
    }
    if (*mounted) {
      return std::unexpected(
          permanent_delete_refusal(DeleteRefusal::mounted_file_system, std::string(kMountInsideRefused)));
    }
  }
  if (auto linked = host::ensure_path_has_no_links(path); !linked) {
    return std::unexpected(permanent_delete_refusal(linked.error().diagnostic));
  }
  PermanentDeleteTarget target;
  target.metadata = *metadata;
  target.path = absolute;
  target.identity = metadata->identity;
  target.handle = std::move(opened->handle);
  return target;
}

std::expected<PermanentDeleteTarget, PermanentDeleteError> inspect_permanent_delete_link(const EntryRef& entry,
                                                                                         const Deleter& deleter) {
  PermanentDeleteTarget target;
  const bool named = entry.parent != nullptr;
  // By path, the folders above it are opened without following a link when the run names it.
  if (!named) target.path = absolute_path(std::filesystem::path(entry.name));
  auto opened = open_deletion_link(named ? entry : EntryRef{nullptr, target.path.native()},
                                   "failed to read deletion target metadata", "only a link can be removed as a link",
                                   deleter.fs());
  if (!opened) return std::unexpected(std::move(opened.error()));
  target.metadata = opened->status;
  target.identity = opened->status.identity;
  target.handle = std::move(opened->handle);
  if (named) {
    target.folder = entry.parent;
    target.folder_path = entry.folder_text;
    target.name = std::string(entry.name);
  }
  return target;
}

std::expected<void, std::string> check_file_unchanged_since_scan(const PermanentDeleteTarget& target,
                                                                 const PermanentDeleteCandidate& candidate) {
  if (!target.metadata.is_regular_file()) return std::unexpected("only regular files can be permanently deleted");
  const auto modified = modified_millis(target.metadata.modified_ns);
  const bool unchanged = candidate.expected_modified_at_ms && modified &&
                         target.metadata.size == candidate.expected_bytes &&
                         *modified == *candidate.expected_modified_at_ms;
  if (!unchanged) return std::unexpected("the file changed after scanning");
  return {};
}

std::expected<SelectedFileDeletion, PermanentDeleteError> delete_selected_file_permanently(
    const PermanentDeleteCandidate& candidate, const Deleter& deleter) {
  auto target = inspect_permanent_delete_target(candidate.path, deleter);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto unchanged = check_file_unchanged_since_scan(*target, candidate); !unchanged) {
    return std::unexpected(permanent_delete_refusal(std::move(unchanged.error())));
  }
  const pp::HostProtectionContext protection = deleter.protection();
  auto canonical = canonical_twice(
      candidate.path, "failed to access the requested file: ", "the file changed during safety validation",
      [&](const std::filesystem::path& path) -> std::expected<void, PermanentDeleteError> {
        if (pp::classify_protected_system_path(path, "/", pp::ProtectionMode::file, protection) !=
            pp::ProtectedPathClass::unprotected) {
          return std::unexpected(
              permanent_delete_refusal("Quillmere cannot process a protected system or application file"));
        }
        return {};
      });
  if (!canonical) return std::unexpected(std::move(canonical.error()));

  const host::FileSizes sizes = host::file_size_on_disk(target->metadata);
  auto deleted = permanently_delete_item(std::move(*target), candidate.expected_bytes, 1, deleter);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return SelectedFileDeletion{std::move(*canonical), sizes.logical, sizes.on_disk};
}

std::expected<AnalysisEntryDeletion, PermanentDeleteError> delete_analysis_directory_child(
    const AnalysisEntryDeleteRequest& request, const Deleter& deleter) {
  auto directory = host::canonicalize_path_without_links(request.root);
  if (!directory) {
    return std::unexpected(
        permanent_delete_refusal("failed to access the current analysis directory: " + directory.error().diagnostic));
  }
  if (auto linked = host::ensure_path_has_no_links(request.path); !linked) {
    return std::unexpected(permanent_delete_refusal(linked.error().diagnostic));
  }
  auto target = inspect_permanent_delete_target(request.path, deleter);
  if (!target) return std::unexpected(std::move(target.error()));

  const pp::HostProtectionContext protection = deleter.protection();
  auto canonical = canonical_twice(
      request.path, "failed to access the requested item: ", "the item changed during safety validation",
      [&](const std::filesystem::path& path) -> std::expected<void, PermanentDeleteError> {
        const std::filesystem::path parent = path.parent_path();
        if (!path.has_filename() || parent.empty() || parent == path ||
            std::filesystem::path(*directory).compare(parent) != 0) {
          return std::unexpected(
              permanent_delete_refusal("only direct children of the current analysis directory can be processed"));
        }
        if (target->metadata.is_directory() != request.is_directory) {
          return std::unexpected(permanent_delete_refusal("the item type changed after scanning"));
        }
        if (pp::classify_protected_system_path(path, "/", pp::ProtectionMode::item, protection) !=
                pp::ProtectedPathClass::unprotected ||
            is_protected_location_itself(path, protection)) {
          return std::unexpected(permanent_delete_refusal(
              DeleteRefusal::protected_location, "Quillmere cannot process a protected system or application item"));
        }
        return {};
      });
  if (!canonical) return std::unexpected(std::move(canonical.error()));

  auto deleted = permanently_delete_item(std::move(*target), request.logical_bytes, request.file_count, deleter);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return AnalysisEntryDeletion{std::move(*canonical), request.path, request.logical_bytes, request.bytes,
                               request.file_count};
}

}  // namespace quillmere::core::filesystem::permanent_delete
