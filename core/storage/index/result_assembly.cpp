#include "core/storage/index/result_assembly.h"

#include <algorithm>

#include "core/filesystem/display_path.h"
#include "core/filesystem/metadata_identity.h"
#include "core/filesystem/path_relations.h"
#include "core/filesystem/storage_traversal.h"

namespace quillmere::core::storage::index {
namespace {

namespace fsys = quillmere::core::filesystem;

bool entry_before(std::uint64_t a_bytes, std::string_view a_path, std::uint64_t b_bytes, std::string_view b_path) {
  if (a_bytes != b_bytes) return a_bytes > b_bytes;
  return a_path < b_path;
}

}  // namespace

std::expected<std::vector<AnalysisChild>, shared::error::CoreError> read_analysis_root_children(
    const std::string& root, const std::vector<std::string>& exclusion_roots) {
  const auto path_of = [&](std::string_view name) {
    std::string path = root;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
  };
  // An excluded entry is not even read; a link is left out by the listing's kind alone.
  fsys::NameListingOptions options{
      .final_link = fsys::FinalLink::follow,
      .admit =
          [&](std::string_view name) {
            const std::string path = path_of(name);
            return std::none_of(exclusion_roots.begin(), exclusion_roots.end(),
                                [&](const std::string& r) { return fsys::path_is_within(path, r); });
          },
      .keep = [](const fsys::NamedEntry& entry) { return entry.kind != fsys::NamedKind::link; }};
  const auto names = fsys::list_folder_names(root, options);
  if (!names) {
    return std::unexpected(shared::error::make_core_error(
        shared::error::CoreErrorCode::OperationFailed, "failed to read the analysis root: " + names.error().message));
  }
  std::vector<AnalysisChild> children;
  // Entries that cannot be read are left out, and so is the rest of a listing that fails.
  for (const auto& entry : names->entries) {
    auto metadata = names->metadata(entry.name);
    if (!metadata || metadata->is_link_or_placeholder()) continue;
    // The traversal left it out, and logged it.
    if (metadata->is_directory() && fsys::is_deletion_staging_name(entry.name)) continue;
    children.push_back({path_of(entry.name), entry.name, *metadata});
  }
  return children;
}

std::vector<analysis::StorageAnalysisEntry> build_analysis_entries(
    const std::vector<AnalysisChild>& children, const fsys::PathTable<fsys::DirectoryRecord>& directories,
    const fsys::PathTable<fsys::LargeFileRecord>& large_files) {
  std::vector<analysis::StorageAnalysisEntry> entries;
  entries.reserve(children.size());
  for (const auto& child : children) {
    analysis::StorageAnalysisEntry e;
    e.name = fsys::display_path_text(child.name);
    e.path = fsys::display_path_text(child.path);
    e.native_path = child.path;
    e.is_directory = child.metadata.is_directory();
    e.modified_at_ms = fsys::metadata_modified_millis(child.metadata);
    if (e.is_directory) {
      if (const auto* record = directories.find(child.path)) {
        e.bytes = record->allocated_bytes;
        e.logical_bytes = record->logical_bytes;
        e.file_count = record->file_count;
        if (record->content_fingerprint)
          e.content_fingerprint = fsys::content_fingerprint_hex(*record->content_fingerprint);
      }
    } else {
      if (const auto* record = large_files.find(child.path)) {
        e.bytes = record->allocated_bytes;
        e.logical_bytes = record->logical_bytes;
      } else {
        e.bytes = child.metadata.allocated_bytes;
        e.logical_bytes = child.metadata.logical_bytes;
      }
      e.file_count = 1;
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return entry_before(a.bytes, a.path, b.bytes, b.path); });
  if (entries.size() > analysis::kAnalysisEntryLimit) entries.resize(analysis::kAnalysisEntryLimit);
  return entries;
}

std::expected<analysis::StorageAnalysisResult, shared::error::CoreError> build_analysis_result(
    const std::string& root, const fsys::DirectoryRecord& root_record,
    const fsys::PathTable<fsys::DirectoryRecord>& directories,
    const fsys::PathTable<fsys::LargeFileRecord>& large_files, const std::vector<std::string>& exclusion_roots) {
  auto children = read_analysis_root_children(root, exclusion_roots);
  if (!children) return std::unexpected(std::move(children.error()));
  analysis::StorageAnalysisResult result;
  result.root = fsys::display_path_text(root);
  result.native_root = root;
  result.scanned_at_ms = root_record.scanned_at_ms;
  result.total_bytes = root_record.allocated_bytes;
  result.skipped_count = root_record.skipped_count;
  result.file_count = root_record.file_count;
  result.entries = build_analysis_entries(*children, directories, large_files);
  result.child_count = children->size();
  return result;
}

std::vector<analysis::LargeFileEntry> list_large_file_entries(const fsys::PathTable<fsys::LargeFileRecord>& large_files,
                                                              std::string_view scan_root) {
  std::vector<analysis::LargeFileEntry> out;
  out.reserve(large_files.size());
  large_files.for_each([&](std::string_view path, const fsys::LargeFileRecord& record) {
    analysis::LargeFileEntry e;
    e.name = fsys::display_path_text(fsys::final_path_component(path));
    e.path = fsys::display_path_text(path);
    if (e.path != path) e.native_path = std::string(path);
    std::string_view parent = path;
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    const auto slash = parent.rfind('/');
    if (slash == std::string_view::npos) {
      e.parent_path = fsys::display_path_text(scan_root);
    } else {
      e.parent_path = fsys::display_path_text(slash == 0 ? parent.substr(0, 1) : parent.substr(0, slash));
    }
    e.bytes = record.allocated_bytes;
    e.logical_bytes = record.logical_bytes;
    e.modified_at_ms = record.modified_at_ms;
    out.push_back(std::move(e));
  });
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return entry_before(a.bytes, a.path, b.bytes, b.path); });
  return out;
}

}  // namespace quillmere::core::storage::index
