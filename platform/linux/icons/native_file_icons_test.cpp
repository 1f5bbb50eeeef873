#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_icon/file_icon_batch.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/file_icons.h"
#include "platform/linux/icons/icon_theme.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

namespace fs = std::filesystem;
using file_icon::FileIconItemKind;
using file_icon::FileIconMode;

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
};

PngHeader png_header(std::string_view png) {
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{static_cast<std::uint8_t>(png[at])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(png[at + 1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(png[at + 2])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(png[at + 3])};
  };
  return {be32(16), be32(20), static_cast<std::uint8_t>(png[24]), static_cast<std::uint8_t>(png[25])};
}

// The desktop's own icons for the kinds of item a scan lists; an item that is not there has none.
TEST(NativeFileIcons, ThemeIconsAre64SquareRgbaPngsAndMissingItemsHaveNone) {
  test_support::TempFolder temp;
  const auto text = temp.write("notes.txt", "plain words\n");
  const auto image = temp.write("picture.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const auto program = temp.write("tool", "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directory(temp.path() / "folder");

  const std::vector<file_icon::FileIconRequest> requests{
      {(temp.path() / "folder").native(), FileIconItemKind::directory, FileIconMode::path},
      {text.native(), FileIconItemKind::file, FileIconMode::path},
      {image.native(), FileIconItemKind::file, FileIconMode::automatic},
      {program.native(), FileIconItemKind::file, FileIconMode::path},
      {(temp.path() / "missing.bin").native(), FileIconItemKind::file, FileIconMode::path},
      {(temp.path() / "missing.txt").native(), FileIconItemKind::file, FileIconMode::generic},
  };
  // The icons are drawn by the decoder the program installs beside itself.
  auto decoder = command::identify_controlled_executable(QUILLMERE_ICON_DECODER);
  ASSERT_TRUE(decoder.has_value());
  const auto result = file_icon::resolve_file_icons(
      requests, std::nullopt, file_icon::host_file_icon_sources(
                    file_icon::IconDecoder{.executable = *decoder, .clock = host::testing::ClockForTests{}.clock()}),
      host::testing::ClockForTests{}.clock());
  EXPECT_EQ(result.identities, 6u);
  ASSERT_EQ(result.assignments.size(), 5u);
  for (const auto& assignment : result.assignments) EXPECT_NE(assignment.path, requests[4].path);
  ASSERT_EQ(result.assets.size(), 5u);
  for (const auto& asset : result.assets) {
    ASSERT_TRUE(file_icon::is_well_formed_png(asset.png)) << asset.icon_key;
    const auto header = png_header(asset.png);
    EXPECT_EQ(header.width, 64u) << asset.icon_key;
    EXPECT_EQ(header.height, 64u) << asset.icon_key;
    EXPECT_EQ(header.bit_depth, 8) << asset.icon_key;
    EXPECT_EQ(header.colour_type, 6) << asset.icon_key;  // RGBA
  }
  // The folder, the text file and the program each look different.
  EXPECT_NE(result.assets[0].png, result.assets[1].png);
  EXPECT_NE(result.assets[1].png, result.assets[3].png);
}

TEST(NativeFileIcons, ThemeLookupPrefersTheClosestSizeAndFollowsInheritance) {
  test_support::TempFolder temp;
  temp.write("icons/Child/index.theme",
             "[Icon Theme]\nName=Child\nInherits=Parent\nDirectories=16x16/mimetypes\n\n"
             "[16x16/mimetypes]\nSize=16\nType=Fixed\n");
  temp.write("icons/Parent/index.theme",
             "[Icon Theme]\nName=Parent\nDirectories=16/m,64/m\n\n"
             "[16/m]\nSize=16\nType=Fixed\n[64/m]\nSize=64\nType=Fixed\n");
  temp.write("icons/Child/16x16/mimetypes/only-child.png", "c");
  temp.write("icons/Parent/16/m/both.png", "p16");
  temp.write("icons/Parent/64/m/both.png", "p64");
  temp.write("icons/Parent/64/m/both-symbolic.png", "s");
  const linux::icons::IconThemeSearch search{{"Child"}, {temp.path() / "icons"}};
  EXPECT_EQ(linux::icons::find_theme_icon({"both"}, 64, search), temp.path() / "icons/Parent/64/m/both.png");
  EXPECT_EQ(linux::icons::find_theme_icon({"nothing", "only-child"}, 64, search),
            temp.path() / "icons/Child/16x16/mimetypes/only-child.png");
  EXPECT_FALSE(linux::icons::find_theme_icon({"both-symbolic", "nothing"}, 64, search));
}

}  // namespace
}  // namespace quillmere::platform::host
