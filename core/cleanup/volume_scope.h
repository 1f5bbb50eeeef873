#pragma once

// The volumes a scan or cleanup was confined to, checked against the local
// volumes the host lists now. Any doubt refuses the whole request.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"
#include "platform/host/volumes.h"

namespace quillmere::core::cleanup {

inline constexpr std::size_t kMaximumSelectedVolumes = 32;
inline constexpr std::string_view kVolumeScopeLogTarget = "quillmere_core::cleanup::volume_scope";

using LocalVolumeLister =
    std::function<std::expected<std::vector<platform::host::VolumeDetails>, platform::error::PlatformError>()>;

// `label` is "scan" or "cleanup", for the log only. The answer holds each
// selected volume once, as the host lists its mount point.
[[nodiscard]] std::expected<std::vector<std::string>, shared::error::CoreError> resolve_selected_volume_scope(
    std::span<const std::string> requested, std::string_view label, const LocalVolumeLister& list_volumes = {});

}  // namespace quillmere::core::cleanup
