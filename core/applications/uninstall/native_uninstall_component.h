#pragma once

// The application's own uninstaller as the one selectable component of a
// catalog entry, with an id that stays the same while the application and its
// uninstall target do. Built from the target alone: no system query.

#include <string>
#include <string_view>
#include <vector>

#include "core/applications/uninstall/uninstall_records.h"

namespace quillmere::core::applications::uninstall {

struct NativeUninstallComponents {
  std::vector<ApplicationUninstallComponent> components;
  bool complete = false;
};

[[nodiscard]] std::string native_uninstall_component_id(std::string_view application_id,
                                                        std::string_view identity_text);
[[nodiscard]] NativeUninstallComponents build_native_uninstall_component(
    const ApplicationUninstallCandidate& candidate);

}  // namespace quillmere::core::applications::uninstall
