#pragma once

// The names no cleanup rule may own and the policy that keeps rule roots out
// of the user's own content inside the home folder. Name tests compare whole
// names, folding only A-Z.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/rules/declarative_schema.h"
#include "core/cleanup/rules/rule_paths.h"
#include "core/shared/error/core_error.h"
#include "core/shared/protected_paths/cleanup_root_names.h"

namespace quillmere::core::cleanup::rules {

// The name lists live with the other protected paths.
using shared::protected_paths::contains_sensitive_segment;
using shared::protected_paths::is_cache_location_segment;
using shared::protected_paths::is_developer_folder_name;
using shared::protected_paths::is_home_user_content_name;
using shared::protected_paths::is_protected_home_item_name;
using shared::protected_paths::is_protected_home_path;
using shared::protected_paths::is_protected_home_path_for_custom;
using shared::protected_paths::is_protected_library_name;
using shared::protected_paths::is_repository_metadata_name;
using shared::protected_paths::segments_name_cache_location;

[[nodiscard]] bool is_safe_whole_root_path(const ParsedRootTemplate& parsed);
[[nodiscard]] bool is_explicit_cache_location(const ParsedRootTemplate& parsed);

// Nothing when the root is not under home; else its segments below home.
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, shared::error::CoreError> home_relative_segments(
    PathDialect dialect, std::string_view root, std::string_view home);
[[nodiscard]] std::expected<void, shared::error::CoreError> validate_automatic_cleanup_root(PathDialect dialect,
                                                                                            std::string_view root,
                                                                                            std::string_view home);
[[nodiscard]] std::expected<void, shared::error::CoreError> validate_custom_cleanup_root(PathDialect dialect,
                                                                                         std::string_view root,
                                                                                         std::string_view home);

}  // namespace quillmere::core::cleanup::rules
