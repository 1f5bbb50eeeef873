#include "platform/windows/api/windows_system.h"

#include <array>
#include <utility>

#include "base/json/record.h"

template <>
struct quillmere::base::json::Enum<quillmere::platform::windows::api::KnownFolder> {
  static constexpr std::string_view name = "KnownFolder";
  static constexpr std::array<std::string_view, 17> names = {
      "Profile",   "LocalAppData",    "RoamingAppData", "ProgramData",    "ProgramFiles", "ProgramFilesX86",
      "StartMenu", "CommonStartMenu", "Programs",       "CommonPrograms", "Startup",      "CommonStartup",
      "Recent",    "Desktop",         "Windows",        "System",         "SystemX86",
  };
};

namespace quillmere::platform::windows::api {

std::string_view known_folder_name(KnownFolder folder) noexcept { return base::json::enum_name(folder); }

std::optional<KnownFolder> parse_known_folder_name(std::string_view name) noexcept {
  return base::json::enum_from_name<KnownFolder>(name);
}

path::ShortNameExpander short_name_expander(const WindowsPathMapper& mapper) {
  return [&mapper](std::string_view folder, std::string_view component) {
    return mapper.long_component_name(folder, component);
  };
}

}  // namespace quillmere::platform::windows::api
