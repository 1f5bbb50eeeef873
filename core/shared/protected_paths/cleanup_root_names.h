#pragma once

// Names that no cleanup rule may own inside a home folder: the user's own
// folders, synchronised and credential folders, repository metadata and the
// protected parts of a home Library folder. Names compare whole, folding
// only A-Z. Segments are the components of a path below the home folder.

#include <span>
#include <string>
#include <string_view>

namespace quillmere::core::shared::protected_paths {

[[nodiscard]] bool is_home_user_content_name(std::string_view name);
[[nodiscard]] bool contains_sensitive_segment(std::span<const std::string> segments);
// A segment that marks a cache, temporary or log area.
[[nodiscard]] bool is_cache_location_segment(std::string_view segment);
[[nodiscard]] bool segments_name_cache_location(std::span<const std::string> segments);
[[nodiscard]] bool is_protected_home_item_name(std::string_view name);
// The protected home items a user may still name in a rule of their own.
[[nodiscard]] bool is_developer_folder_name(std::string_view name);
[[nodiscard]] bool is_repository_metadata_name(std::string_view name);
[[nodiscard]] bool is_protected_library_name(std::string_view name);

// For rules of the catalog, and for the user's own rules.
[[nodiscard]] bool is_protected_home_path(std::span<const std::string> segments);
[[nodiscard]] bool is_protected_home_path_for_custom(std::span<const std::string> segments);

[[nodiscard]] bool ascii_names_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace quillmere::core::shared::protected_paths
