#include "core/cleanup/volume_scope.h"

#include <algorithm>
#include <array>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/shared/paths/host_path.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

using shared::error::CoreErrorCode;
using shared::error::make_core_error;

std::expected<std::vector<std::string>, shared::error::CoreError> resolve_selected_volume_scope(
    std::span<const std::string> requested, std::string_view label, const LocalVolumeLister& list_volumes) {
  const auto requested_count = static_cast<std::uint64_t>(requested.size());
  if (requested.empty() || requested.size() > kMaximumSelectedVolumes) {
    log::warn(kVolumeScopeLogTarget, "cleanup_selected_volume_scope_rejected",
              {{"operation", label},
               {"reason", "invalidCount"},
               {"requested_count", requested_count},
               {"maximum_count", static_cast<std::uint64_t>(kMaximumSelectedVolumes)}});
    return std::unexpected(
        make_core_error(CoreErrorCode::InvalidInput, "the cleanup scan must select a supported number of volumes"));
  }
  auto volumes = list_volumes ? list_volumes() : platform::host::list_local_volumes();
  if (!volumes) {
    log::warn(kVolumeScopeLogTarget, "cleanup_selected_volume_inventory_failed",
              {{"operation", label}, {"requested_count", requested_count}, {"error", volumes.error().diagnostic}});
    return std::unexpected(shared::error::core_error_from_platform_error(volumes.error()));
  }
  std::vector<std::string> selected;
  std::array<std::uint64_t, 5> class_counts{};
  std::uint64_t matched = 0;
  for (const auto& text : requested) {
    const std::string trimmed(base::text::trim_unicode_white_space(text));
    if (trimmed.empty()) {
      log::warn(kVolumeScopeLogTarget, "cleanup_selected_volume_scope_rejected",
                {{"operation", label},
                 {"reason", "emptyMountPoint"},
                 {"requested_count", requested_count},
                 {"matched_count", matched}});
      return std::unexpected(
          make_core_error(CoreErrorCode::InvalidInput, "the cleanup scan contains an empty volume mount point"));
    }
    const platform::host::VolumeDetails* found = nullptr;
    for (const auto& volume : *volumes) {
      if (shared::paths::platform_paths_equal(volume.mount_point, std::filesystem::path(trimmed))) {
        found = &volume;
        break;
      }
    }
    if (found == nullptr) {
      log::warn(kVolumeScopeLogTarget, "cleanup_selected_volume_scope_rejected",
                {{"operation", label},
                 {"reason", "unavailable"},
                 {"requested_count", requested_count},
                 {"matched_count", matched}});
      return std::unexpected(
          make_core_error(CoreErrorCode::InvalidInput, "a selected cleanup volume is no longer available"));
    }
    ++matched;
    const bool already = std::ranges::any_of(selected, [&](const std::string& mount) {
      return shared::paths::platform_paths_equal(std::filesystem::path(mount), found->mount_point);
    });
    if (!already) {
      selected.push_back(found->mount_point.native());
      ++class_counts[static_cast<std::size_t>(found->device_class)];
    }
  }
  log::info(kVolumeScopeLogTarget, "cleanup_selected_volume_scope_resolved",
            {{"operation", label},
             {"requested_count", requested_count},
             {"selected_count", static_cast<std::uint64_t>(selected.size())},
             {"solid_state_count", class_counts[0]},
             {"rotational_count", class_counts[1]},
             {"removable_count", class_counts[2]},
             {"network_count", class_counts[3]},
             {"unknown_count", class_counts[4]}});
  return selected;
}

}  // namespace quillmere::core::cleanup
