#include "platform/file_icon/file_icon_identity.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/file_icon/file_icon_test_png.h"

namespace quillmere::platform::file_icon {
namespace {

using Kind = FileIconItemKind;
using Mode = FileIconMode;

struct IdentityCase {
  const char* name;
  FileIconRequest request;
  const char* expected;  // a key, "path" for a path identity, or "" for none
};

TEST(FileIconIdentity, KeysFollowKindModeAndExtension) {
  const std::set<std::string> regular_files{"/data/Photos/desktop.ini"};
  FileIconProbes probes;
  probes.is_regular_file = [&](const std::string& path) { return regular_files.contains(path); };
  probes.is_remote = [](std::string_view path) { return path.starts_with("/net/"); };

  const IdentityCase cases[] = {
      {"extension lower-cased", {"/home/u/report.PDF", Kind::file, Mode::automatic}, "ext:pdf"},
      {"no extension", {"/home/u/report", Kind::file, Mode::automatic}, "kind:file"},
      {"leading dot only", {"/home/u/.bashrc", Kind::file, Mode::automatic}, "kind:file"},
      {"trailing dot: empty extension", {"/home/u/name.", Kind::file, Mode::automatic}, "ext:"},
      {"only the ASCII letters are lowered", {"/home/u/a.ÄBC", Kind::file, Mode::automatic}, "ext:Äbc"},
      {"root", {"/", Kind::directory, Mode::automatic}, "path"},
      {"program: own icon", {"/opt/setup.EXE", Kind::file, Mode::automatic}, "path"},
      {"program in generic mode", {"/opt/setup.EXE", Kind::file, Mode::generic}, "ext:exe"},
      {"plain folder", {"/data/Music", Kind::directory, Mode::automatic}, "kind:folder"},
      {"folder with a settings file", {"/data/Photos", Kind::directory, Mode::automatic}, "path"},
      {"bundle folder", {"/data/Thing.app", Kind::directory, Mode::automatic}, "path"},
      {"generic folder named like a program", {"/data/x.exe", Kind::directory, Mode::generic}, "kind:folder"},
      {"relative path", {"docs/file.txt", Kind::file, Mode::automatic}, ""},
      {"empty path", {"", Kind::file, Mode::path}, ""},
      {"NUL inside", {std::string("/a\0b.txt", 8), Kind::file, Mode::generic}, ""},
      {"path mode", {"/home/u/x.txt", Kind::file, Mode::path}, "path"},
      {"path mode on a network mount", {"/net/share/x.txt", Kind::file, Mode::path}, ""},
      {"own icon on a network mount falls back", {"/net/share/x.exe", Kind::file, Mode::automatic}, "ext:exe"},
      {"generic on a network mount", {"/net/share/x.txt", Kind::file, Mode::generic}, "ext:txt"},
  };
  for (const auto& c : cases) {
    const auto identity = file_icon_identity(c.request, probes);
    const std::string expected = c.expected;
    if (expected.empty()) {
      EXPECT_FALSE(identity) << c.name;
      continue;
    }
    ASSERT_TRUE(identity) << c.name;
    if (expected == "path") {
      EXPECT_EQ(identity->source, FileIconSource::path) << c.name;
      EXPECT_TRUE(identity->key.starts_with("path:")) << c.name;
      EXPECT_EQ(identity->key.size(), 5u + 64u) << c.name;
      EXPECT_EQ(identity->path, c.request.path) << c.name;
    } else {
      EXPECT_EQ(identity->key, expected) << c.name;
      EXPECT_EQ(identity->source, FileIconSource::generic) << c.name;
    }
  }
}

TEST(FileIconIdentity, PathKeysHashTheBytesAsSentWithoutFolding) {
  const FileIconProbes probes;
  const auto upper = file_icon_identity({"/A/x.txt", Kind::file, Mode::path}, probes);
  const auto lower = file_icon_identity({"/a/x.txt", Kind::file, Mode::path}, probes);
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(upper->key, lower->key);
  // The key is the digest of the bytes themselves: a fixed vector keeps it stable across builds.
  const auto root = file_icon_identity({"/", Kind::directory, Mode::path}, probes);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->key, "path:329f85ac6e6310f8fc8148a48307002ad1ab5c493a815fd6116b2a52add807d9");
}

TEST(FileIconPng, WellFormedOnlyFromSignatureThroughAnEndingEndChunk) {
  const std::string good = test_png::png(40);
  EXPECT_TRUE(is_well_formed_png(good));
  EXPECT_TRUE(is_well_formed_png(test_png::png()));

  std::string bad_header_length("\x89PNG\r\n\x1a\n", 8);
  bad_header_length += test_png::chunk("IHDR", std::string(12, '\x01'), 12) + test_png::chunk("IEND", "", 0);
  std::string end_with_data = good.substr(0, good.size() - 12) + test_png::chunk("IEND", "x", 1);
  std::string chunk_past_end = good.substr(0, 33) + test_png::chunk("IDAT", "ab", 200) + test_png::chunk("IEND", "", 0);
  const std::pair<const char*, std::string> refused[] = {
      {"bytes after IEND", good + "x"},
      {"IHDR length not 13", bad_header_length},
      {"IEND with data", end_with_data},
      {"no IEND", good.substr(0, good.size() - 12)},
      {"chunk running past the end", chunk_past_end},
      {"signature only", good.substr(0, 8)},
      {"wrong signature", "\x89PNX" + good.substr(4)},
      {"one byte over 1 MiB", test_png::png(kMaxFileIconPngBytes - 44)},
  };
  for (const auto& [name, bytes] : refused) EXPECT_FALSE(is_well_formed_png(bytes)) << name;
  EXPECT_TRUE(is_well_formed_png(test_png::png(kMaxFileIconPngBytes - 45)));
}

TEST(FileIconPixels, AlphaAndColourComeBackFromTheTwoDrawings) {
  struct PixelCase {
    const char* name;
    std::array<std::uint8_t, 3> black;  // B, G, R
    std::array<std::uint8_t, 3> white;
    std::array<std::uint8_t, 4> rgba;
  };
  const PixelCase cases[] = {
      {"opaque", {10, 20, 30}, {10, 20, 30}, {30, 20, 10, 255}},
      {"transparent", {0, 0, 0}, {255, 255, 255}, {0, 0, 0, 0}},
      {"half", {64, 64, 64}, {191, 191, 191}, {128, 128, 128, 128}},
      {"white darker than black counts as opaque", {200, 100, 50}, {100, 100, 50}, {50, 100, 200, 255}},
      {"colour capped at 255", {250, 0, 0}, {251, 100, 0}, {0, 0, 255, 155}},
  };
  for (const auto& c : cases) {
    std::string black{static_cast<char>(c.black[0]), static_cast<char>(c.black[1]), static_cast<char>(c.black[2]), 0};
    std::string white{static_cast<char>(c.white[0]), static_cast<char>(c.white[1]), static_cast<char>(c.white[2]), 0};
    const auto rgba = recover_icon_pixels(black, white);
    ASSERT_EQ(rgba.size(), 4u) << c.name;
    EXPECT_EQ((std::array<std::uint8_t, 4>{rgba[0], rgba[1], rgba[2], rgba[3]}), c.rgba) << c.name;
  }
  // The shorter drawing bounds the count; a partial pixel is not one.
  EXPECT_EQ(recover_icon_pixels(std::string(4096 * 4, '\0'), std::string(4096 * 4 + 3, '\0')).size(), 4096u * 4);
}

}  // namespace
}  // namespace quillmere::platform::file_icon
