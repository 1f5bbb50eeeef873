#pragma once

// The display form of a path in results and log lines.

#include <string>
#include <string_view>

namespace quillmere::core::filesystem {

// The path as text: a verbatim prefix removed and ill-formed UTF-8 shown as U+FFFD.
[[nodiscard]] std::string display_path_text(std::string_view path);

// The display text cut to 8,192 characters and marked when longer.
[[nodiscard]] std::string bounded_display_path(std::string_view path);

}  // namespace quillmere::core::filesystem
