#pragma once

// A start at log-on carries "--background": it keeps the main window hidden while the resident
// monitor runs, and never brings a window up in an instance that is already running.

#include <span>
#include <string>
#include <string_view>

namespace quillmere::app::resident {

inline constexpr std::string_view kBackgroundArgument = "--background";

// True when an argument after the program path (the first one) is exactly "--background".
bool arguments_contain_background_flag(std::span<const std::string> arguments);

}  // namespace quillmere::app::resident
