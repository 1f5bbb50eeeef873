#include "platform/windows/api/windows_system.h"

#include <array>
#include <utility>

namespace quillmere::platform::windows::api {
namespace {

constexpr std::array<std::pair<KnownFolder, std::string_view>, 17> kNames = {{
    {KnownFolder::Profile, "Profile"},
    {KnownFolder::LocalAppData, "LocalAppData"},
    {KnownFolder::RoamingAppData, "RoamingAppData"},
    {KnownFolder::ProgramData, "ProgramData"},
    {KnownFolder::ProgramFiles, "ProgramFiles"},
    {KnownFolder::ProgramFilesX86, "ProgramFilesX86"},
    {KnownFolder::StartMenu, "StartMenu"},
    {KnownFolder::CommonStartMenu, "CommonStartMenu"},
    {KnownFolder::Programs, "Programs"},
    {KnownFolder::CommonPrograms, "CommonPrograms"},
    {KnownFolder::Startup, "Startup"},
    {KnownFolder::CommonStartup, "CommonStartup"},
    {KnownFolder::Recent, "Recent"},
    {KnownFolder::Desktop, "Desktop"},
    {KnownFolder::Windows, "Windows"},
    {KnownFolder::System, "System"},
    {KnownFolder::SystemX86, "SystemX86"},
}};

}  // namespace

std::string_view known_folder_name(KnownFolder folder) noexcept {
  for (const auto& [id, name] : kNames) {
    if (id == folder) return name;
  }
  return {};
}

std::optional<KnownFolder> parse_known_folder_name(std::string_view name) noexcept {
  for (const auto& [id, text] : kNames) {
    if (text == name) return id;
  }
  return std::nullopt;
}

path::ShortNameExpander short_name_expander(const WindowsPathMapper& mapper) {
  return [&mapper](std::string_view folder, std::string_view component) {
    return mapper.long_component_name(folder, component);
  };
}

}  // namespace quillmere::platform::windows::api
