#pragma once

// Which catalog entries are parts of Windows or runtimes other applications
// need (built-in packaged apps, codec and framework packages, compiler and .NET
// runtimes), decided from the inventory record alone so the page can set them
// apart. The rule set is versioned; its version goes into every log line.

#include <span>
#include <string_view>

#include "core/applications/uninstall/uninstall_records.h"

namespace quillmere::core::applications::uninstall {

inline constexpr int kSystemClassificationRuleVersion = 3;

[[nodiscard]] ApplicationSystemKind classify_system_application(
    const platform::inventory::InstalledApplicationRecord& application);

// Exposed for tests: the name tests of the classification.
[[nodiscard]] bool is_shared_framework_package_name(std::string_view lowered_name_without_publisher);
[[nodiscard]] bool is_shared_runtime_display_name(std::string_view display_name);

void log_system_classification(std::string_view operation_id, std::span<const ApplicationUninstallCandidate> candidates,
                               bool per_application_lines);

}  // namespace quillmere::core::applications::uninstall
