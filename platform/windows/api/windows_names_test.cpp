#include <string_view>

#include <gtest/gtest.h>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_system.h"

namespace quillmere::platform::windows::api {
namespace {

// World descriptions name registry value types and known folders by these texts.
TEST(WindowsNames, RegistryValueTypesKeepTheRegistrysNames) {
  const std::pair<RegistryValueType, std::string_view> cases[] = {
      {RegistryValueType::None, "REG_NONE"},
      {RegistryValueType::ExpandString, "REG_EXPAND_SZ"},
      {RegistryValueType::DwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
      {RegistryValueType::MultiString, "REG_MULTI_SZ"},
      {RegistryValueType::Qword, "REG_QWORD"},
  };
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(registry_value_type_name(type), name);
    EXPECT_EQ(parse_registry_value_type_name(name), type);
  }
  EXPECT_EQ(registry_value_type_name(static_cast<RegistryValueType>(12)), "REG_UNKNOWN(12)");
  EXPECT_FALSE(parse_registry_value_type_name("REG_UNKNOWN(12)").has_value());
}

TEST(WindowsNames, KnownFoldersReadBackByName) {
  const std::pair<KnownFolder, std::string_view> cases[] = {
      {KnownFolder::Profile, "Profile"},
      {KnownFolder::ProgramFilesX86, "ProgramFilesX86"},
      {KnownFolder::CommonStartup, "CommonStartup"},
      {KnownFolder::SystemX86, "SystemX86"},
  };
  for (const auto& [folder, name] : cases) {
    EXPECT_EQ(known_folder_name(folder), name);
    EXPECT_EQ(parse_known_folder_name(name), folder);
  }
  EXPECT_FALSE(parse_known_folder_name("profile").has_value());
}

}  // namespace
}  // namespace quillmere::platform::windows::api
