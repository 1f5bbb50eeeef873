#include "platform/file_icon/file_icon_batch.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/file_icon/file_icon_cache.h"
#include "platform/host/file_icons.h"
#include "platform/host/file_system.h"

namespace quillmere::platform::file_icon {
namespace {

// Whether `path` lies at or below `mount_point`, component-wise.
bool file_icon_path_below(std::string_view path, std::string_view mount_point) {
  if (mount_point == "/") return true;
  if (!path.starts_with(mount_point)) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

FileIconSources host_file_icon_sources() {
  FileIconSources sources;
  // Only extension icons depend on a handler program.
  sources.association_signature = [](const FileIconIdentity& identity) {
    if (identity.source != FileIconSource::generic || !identity.extension) return std::string();
    return host::file_icon_handler_signature(*identity.extension);
  };
  sources.render_png = [](const FileIconIdentity& identity) {
    if (identity.source == FileIconSource::path) return host::render_path_file_icon_png(identity.path);
    return host::render_generic_file_icon_png(identity.key == "kind:folder", identity.extension);
  };
  sources.probes.is_regular_file = [](const std::string& path) {
    auto status = host::status(path);
    return status && status->is_regular_file();
  };
  // The mount table is read once per batch, and only when some item would be asked about by path.
  auto mounts = std::make_shared<std::optional<std::vector<host::HostMount>>>();
  sources.probes.is_remote = [mounts](std::string_view path) {
    if (!*mounts) *mounts = host::host_mounts_for_icon_checks();
    const host::HostMount* holder = nullptr;
    for (const auto& mount : **mounts) {
      // The later of two mounts at one point hides the earlier one.
      if (file_icon_path_below(path, mount.mount_point) &&
          (holder == nullptr || mount.mount_point.size() >= holder->mount_point.size())) {
        holder = &mount;
      }
    }
    return holder != nullptr && holder->remote_or_user_space;
  };
  return sources;
}

FileIconResolution resolve_file_icons(const std::vector<FileIconRequest>& requests,
                                      const std::optional<std::filesystem::path>& cache_folder,
                                      const FileIconSources& sources) {
  const auto cache = open_file_icon_cache(cache_folder);
  struct Group {
    FileIconIdentity identity;
    std::vector<const FileIconRequest*> requests;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of_key;
  std::vector<const FileIconRequest*> seen;
  const std::size_t considered = std::min(requests.size(), kFileIconBatchLimit);
  for (std::size_t i = 0; i < considered; ++i) {
    const auto& request = requests[i];
    if (std::ranges::any_of(seen, [&](const FileIconRequest* earlier) { return *earlier == request; })) continue;
    seen.push_back(&request);
    auto identity = file_icon_identity(request, sources.probes);
    if (!identity) continue;
    auto [it, inserted] = group_of_key.try_emplace(identity->key, groups.size());
    if (inserted) groups.push_back({std::move(*identity), {}});
    groups[it->second].requests.push_back(&request);
  }

  FileIconResolution resolution;
  resolution.identities = groups.size();
  for (const auto& group : groups) {
    const std::string signature = sources.association_signature ? sources.association_signature(group.identity) : "";
    auto lookup = lookup_file_icon_cache(cache, group.identity, signature);
    std::optional<std::string> png;
    if (lookup.png) {
      ++resolution.cache_hits;
      png = std::move(lookup.png);
    } else {
      ++resolution.system_lookups;
      auto rendered = sources.render_png ? sources.render_png(group.identity) : std::nullopt;
      if (rendered && is_well_formed_png(*rendered)) {
        store_file_icon_cache(cache, lookup.key, *rendered);
        png = std::move(rendered);
      }
    }
    if (!png) continue;
    for (const auto* request : group.requests) {
      resolution.assignments.push_back({request->path, request->kind, request->mode, group.identity.key});
    }
    resolution.assets.push_back({group.identity.key, std::move(*png)});
  }
  return resolution;
}

}  // namespace quillmere::platform::file_icon
