#pragma once

// Equality and containment of the paths that scans and their results carry:
// host paths compare byte-wise by whole components; Windows path texts (the
// stand-in world) compare by their own rules.

#include <string_view>

namespace quillmere::core::filesystem {

[[nodiscard]] bool paths_equal(std::string_view a, std::string_view b);
// The path equals the root or lies below it.
[[nodiscard]] bool path_is_within(std::string_view path, std::string_view root);

}  // namespace quillmere::core::filesystem
