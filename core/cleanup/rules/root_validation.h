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

namespace quillmere::core::cleanup::rules {

[[nodiscard]] bool is_home_user_content_name(std::string_view name);
[[nodiscard]] bool contains_sensitive_segment(std::span<const std::string> segments);
[[nodiscard]] bool is_cache_location_segment(std::string_view segment);
[[nodiscard]] bool segments_name_cache_location(std::span<const std::string> segments);
[[nodiscard]] bool is_protected_home_item_name(std::string_view name);
[[nodiscard]] bool is_developer_folder_name(std::string_view name);
[[nodiscard]] bool is_repository_metadata_name(std::string_view name);
[[nodiscard]] bool is_protected_library_name(std::string_view name);

// Home-relative segments, for rules of the catalog and for the user's own rules.
[[nodiscard]] bool is_protected_home_path(std::span<const std::string> segments);
[[nodiscard]] bool is_protected_home_path_for_custom(std::span<const std::string> segments);

[[nodiscard]] bool is_safe_whole_root_path(const ParsedRootTemplate& parsed);
[[nodiscard]] bool is_explicit_cache_location(const ParsedRootTemplate& parsed);

// Nothing when the root is not under home; else its segments below home.
[[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> home_relative_segments(
    PathDialect dialect, std::string_view root, std::string_view home);
[[nodiscard]] std::expected<void, std::string> validate_automatic_cleanup_root(PathDialect dialect,
                                                                               std::string_view root,
                                                                               std::string_view home);
[[nodiscard]] std::expected<void, std::string> validate_custom_cleanup_root(PathDialect dialect, std::string_view root,
                                                                            std::string_view home);

}  // namespace quillmere::core::cleanup::rules
