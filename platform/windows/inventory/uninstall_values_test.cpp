#include "platform/windows/inventory/uninstall_values.h"

#include <gtest/gtest.h>

namespace quillmere::platform::windows::inventory {
namespace {

TEST(UninstallValuesTest, InstallDates) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"20240131", 1'706'659'200'000}, {"19700101", 0},
      {"20000229", 951'782'400'000},   {" 20240131\t", 1'706'659'200'000},
      {"21000229", std::nullopt},      {"20230230", std::nullopt},
      {"20231301", std::nullopt},      {"20230100", std::nullopt},
      {"19691231", std::nullopt},      {"2023-1-5", std::nullopt},
      {"202401310", std::nullopt},     {"2024013a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_install_date_text(c.text), c.ms) << c.text;
}

TEST(UninstallValuesTest, DisplayIconLocations) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> path;
  };
  const Case cases[] = {
      {"C:\\App\\app.exe,0", "C:\\App\\app.exe"},
      {"\"C:\\App\\app.exe\",-101", "C:\\App\\app.exe"},
      {"C:\\App\\app.exe,+3", "C:\\App\\app.exe"},
      {"C:\\App\\app.exe,-2147483648", "C:\\App\\app.exe"},
      {"C:\\a,b\\app.exe", "C:\\a,b\\app.exe"},
      {"C:\\App\\app.exe,", "C:\\App\\app.exe,"},
      {"C:\\App\\app.exe,2147483648", "C:\\App\\app.exe,2147483648"},
      {"C:\\App\\app.exe,+-1", "C:\\App\\app.exe,+-1"},
      {"\"", std::nullopt},
      {"\"C:\\App\\app.exe", std::nullopt},
      {"\" \"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = parse_display_icon_location(c.text);
    EXPECT_EQ(path.has_value(), c.path.has_value()) << c.text;
    if (path && c.path) {
      EXPECT_EQ(*path, *c.path) << c.text;
    }
  }
}

TEST(UninstallValuesTest, InstallLocations) {
  EXPECT_EQ(parse_install_location_text("\"C:\\Program Files\\Tool\""), "C:\\Program Files\\Tool");
  EXPECT_EQ(parse_install_location_text("  C:\\Tool  "), "C:\\Tool");
  EXPECT_EQ(parse_install_location_text("\"C:\\Program Files\\Tool"), std::nullopt);
  EXPECT_EQ(parse_install_location_text("\"   \""), std::nullopt);
  EXPECT_EQ(parse_install_location_text("\""), std::nullopt);
  EXPECT_EQ(parse_install_location_text(""), std::nullopt);
}

TEST(UninstallValuesTest, ReleaseTypesAndKeyNames) {
  EXPECT_TRUE(is_system_update_release_type("Update"));
  EXPECT_TRUE(is_system_update_release_type("Security Update"));
  EXPECT_FALSE(is_system_update_release_type("update"));
  EXPECT_FALSE(is_system_update_release_type("Hotfix "));
  EXPECT_FALSE(is_system_update_release_type("Service Pack"));

  const std::string code = "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
  EXPECT_EQ(msi_product_code_from_key_name(code), code);
  EXPECT_EQ(msi_product_code_from_key_name("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"), code);
  EXPECT_EQ(msi_product_code_from_key_name("{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G}"), std::nullopt);
  EXPECT_EQ(msi_product_code_from_key_name("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), std::nullopt);
  EXPECT_EQ(msi_product_code_from_key_name("{0A1B2C3D4E5F-4A6B-8C7D-9E0F1A2B3C4D-}"), std::nullopt);

  EXPECT_EQ(steam_app_id_from_key_name("Steam App 42"), "42");
  EXPECT_EQ(steam_app_id_from_key_name("Steam App 4a"), std::nullopt);
  EXPECT_EQ(steam_app_id_from_key_name("Steam App "), std::nullopt);
  EXPECT_EQ(steam_app_id_from_key_name("steam app 42"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::platform::windows::inventory
