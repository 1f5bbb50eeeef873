#pragma once

// Applies a planned batch of startup changes: the requests that need
// administrator rights go together to the elevated startup helper, the others
// are applied here by up to three workers, each by the provider of its source.
// One result per request comes back, in request order.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

using StartupChangeResults = std::vector<StartupChangeResult>;
using StartupHelperBatch = std::function<std::expected<StartupChangeResults, error::PlatformError>(
    std::span<const PlatformStartupChangeRequest>)>;

inline constexpr std::size_t kStartupChangeConcurrency = 3;

// Whether the request goes to the elevated helper: the item needs elevation,
// or it is removed from a scope beyond the current user.
[[nodiscard]] bool startup_change_needs_elevation(const PlatformStartupChangeRequest& request);

// The provider of the request's source applies it; a source without a change
// operation is refused.
[[nodiscard]] StartupChangeResult apply_startup_change_to_source(const api::WindowsApi& windows,
                                                                 const PlatformStartupChangeRequest& request);

// Fails as a whole only when the helper batch failed as a whole; then no
// direct request is attempted.
[[nodiscard]] std::expected<StartupChangeResults, error::PlatformError> apply_windows_startup_changes(
    const api::WindowsApi& windows, std::span<const PlatformStartupChangeRequest> requests,
    const StartupHelperBatch& helper);

// The helper of a build without the elevated exchange: every batch is refused.
[[nodiscard]] StartupHelperBatch unavailable_startup_helper();

}  // namespace quillmere::platform::windows::startup
