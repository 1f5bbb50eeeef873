#pragma once

// The labels of the program's windows, as pages, permission rows and window handlers name them.

#include <string_view>

namespace quillmere::app::product {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMemorySettingsWindow = "memory-settings";
inline constexpr std::string_view kTrayPanelWindow = "tray-panel";

}  // namespace quillmere::app::product
