#include "core/privacy/shell_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core::privacy {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Items as the folder-view history keeps them, each followed by the list's empty item.
constexpr std::string_view kComputer = "14001f50e04fd020ea3a6910a2d808002b30309d0000";
constexpr std::string_view kDrive = "19002f433a5c000000000000000000000000000000000000000000";
// A folder entry with the extension block of current systems (version 9) and of older ones (3).
constexpr std::string_view kReportsV9 =
    "62003100000000003d6c2b5a10005245504f52547e3100004a0009000400efbe3d6c2b5a3d6c2b5a2e00000034120000000000000000"
    "000000000000000000000000000000005200650070006f0072007400730020003200300032003600000018000000";
constexpr std::string_view kNotesV3 =
    "46003100000000003d6c2b5a10004e4f54455300320003000400efbe3d6c2b5a3d6c2b5a2e000000500072006f006a00650063007400"
    "20004e006f00740065007300000014000000";

TEST(ShellItems, NameTheFolderPartTheirFormHolds) {
  auto broken_signature = bytes_of(kReportsV9);
  broken_signature[28] = 0x05;  // the extension block's signature no longer matches
  auto unterminated = bytes_of(kNotesV3);
  unterminated[64] = 0x41;  // the long name's end marker overwritten, up to the item's end
  unterminated[65] = 0x00;
  unterminated[66] = 0x41;
  unterminated[67] = 0x00;
  auto separator = bytes_of(kReportsV9);
  separator[78] = '\\';  // a backslash inside the long name
  const struct {
    std::string name;
    std::vector<std::uint8_t> data;
    std::optional<std::string> part;
  } cases[] = {
      {"the computer", bytes_of(kComputer), ""},
      {"another root folder", bytes_of("14001f4447c33a9b3f72a74489c55595fe6b30ee0000"),
       "::{9B3AC347-723F-44A7-89C5-5595FE6B30EE}"},
      {"a drive", bytes_of(kDrive), "C:\\"},
      {"a lower-case drive", bytes_of("19002f643a5c000000000000000000000000000000000000000000"), "D:\\"},
      {"a folder, current form", bytes_of(kReportsV9), "Reports 2026"},
      {"a folder, older form", bytes_of(kNotesV3), "Project Notes"},
      {"a folder whose extension is unknown keeps its short name", broken_signature, "REPORT~1"},
      {"a long name without its end", unterminated, "NOTES"},
      {"a long name with a separator", separator, "REPORT~1"},
      {"a drive that is not one", bytes_of("19002f3f3a5c000000000000000000000000000000000000000000"), std::nullopt},
      {"a form not read", bytes_of("0800710000000000"), std::nullopt},
      {"an item larger than the data", bytes_of("ff001f50e04f"), std::nullopt},
      {"an item too small", bytes_of("0200"), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_item_path_part(c.data), c.part) << c.name;
}

// However the bytes end, nothing is read past them.
TEST(ShellItems, EveryTruncationOfAnItemNamesNothing) {
  for (const auto hex : {kComputer, kDrive, kReportsV9, kNotesV3}) {
    const auto whole = bytes_of(hex);
    const std::size_t size = whole[0] | (whole[1] << 8);
    for (std::size_t cut = 0; cut < size; ++cut) {
      const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(shell_item_path_part(part), std::nullopt) << hex << " cut at " << cut;
    }
  }
}

TEST(ShellItems, PartsJoinWithOneBackslash) {
  EXPECT_EQ(join_shell_path("", "C:\\"), "C:\\");
  EXPECT_EQ(join_shell_path("C:\\", "Users"), "C:\\Users");
  EXPECT_EQ(join_shell_path("C:\\Users", "standin"), "C:\\Users\\standin");
}

}  // namespace
}  // namespace quillmere::core::privacy
