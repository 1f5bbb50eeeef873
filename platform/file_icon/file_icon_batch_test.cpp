#include "platform/file_icon/file_icon_batch.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/file_icon/file_icon_test_clock.h"
#include "platform/file_icon/file_icon_test_png.h"
#include "platform/file_icon/png_data_url.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::file_icon {
namespace {

using Kind = FileIconItemKind;
using Mode = FileIconMode;

// Renders a distinct PNG per key and counts the renders; keys in `failing` get no icon.
struct FakeDesktop {
  std::map<std::string, int> renders;
  std::set<std::string> failing;
  FileIconSources sources() {
    FileIconSources s;
    s.association_signature = [](const FileIconIdentity&) { return std::string("handler"); };
    s.render_png = [this](const FileIconIdentity& identity) -> std::optional<std::string> {
      ++renders[identity.key];
      if (failing.contains(identity.key)) return std::nullopt;
      return test_png::png(12 + identity.key.size());
    };
    s.probes.is_regular_file = [](const std::string&) { return false; };
    return s;
  }
};

TEST(FileIconBatch, GroupsByIdentityAndDropsDuplicatesAndUnusableRequests) {
  FakeDesktop desktop;
  const std::vector<FileIconRequest> requests{
      {"/d/a.txt", Kind::file, Mode::automatic}, {"/d/b.txt", Kind::file, Mode::automatic},
      {"/d/c.TXT", Kind::file, Mode::automatic}, {"/d/a.txt", Kind::file, Mode::automatic},
      {"/d/a.txt", Kind::file, Mode::path},      {"relative.txt", Kind::file, Mode::automatic},
  };
  const auto result = resolve_file_icons(requests, std::nullopt, desktop.sources(), host::testing::ClockForTests{}.clock());
  EXPECT_EQ(result.identities, 2u);
  EXPECT_EQ(result.system_lookups, 2u);
  EXPECT_EQ(result.cache_hits, 0u);
  ASSERT_EQ(result.assets.size(), 2u);
  ASSERT_EQ(result.assignments.size(), 4u);
  EXPECT_EQ(result.assets[0].icon_key, "ext:txt");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(result.assignments[i].icon_key, "ext:txt");
  EXPECT_EQ(result.assignments[2].path, "/d/c.TXT");
  EXPECT_EQ(result.assignments[3].mode, Mode::path);
  EXPECT_TRUE(result.assignments[3].icon_key.starts_with("path:"));
}

TEST(FileIconBatch, OnlyTheFirst128RequestsAreAnswered) {
  FakeDesktop desktop;
  std::vector<FileIconRequest> requests;
  for (int i = 0; i < 200; ++i)
    requests.push_back({"/d/f" + std::to_string(i) + ".e" + std::to_string(i), Kind::file, Mode::automatic});
  const auto result = resolve_file_icons(requests, std::nullopt, desktop.sources(), host::testing::ClockForTests{}.clock());
  EXPECT_EQ(result.identities, 128u);
  ASSERT_EQ(result.assignments.size(), 128u);
  EXPECT_EQ(result.assignments.back().path, "/d/f127.e127");
}

TEST(FileIconBatch, AnIconThatCannotBeMadeLeavesItsItemsOutButStillCounts) {
  FakeDesktop desktop;
  desktop.failing.insert("ext:bad");
  const auto result = resolve_file_icons({{"/d/x.bad", Kind::file, Mode::automatic},
                                          {"/d/y.bad", Kind::file, Mode::automatic},
                                          {"/d", Kind::directory, Mode::generic}},
                                         std::nullopt, desktop.sources(), host::testing::ClockForTests{}.clock());
  EXPECT_EQ(result.identities, 2u);
  EXPECT_EQ(result.system_lookups, 2u);
  ASSERT_EQ(result.assignments.size(), 1u);
  EXPECT_EQ(result.assignments[0].icon_key, "kind:folder");
  ASSERT_EQ(result.assets.size(), 1u);
}

TEST(FileIconBatch, ASecondBatchIsServedFromTheCache) {
  test_support::TempFolder temp;
  const auto time = testing::clock_past_file_times(temp.path());
  FakeDesktop desktop;
  const std::vector<FileIconRequest> requests{{"/d/a.txt", Kind::file, Mode::automatic},
                                              {"/d", Kind::directory, Mode::automatic}};
  const auto first = resolve_file_icons(requests, temp.path() / "icons", desktop.sources(), time.clock());
  const auto second = resolve_file_icons(requests, temp.path() / "icons", desktop.sources(), time.clock());
  EXPECT_EQ(first.system_lookups, 2u);
  EXPECT_EQ(second.cache_hits, second.identities);
  EXPECT_EQ(second.system_lookups, 0u);
  ASSERT_EQ(second.assets.size(), 2u);
  EXPECT_EQ(second.assets[0].png, first.assets[0].png);
  EXPECT_EQ(desktop.renders["ext:txt"], 1);
}

TEST(FileIconBatch, AnEmptyBatchAnswersNothing) {
  FakeDesktop desktop;
  const auto result = resolve_file_icons({}, std::nullopt, desktop.sources(), host::testing::ClockForTests{}.clock());
  EXPECT_TRUE(result.assignments.empty());
  EXPECT_TRUE(result.assets.empty());
  EXPECT_EQ(result.identities + result.cache_hits + result.system_lookups, 0u);
}

namespace fs = std::filesystem;

// A real PNG (grey, one bit per pixel, every pixel black): small on disk whatever its size, since
// its rows compress to almost nothing, and as large as its dimensions once decoded.
std::string black_png(std::uint32_t width, std::uint32_t height) {
  const auto chunk = [](std::string_view type, const std::string& data) {
    std::string out;
    test_png::put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string typed = std::string(type) + data;
    out += typed;
    test_png::put_be32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                               static_cast<uInt>(typed.size()))));
    return out;
  };
  std::string header;
  test_png::put_be32(header, width);
  test_png::put_be32(header, height);
  header += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, grey, deflate, no filter, no interlace
  const std::size_t raw_size = static_cast<std::size_t>(height) * (1 + (width + 7) / 8);
  const std::string raw(raw_size, '\0');
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  EXPECT_EQ(::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9),
            Z_OK);
  packed.resize(packed_size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

fs::path write_binary(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

IconDecoder decoder_program(const fs::path& program) {
  auto executable = command::identify_controlled_executable(program);
  EXPECT_TRUE(executable.has_value()) << program;
  return {.executable = std::move(*executable), .clock = host::testing::ClockForTests{}.clock()};
}

// Theme files are anyone's to write; the program draws them in the decoder's process, and the
// decoder looks at an image's size before it decodes a pixel.
TEST(ThemeIconDrawing, IconsAreDrawnAt64AndImagesLargerThanAnyIconAreRefused) {
  test_support::TempFolder temp;
  const auto icon = write_binary(temp.path() / "icons" / "text-x-generic.png", black_png(48, 24));
  // 20000 x 20000: about 60 KB on disk, 1.2 GB once decoded.
  const auto bomb = write_binary(temp.path() / "icons" / "bomb.png", black_png(20000, 20000));
  const auto huge = write_binary(temp.path() / "icons" / "huge.svg", std::string((8 << 20) + 1, ' '));
  ASSERT_LT(fs::file_size(bomb), 1u << 20);
  const std::vector<std::optional<fs::path>> files{icon, bomb, std::nullopt, huge, icon};
  RefusedThemeFiles refused;
  const auto drawn = draw_theme_icon_files(files, decoder_program(QUILLMERE_ICON_DECODER), refused);
  ASSERT_EQ(drawn.size(), files.size());
  ASSERT_TRUE(drawn[0].has_value());
  EXPECT_TRUE(is_well_formed_png(*drawn[0]));
  EXPECT_EQ(drawn[0]->substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));  // 64 x 64
  EXPECT_EQ(drawn[4], drawn[0]);
  EXPECT_FALSE(drawn[1].has_value());
  EXPECT_FALSE(drawn[2].has_value());
  EXPECT_FALSE(drawn[3].has_value());
}

// A decoder that counts its runs in `count`: it draws `good` and answers nothing for the rest;
// a run given both files fails as a whole, as one that a bad file crashed or stalled.
struct CountingDecoder {
  CountingDecoder(const test_support::TempFolder& temp, const fs::path& good) : count(temp.path() / "runs") {
    const std::string answer =
        R"([{"source":")" + good.native() + R"(","data":")" + encode_standard_base64(test_png::png(20)) + R"("}])";
    program = write_binary(temp.path() / "decoder.sh",
                           "#!/bin/sh\ninput=$(cat)\necho run >> '" + count.native() +
                               "'\ncase \"$input\" in *bad*) case \"$input\" in *good*) exit 1;; esac; echo '[]'; "
                               "exit 0;; esac\nprintf '%s' '" +
                               answer + "'\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  [[nodiscard]] std::size_t runs() const {
    std::ifstream in(count);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  fs::path count;
  fs::path program;
};

TEST(ThemeIconDrawing, AFileTheDecoderRefusedIsNotTriedAgainUntilItChanges) {
  test_support::TempFolder temp;
  const auto good = write_binary(temp.path() / "good.png", "g");
  const auto bad = write_binary(temp.path() / "bad.svg", "<svg/>");
  CountingDecoder decoder(temp, good);
  const auto program = decoder_program(decoder.program);
  RefusedThemeFiles refused;

  // Together the run fails; each file alone, only the bad one has no icon.
  auto drawn = draw_theme_icon_files({good, bad}, program, refused);
  ASSERT_TRUE(drawn[0].has_value());
  EXPECT_TRUE(is_well_formed_png(*drawn[0]));
  EXPECT_FALSE(drawn[1].has_value());
  EXPECT_EQ(decoder.runs(), 3u);

  // The refusal is remembered: the bad file costs nothing on the next requests.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(draw_theme_icon_files({bad}, program, refused)[0].has_value());
  EXPECT_TRUE(draw_theme_icon_files({good, bad}, program, refused)[0].has_value());
  EXPECT_EQ(decoder.runs(), 4u);

  // A changed file is another file: tried again.
  fs::last_write_time(bad, fs::last_write_time(bad) + std::chrono::seconds(5));
  EXPECT_FALSE(draw_theme_icon_files({bad}, program, refused)[0].has_value());
  EXPECT_EQ(decoder.runs(), 5u);
}

}  // namespace
}  // namespace quillmere::platform::file_icon
