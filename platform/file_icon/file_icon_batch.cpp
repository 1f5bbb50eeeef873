#include "platform/file_icon/file_icon_batch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/text/utf8_text.h"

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

// A theme file is known by its path and by what stands there now: a changed or replaced file is
// a new one, tried again.
std::optional<std::string> theme_file_identity(const std::filesystem::path& file) {
  const auto status = host::status(file);
  if (!status || !status->is_regular_file()) return std::nullopt;
  std::string identity = file.native();
  for (const auto value : {status->size, static_cast<std::uint64_t>(status->modified_ns), status->identity.device,
                           status->identity.inode}) {
    identity.push_back('\0');
    identity += std::to_string(value);
  }
  return identity;
}

constexpr auto kThemeIconDecodeTimeout = std::chrono::seconds(10);

}  // namespace

bool RefusedThemeFiles::contains(const std::string& identity) {
  std::scoped_lock lock(mutex_);
  return refused_.contains(identity);
}

void RefusedThemeFiles::add(const std::string& identity) {
  std::scoped_lock lock(mutex_);
  // Bounded: a desktop has a few hundred icon files in use; past that, start over.
  if (refused_.size() >= kLimit) refused_.clear();
  refused_.insert(identity);
}

std::vector<std::optional<std::string>> draw_theme_icon_files(
    const std::vector<std::optional<std::filesystem::path>>& files, const IconDecoder& decoder,
    RefusedThemeFiles& refused) {
  std::vector<std::optional<std::string>> drawn(files.size());
  // The files to draw, each once, by the text the decoder is given.
  std::vector<IconDecodeRequest> request;
  std::unordered_map<std::string, std::string> identity_of;
  for (const auto& file : files) {
    if (!file || !base::text::is_valid_utf8(file->native())) continue;
    auto identity = theme_file_identity(*file);
    if (!identity || refused.contains(*identity)) continue;
    if (identity_of.try_emplace(file->native(), *identity).second) request.push_back({file->native(), std::nullopt});
  }
  if (request.empty()) return drawn;
  auto run = decoder;
  run.arguments.push_back("--file-icons");
  run.timeout = std::min(run.timeout, std::chrono::milliseconds(kThemeIconDecodeTimeout));
  std::unordered_map<std::string, std::string> decoded;
  const auto take = [&](const std::vector<IconDecodeRequest>& part,
                        const std::optional<std::unordered_map<std::string, std::string>>& answer) {
    for (const auto& item : part) {
      const auto found =
          answer ? answer->find(item.source) : std::unordered_map<std::string, std::string>::const_iterator{};
      if (answer && found != answer->end()) {
        decoded.insert_or_assign(item.source, found->second);
      } else {
        refused.add(identity_of.at(item.source));
      }
    }
  };
  auto together = run_icon_decoder(run, request, is_well_formed_png, true);
  if (together || request.size() == 1) {
    take(request, together);
  } else {
    // One file stopped the whole run (its decoding crashed or ran out of time): find it by
    // drawing each file alone, so the others still get their icons.
    for (const auto& item : request) take({item}, run_icon_decoder(run, {item}, is_well_formed_png, true));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i]) continue;
    const auto found = decoded.find(files[i]->native());
    if (found != decoded.end()) drawn[i] = found->second;
  }
  return drawn;
}

FileIconSources host_file_icon_sources(const std::optional<IconDecoder>& decoder) {
  FileIconSources sources;
  // Only extension icons depend on a handler program.
  sources.association_signature = [](const FileIconIdentity& identity) {
    if (identity.source != FileIconSource::generic || !identity.extension) return std::string();
    return host::file_icon_handler_signature(*identity.extension);
  };
  sources.render_pngs = [decoder, themes = host::new_file_icon_themes(), refused = std::make_shared<RefusedThemeFiles>()](
                            const std::vector<const FileIconIdentity*>& identities) {
    std::vector<std::optional<std::filesystem::path>> files;
    files.reserve(identities.size());
    for (const auto* identity : identities) {
      files.push_back(identity->source == FileIconSource::path
                          ? host::path_file_icon_file(identity->path, *themes)
                          : host::generic_file_icon_file(identity->key == "kind:folder", identity->extension, *themes));
    }
    if (!decoder) return std::vector<std::optional<std::string>>(identities.size());
    return draw_theme_icon_files(files, *decoder, *refused);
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
                                      const FileIconSources& sources, const host::Clock& clock) {
  const auto cache = open_file_icon_cache(cache_folder, clock);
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
  std::vector<FileIconCacheLookup> lookups;
  lookups.reserve(groups.size());
  std::vector<const FileIconIdentity*> missed;
  for (const auto& group : groups) {
    const std::string signature = sources.association_signature ? sources.association_signature(group.identity) : "";
    lookups.push_back(lookup_file_icon_cache(cache, group.identity, signature));
    if (lookups.back().png) {
      ++resolution.cache_hits;
    } else {
      ++resolution.system_lookups;
      missed.push_back(&group.identity);
    }
  }
  // The misses are drawn together: one decoder run for the batch, not one per icon.
  std::vector<std::optional<std::string>> rendered;
  if (sources.render_pngs && !missed.empty()) rendered = sources.render_pngs(missed);
  std::size_t next_missed = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& group = groups[i];
    auto& lookup = lookups[i];
    std::optional<std::string> png;
    if (lookup.png) {
      png = std::move(lookup.png);
    } else {
      const std::size_t at = next_missed++;
      auto drawn = sources.render_pngs  ? (at < rendered.size() ? std::move(rendered[at]) : std::nullopt)
                   : sources.render_png ? sources.render_png(group.identity)
                                        : std::nullopt;
      if (drawn && is_well_formed_png(*drawn)) {
        store_file_icon_cache(cache, lookup.key, *drawn);
        png = std::move(drawn);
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
