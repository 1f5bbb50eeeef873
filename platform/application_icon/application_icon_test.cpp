#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/json/codec.h"
#include "platform/application_icon/application_icon_cache.h"
#include "platform/application_icon/application_icon_decoding.h"
#include "platform/application_icon/icon_source_resolution.h"
#include "platform/applications/application_id.h"
#include "platform/file_icon/png_data_url.h"
#include "platform/file_icon/file_icon_cache.h"
#include "platform/file_icon/file_icon_test_clock.h"
#include "platform/file_icon/file_icon_test_png.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::application_icon {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

// A real 2 x 2 RGBA image, so the decoder has something to draw.
const std::string kTinyPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06\x00\x00"
    "\x00\x72\xb6\x0d\x24\x00\x00\x00\x13\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x84\x19\x80\xb8\x01\x84\x01"
    "\x40\xd4\x06\xfb\xcd\x70\xdf\x71\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    76);

// A 1 x 1 icon file of the classic kind: a bitmap header, one blue pixel and its mask.
std::string tiny_ico() {
  std::string ico("\x00\x00\x01\x00\x01\x00", 6);
  ico += std::string("\x01\x01\x00\x00\x01\x00\x20\x00\x30\x00\x00\x00\x16\x00\x00\x00", 16);
  ico += std::string("\x28\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x00\x20\x00", 16) + std::string(24, '\0');
  ico += std::string("\xff\x00\x00\xff", 4) + std::string(4, '\0');
  return ico;
}

fs::path write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// --- source resolution ----------------------------------------------------

TEST(ApplicationIconSource, CandidateClassesRankAsTheTableSays) {
  TempFolder temp;
  const std::pair<const char*, int> classes[] = {
      {"Logo.targetsize-256.png", 0},
      {"Logo.targetsize_256_altform-lightunplated.png", 1},
      {"Logo.targetsize-256_altform-unplated.png", 2},
      {"Logo.scale-200.png", 3},
      {"Logo.scale-400.png", 3},
      {"app.ICO", 4},
      {"StoreLogo.png", 5},
      {"appicon.png", 5},
      {"tool.EXE", 6},
      {"readme.png", 7},
      {"Square44x44Logo.png", 8},
  };
  for (const auto& [name, expected] : classes) {
    EXPECT_EQ(rank_application_icon_candidate(temp.path() / name).icon_class, expected) << name;
  }
  // Within a class: larger first, then the shorter name, then the smaller name.
  const auto big = write_file(temp.path() / "b-logo.png", std::string(100, 'x'));
  const auto small = write_file(temp.path() / "a-logo.png", std::string(10, 'x'));
  const auto shorter = write_file(temp.path() / "z-lo.ico", std::string(10, 'x'));
  const auto longer = write_file(temp.path() / "a-long.ico", std::string(10, 'x'));
  EXPECT_LT(rank_application_icon_candidate(big), rank_application_icon_candidate(small));
  EXPECT_LT(rank_application_icon_candidate(shorter), rank_application_icon_candidate(longer));
  const auto c = write_file(temp.path() / "c-lo.ico", std::string(10, 'x'));
  EXPECT_LT(rank_application_icon_candidate(c), rank_application_icon_candidate(shorter));
}

TEST(ApplicationIconSource, LogoVariantsFilesAndFoldersResolveToTheBestFile) {
  TempFolder temp;
  const fs::path assets = temp.path() / "Pkg" / "Assets";
  const fs::path logo = assets / "Square44x44Logo.png";
  write_file(assets / "Square44x44Logo.scale-200.png", "s");
  write_file(assets / "Square44x44Logo.targetsize-256.png", "t");
  write_file(assets / "Square44x44Logo.targetsize-256_altform-unplated.png", "u");
  write_file(assets / "Square44x44Logo.targetsize-256_altform-lightunplated.png", "l");
  write_file(assets / "Square44x44Logo.scale-100.jpg", "other extension");
  EXPECT_EQ(resolve_application_icon_file(logo)->icon_file, assets / "Square44x44Logo.targetsize-256.png");
  fs::remove(assets / "Square44x44Logo.targetsize-256.png");
  fs::remove(assets / "Square44x44Logo.scale-200.png");
  EXPECT_EQ(resolve_application_icon_file(logo)->icon_file,
            assets / "Square44x44Logo.targetsize-256_altform-lightunplated.png");

  // Upper-case variants count; without variants the file itself is used.
  const fs::path other = temp.path() / "Other";
  write_file(other / "SQUARE44X44LOGO.SCALE-200.PNG", "v");
  EXPECT_EQ(resolve_application_icon_file(other / "Square44x44Logo.png")->icon_file,
            other / "SQUARE44X44LOGO.SCALE-200.PNG");
  const fs::path plain = write_file(temp.path() / "Plain" / "Square44x44Logo.png", "p");
  EXPECT_EQ(resolve_application_icon_file(plain)->icon_file, plain);
  EXPECT_FALSE(resolve_application_icon_file(temp.path() / "Nothing" / "Logo.png"));

  // Folders: classes decide, and only two levels down are searched.
  write_file(temp.path() / "App1" / "tool.exe", "x");
  write_file(temp.path() / "App1" / "logo.png", "x");
  EXPECT_EQ(resolve_application_icon_file(temp.path() / "App1")->icon_file, temp.path() / "App1" / "logo.png");
  write_file(temp.path() / "App2" / "square44x44logo.png", "x");
  write_file(temp.path() / "App2" / "readme.png", "x");
  EXPECT_EQ(resolve_application_icon_file(temp.path() / "App2")->icon_file, temp.path() / "App2" / "readme.png");
  write_file(temp.path() / "App3" / "a" / "b" / "found.png", "x");
  EXPECT_EQ(resolve_application_icon_file(temp.path() / "App3")->icon_file,
            temp.path() / "App3" / "a" / "b" / "found.png");
  write_file(temp.path() / "App4" / "a" / "b" / "c" / "deep.png", "x");
  EXPECT_FALSE(resolve_application_icon_file(temp.path() / "App4"));
}

TEST(ApplicationIconSource, AWalkStopsAfter512Entries) {
  TempFolder temp;
  const fs::path app = temp.path() / "Big";
  for (int i = 0; i < 520; ++i) write_file(app / ("f" + std::to_string(i) + ".txt"), "");
  // Listing order is the file system's: the one candidate is found only if it came before the cut.
  write_file(app / "icon.png", "x");
  const auto resolved = resolve_application_icon_file(app);
  std::size_t position = 0;
  for (const auto& entry : fs::directory_iterator(app)) {
    ++position;
    if (entry.path().filename() == "icon.png") break;
  }
  EXPECT_EQ(resolved.has_value(), position <= 512) << position;
}

TEST(ApplicationIconSource, ManifestBackgroundsAreReadStrictly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(<VisualElements BackgroundColor="#0078D7"/>)", "#0078D7"},
      {R"(<v backgroundcolor = '#FF0078D7'/>)", "#FF0078D7"},
      {R"(<v BackgroundColor=" Transparent "/>)", "Transparent"},
      {R"(<v BackgroundColor="#FFF"/>)", std::nullopt},
      {R"(<v BackgroundColor="blue"/>)", std::nullopt},
      {R"(<v BackgroundColor="#0078D7X"/>)", std::nullopt},
      {R"(<v BackgroundColor: x BackgroundColor="#000000"/>)", std::nullopt},
      {R"(<v BackgroundColor=word BackgroundColor="#000000"/>)", "#000000"},
      {R"(<v BackgroundColor="#000000)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(manifest_background_color(text), expected) << text;

  TempFolder temp;
  write_file(temp.path() / "Pkg" / "AppxManifest.xml", R"(<x BackgroundColor="#112233"/>)");
  const auto deep = write_file(temp.path() / "Pkg" / "Assets" / "Images" / "More" / "Logo.png", "x");
  const auto too_deep = write_file(temp.path() / "Pkg" / "a" / "b" / "c" / "d" / "Logo.png", "x");
  const auto unplated = write_file(temp.path() / "Pkg" / "Logo.targetsize-256_altform-unplated.png", "x");
  EXPECT_EQ(read_application_icon_background(deep), "#112233");
  EXPECT_FALSE(read_application_icon_background(too_deep));
  EXPECT_FALSE(read_application_icon_background(unplated));
  // A manifest of exactly 1 MiB is read; one byte more is ignored.
  std::string manifest = R"(<x BackgroundColor="#445566"/>)";
  manifest.resize(kAppManifestByteLimit, ' ');
  write_file(temp.path() / "Pkg" / "AppxManifest.xml", manifest);
  EXPECT_EQ(read_application_icon_background(deep), "#445566");
  write_file(temp.path() / "Pkg" / "AppxManifest.xml", manifest + " ");
  EXPECT_FALSE(read_application_icon_background(deep));
}

TEST(ApplicationIconSource, WindowsSourcesAreFoundThroughTheMachinesDrives) {
  windows::api::standin::StandinTestMachine machine;
  const auto host = (*machine).api().paths->to_host("C:\\Apps\\Tool\\tool.ico");
  ASSERT_TRUE(host);
  EXPECT_EQ(application_icon_source_file(machine->api(), "C:\\Apps\\Tool\\tool.ico"), host);
  EXPECT_EQ(application_icon_source_file(machine->api(), "/opt/tool/icon.png"), fs::path("/opt/tool/icon.png"));
  EXPECT_FALSE(application_icon_source_file(machine->api(), "Apps\\tool.ico"));
  EXPECT_FALSE(application_icon_source_file(machine->api(), "C:tool.ico"));
  EXPECT_FALSE(application_icon_source_file(machine->api(), ""));
}

// --- cache ----------------------------------------------------------------

TEST(ApplicationIconCacheTest, KeysFollowFileStateAndBackgroundAndEntriesAreNeverRewritten) {
  TempFolder temp;
  const auto time = file_icon::testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto cache = open_application_icon_cache(temp.path() / "cache", clock);
  const auto icon = write_file(temp.path() / "icon.png", kTinyPng);
  const auto plain = lookup_application_icon_cache(cache, icon, "");
  const auto blue = lookup_application_icon_cache(cache, icon, "#0000FF");
  ASSERT_TRUE(plain && blue);
  EXPECT_EQ(plain->key.size(), 64u);
  EXPECT_NE(plain->key, blue->key);
  EXPECT_FALSE(plain->png);

  store_application_icon_cache(cache, plain->key, kTinyPng);
  EXPECT_EQ(lookup_application_icon_cache(cache, icon, "")->png, kTinyPng);
  fs::last_write_time(icon, fs::last_write_time(icon) - std::chrono::seconds(3));
  EXPECT_NE(lookup_application_icon_cache(cache, icon, "")->key, plain->key);

  // Too short, no signature: nothing written. An invalid entry is a miss and stays as it is.
  store_application_icon_cache(cache, "short", kTinyPng.substr(0, 7));
  store_application_icon_cache(cache, "nosig", "GIF89a-and-more");
  EXPECT_FALSE(fs::exists(*cache.folder / "short.png"));
  EXPECT_FALSE(fs::exists(*cache.folder / "nosig.png"));
  write_file(*cache.folder / (blue->key + ".png"), "trunc");
  store_application_icon_cache(cache, blue->key, kTinyPng);
  EXPECT_FALSE(lookup_application_icon_cache(cache, icon, "#0000FF")->png);

  // No metadata: the source cannot be used at all. No folder: keys but nothing stored.
  EXPECT_FALSE(lookup_application_icon_cache(cache, temp.path() / "missing.png", ""));
  const ApplicationIconCache none{std::nullopt, clock};
  EXPECT_EQ(lookup_application_icon_cache(none, icon, "")->key, lookup_application_icon_cache(cache, icon, "")->key);
}

TEST(ApplicationIconCacheTest, MaintenancePrunesTheOldestBeyond512OnceAMinute) {
  TempFolder temp;
  const auto time = file_icon::testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const fs::path folder = temp.path() / "app-icons";
  fs::create_directories(folder);
  const auto now = file_icon::file_time_now(clock);
  for (int i = 0; i < 513; ++i) {
    write_file(folder / (std::to_string(i) + ".png"), "x");
    fs::last_write_time(folder / (std::to_string(i) + ".png"), now - std::chrono::seconds(600 - i));
  }
  write_file(folder / "upper.PNG", "x");
  write_file(folder / ".k-1-2.tmp", "x");
  write_file(folder / ".maintenance-v1", "");
  fs::last_write_time(folder / ".maintenance-v1", now - std::chrono::seconds(10));
  (void)open_application_icon_cache(folder, clock);
  EXPECT_TRUE(fs::exists(folder / "0.png"));
  fs::last_write_time(folder / ".maintenance-v1", now - std::chrono::seconds(61));
  (void)open_application_icon_cache(folder, clock);
  EXPECT_FALSE(fs::exists(folder / "0.png"));
  EXPECT_TRUE(fs::exists(folder / "1.png"));
  EXPECT_TRUE(fs::exists(folder / "upper.PNG"));
  EXPECT_TRUE(fs::exists(folder / ".k-1-2.tmp"));
  EXPECT_NE(fs::last_write_time(folder / ".maintenance-v1"), now - std::chrono::seconds(61)) << "the pass marks anew";
}

// Each failure of the cache costs only its own work and leaves one line naming its error: a
// folder that cannot be made, an old entry that cannot be pruned, a marker that cannot be written
// and an entry that cannot be stored (here each blocked by a folder standing at the name).
TEST(ApplicationIconCacheTest, FailuresAreLoggedAndCostOnlyTheirOwnWork) {
  TempFolder temp;
  const auto time = file_icon::testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto has_event = [](const test_support::LogCapture& log, std::string_view event, base::log::Level level) {
    for (const auto& line : log.lines()) {
      if (line.message.starts_with(std::string(event) + " error=") && line.level == level &&
          line.target == "quillmere_lib::services::application_icon::cache") {
        return true;
      }
    }
    return false;
  };
  {
    test_support::LogCapture log;
    write_file(temp.path() / "plain-file", "x");
    EXPECT_FALSE(open_application_icon_cache(temp.path() / "plain-file" / "icons", clock).folder);
    EXPECT_TRUE(has_event(log, "application_icon_cache_unavailable", base::log::Level::Warn)) << log.text();
  }
  const fs::path folder = temp.path() / "icons";
  const auto old = file_icon::file_time_now(clock) - std::chrono::hours(2);
  for (int i = 1; i <= 512; ++i) write_file(folder / (std::to_string(i) + ".png"), "x");
  write_file(folder / "0.png" / "inside", "x");
  fs::last_write_time(folder / "0.png", old);
  write_file(folder / ".maintenance-v1" / "inside", "x");
  fs::last_write_time(folder / ".maintenance-v1", old);
  {
    test_support::LogCapture log;
    const auto cache = open_application_icon_cache(folder, clock);
    ASSERT_TRUE(cache.folder);
    EXPECT_TRUE(has_event(log, "application_icon_cache_prune_failed", base::log::Level::Debug)) << log.text();
    EXPECT_TRUE(has_event(log, "application_icon_cache_maintenance_marker_write_failed", base::log::Level::Debug))
        << log.text();
    EXPECT_TRUE(fs::exists(folder / "1.png"));

    write_file(folder / "blocked.png" / "inside", "x");
    store_application_icon_cache(cache, "blocked", kTinyPng);
    EXPECT_TRUE(has_event(log, "application_icon_cache_write_failed", base::log::Level::Debug)) << log.text();
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }
    store_application_icon_cache(cache, "stored", kTinyPng);
    EXPECT_TRUE(fs::is_regular_file(folder / "stored.png"));
  }
}

// Both icon caches write an entry through the program's document writer: the file as written is
// the icon's bytes, owner-only, with nothing left beside it; a link or a pipe planted at an
// entry's name is neither read through (nor waited on) nor written through, and the store puts
// the cache's own file in its place.
TEST(IconCacheEntries, AreWrittenByTheDocumentWriterAndNothingPlantedAtTheirNameIsFollowed) {
  struct Cache {
    const char* name;
    // Opens the cache in the folder; answers the lookup of the n-th entry (its key, its icon if found).
    std::function<void(const fs::path&)> open;
    std::function<std::pair<std::string, std::optional<std::string>>(int)> lookup;
    std::function<void(const std::string&, const std::string&)> store;
  };
  TempFolder temp;
  const auto time = file_icon::testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto icon = write_file(temp.path() / "icon.png", kTinyPng);
  std::optional<file_icon::FileIconCache> file_icons;
  ApplicationIconCache application_icons{std::nullopt, clock};
  const Cache caches[] = {
      {"file icons", [&](const fs::path& folder) { file_icons = file_icon::open_file_icon_cache(folder, clock); },
       [&](int n) {
         const file_icon::FileIconIdentity text_files{"ext:txt", file_icon::FileIconSource::generic, {}, "txt"};
         auto found = file_icon::lookup_file_icon_cache(file_icons, text_files, "editor-" + std::to_string(n));
         return std::pair{found.key, found.png};
       },
       [&](const std::string& key, const std::string& png) { file_icon::store_file_icon_cache(file_icons, key, png); }},
      {"application icons",
       [&](const fs::path& folder) { application_icons = open_application_icon_cache(folder, clock); },
       [&](int n) {
         auto found = lookup_application_icon_cache(application_icons, icon, "#00000" + std::to_string(n));
         return std::pair{found->key, found->png};
       },
       [&](const std::string& key, const std::string& png) { store_application_icon_cache(application_icons, key, png); }},
  };
  const fs::path outside = temp.path() / "outside.png";
  const auto mode_of = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  const auto read_back = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& cache : caches) {
    SCOPED_TRACE(cache.name);
    const fs::path folder = temp.path() / cache.name;
    cache.open(folder);
    write_file(outside, kTinyPng);

    const auto [key, missing] = cache.lookup(1);
    EXPECT_FALSE(missing);
    cache.store(key, kTinyPng);
    const fs::path entry = folder / (key + ".png");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
    EXPECT_EQ(read_back(entry), kTinyPng);
    EXPECT_EQ(mode_of(entry), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(cache.lookup(1).second, kTinyPng);

    const std::string linked_key = cache.lookup(2).first;
    const fs::path linked = folder / (linked_key + ".png");
    fs::create_symlink(outside, linked);
    EXPECT_FALSE(cache.lookup(2).second) << "read through a link";
    cache.store(linked_key, file_icon::test_png::png(40));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(linked)));
    EXPECT_EQ(read_back(linked), file_icon::test_png::png(40));
    EXPECT_EQ(read_back(outside), kTinyPng) << "written through a link";

    const std::string piped_key = cache.lookup(3).first;
    const fs::path piped = folder / (piped_key + ".png");
    ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
    EXPECT_FALSE(cache.lookup(3).second);
    cache.store(piped_key, kTinyPng);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(piped)));
    EXPECT_EQ(cache.lookup(3).second, kTinyPng);

    for (const auto& left : fs::directory_iterator(folder)) {
      const auto name = left.path().filename().string();
      EXPECT_TRUE(name.ends_with(".png") || name == ".maintenance-v1") << "left beside the entries: " << name;
    }
  }
}

// --- decoding ---------------------------------------------------------------

std::optional<ApplicationIconDecoder> decoder_at(const fs::path& path,
                                                 std::chrono::milliseconds timeout = test_support::patience(),
                                                 std::uint64_t output_limit = 8u << 20) {
  auto executable = command::identify_controlled_executable(path);
  if (!executable) return std::nullopt;
  // A decoder given less than the patience finds its time gone at the run's first look (each
  // reading of its clock is an hour on); one given the patience never runs out of time.
  const host::Clock clock = timeout < test_support::patience()
                                ? host::testing::clock_stepping_by(std::chrono::hours(1))
                                : host::testing::ClockForTests{}.clock();
  return ApplicationIconDecoder{std::move(*executable), {}, timeout, output_limit, clock};
}

fs::path fake_decoder(const TempFolder& temp, std::string_view body) {
  const auto path = temp.write("decoder.sh", "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(ApplicationIconDecodingTest, OurDecoderDrawsPngAndIcoFilesAndTheCacheAnswersNextTime) {
  TempFolder temp;
  const auto time = file_icon::testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto png = write_file(temp.path() / "apps" / "one.png", kTinyPng);
  const auto ico = write_file(temp.path() / "apps" / "two.ico", tiny_ico());
  const auto decoder = decoder_at(QUILLMERE_ICON_DECODER);
  ASSERT_TRUE(decoder);
  const std::vector<std::string> sources{png.native(), ico.native(), (temp.path() / "none.png").native(), png.native()};
  const auto first = decode_application_icons(windows::api::WindowsApi(clock), sources, temp.path() / "cache", decoder, clock);
  EXPECT_EQ(first.cache_hits, 0u);
  ASSERT_EQ(first.decoded, 3u);
  EXPECT_EQ(first.icons[0].path, png.native());
  EXPECT_EQ(first.icons[1].path, ico.native());
  EXPECT_EQ(first.icons[2].data_url, first.icons[0].data_url);
  for (const auto& icon : first.icons) {
    ASSERT_TRUE(icon.data_url.starts_with(file_icon::kPngDataUrlPrefix));
    const auto bytes = file_icon::decode_standard_base64(icon.data_url.substr(file_icon::kPngDataUrlPrefix.size()));
    ASSERT_TRUE(bytes && is_acceptable_application_icon_png(*bytes));
    EXPECT_EQ(bytes->substr(16, 8), std::string("\0\0\0\x80\0\0\0\x80", 8));  // 128 x 128
  }

  // Cache hits come first, rendered icons after them, each in input order.
  const auto other = write_file(temp.path() / "apps" / "three.png", kTinyPng);
  const auto second = decode_application_icons(windows::api::WindowsApi(clock), {other.native(), png.native()},
                                               temp.path() / "cache", decoder, clock);
  ASSERT_EQ(second.icons.size(), 2u);
  EXPECT_EQ(second.cache_hits, 1u);
  EXPECT_EQ(second.decoded, 1u);
  EXPECT_EQ(second.icons[0].path, png.native());
  EXPECT_EQ(second.icons[1].path, other.native());
}

TEST(ApplicationIconDecodingTest, DecoderFailuresGiveNoIconsAndALogLine) {
  TempFolder temp;
  const auto time = file_icon::testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto png = write_file(temp.path() / "one.png", kTinyPng);
  const std::string answer =
      R"([{"source":")" + png.native() + R"(","data":")" + file_icon::encode_standard_base64(kTinyPng) + R"("}])";
  struct FailureCase {
    const char* name;
    std::string body;
    std::chrono::milliseconds timeout;
    std::uint64_t output_limit;
    const char* event;
  };
  const FailureCase cases[] = {
      {"exit 1 with good output", "cat >/dev/null; printf '%s' '" + answer + "'; exit 1", test_support::patience(),
       1u << 20, "application_icon_decode_failed reason=process_exit requested=1 status=Some(1) stdout_bytes="},
      {"time-out", "cat >/dev/null; exec sleep 100000", std::chrono::milliseconds(300), 1u << 20,
       "application_icon_decode_failed reason=process_limit requested=1 error=TimedOut"},
      {"oversized output", "cat >/dev/null; head -c 5000 /dev/zero", test_support::patience(), 1000,
       "application_icon_decode_failed reason=process_limit requested=1 error=OutputLimitExceeded"},
      {"not an array", "cat >/dev/null; printf '{}'", test_support::patience(), 1u << 20,
       "application_icon_decode_failed reason=invalid_output requested=1 stdout_bytes=2 stderr_bytes=0 error="},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    const auto batch = decode_application_icons(windows::api::WindowsApi(clock), {png.native()}, std::nullopt,
                                                decoder_at(fake_decoder(temp, c.body), c.timeout, c.output_limit), clock);
    EXPECT_TRUE(batch.icons.empty()) << c.name;
    bool logged = false;
    for (const auto& message : log.messages()) logged = logged || message.starts_with(c.event);
    EXPECT_TRUE(logged) << c.name << "\n" << log.text();
  }
}

TEST(ApplicationIconDecodingTest, SingleResultsAreCheckedAndTheRequestIsDataOnStandardInput) {
  TempFolder temp;
  const auto time = file_icon::testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto a = write_file(temp.path() / "a.png", kTinyPng);
  const auto b = write_file(temp.path() / "b.png", kTinyPng);
  const auto c = write_file(temp.path() / "c.png", kTinyPng);
  const auto d = write_file(temp.path() / "d.png", kTinyPng);
  const auto too_big = file_icon::encode_standard_base64(kTinyPng + std::string(kApplicationIconMaxPngBytes, 'x'));
  const auto exactly =
      file_icon::encode_standard_base64(kTinyPng + std::string(kApplicationIconMaxPngBytes - kTinyPng.size(), 'x'));
  const auto item = [](const fs::path& source, const std::string& data, const std::string& extra = "") {
    return "{\"source\":\"" + source.native() + "\",\"data\":\"" + data + "\"" + extra + "}";
  };
  // Bad Base64, over 2 MiB, exactly 2 MiB (with an unknown key, in array form for b), too short.
  const std::string output = "[" + item(a, "!!") + ",[\"" + b.native() + "\",\"" + too_big + "\"]," +
                             item(c, exactly, ",\"extra\":1") + "," +
                             item(d, file_icon::encode_standard_base64("short")) + "]";
  write_file(temp.path() / "output.json", output);
  // The decoder echoes its request to a file, so the test sees the bytes it received.
  const auto decoder = fake_decoder(temp, "cat > '" + (temp.path() / "request.json").native() + "'; cat '" +
                                              (temp.path() / "output.json").native() + "'; echo warn >&2");
  test_support::LogCapture log;
  const auto batch =
      decode_application_icons(windows::api::WindowsApi(clock), {a.native(), b.native(), c.native(), d.native()},
                               std::nullopt, decoder_at(decoder, test_support::patience(), 16u << 20), clock);
  ASSERT_EQ(batch.icons.size(), 1u) << log.text();
  EXPECT_EQ(batch.icons[0].path, c.native());
  std::ifstream request_file(temp.path() / "request.json");
  const std::string request((std::istreambuf_iterator<char>(request_file)), {});
  EXPECT_EQ(request, R"([{"source":")" + a.native() + R"(","background":null},{"source":")" + b.native() +
                         R"(","background":null},{"source":")" + c.native() + R"(","background":null},{"source":")" +
                         d.native() + R"(","background":null}])");
  EXPECT_EQ(log.events("application_icon_decode_limited").size(), 1u);
  EXPECT_TRUE(
      log.events("application_icon_decode_limited")
          .at(0)
          .starts_with("application_icon_decode_limited reason=script_stderr requested=4 resolved=1 stderr_bytes=5"));
}

TEST(ApplicationIconDecodingTest, NothingToRenderStartsNoDecoder) {
  TempFolder temp;
  const auto time = file_icon::testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto marker = temp.path() / "started";
  const auto decoder = decoder_at(fake_decoder(temp, "touch '" + marker.native() + "'; echo '[]'"));
  const auto batch = decode_application_icons(
      windows::api::WindowsApi(clock), {"relative.png", (temp.path() / "missing.png").native()}, std::nullopt, decoder, clock);
  EXPECT_TRUE(batch.icons.empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ApplicationIconDecodingTest, TheShellScriptSpeaksTheDecodersForms) {
  const auto script = application_icon_decoding_script();
  EXPECT_TRUE(script.starts_with("\n"));
  for (const char* part : {"SHDefExtractIcon", "QuillmereShellIcon", "ConvertFrom-Json", "-Compress", "128, 128",
                           "(32 -shl 16) -bor 256", "'transparent'"}) {
    EXPECT_NE(script.find(part), std::string_view::npos) << part;
  }
}

// --- identifiers --------------------------------------------------------------

TEST(ApplicationIdentifier, IdentifiersMatchTheirDigests) {
  using applications::derive_application_id;
  EXPECT_EQ(derive_application_id(""), "application-6d19b97880cb1d5e6869c445");
  EXPECT_EQ(derive_application_id("windows-registry:machine:tool"), "application-3f429f0178fefaf1b6031911");
  EXPECT_EQ(derive_application_id("windows-registry:current-user:tool"), "application-490ffce964803afe29eb00ba");
}

TEST(ApplicationIdentifier, AbsenceIsConfirmedOnlyBelowPlainFolders) {
  using applications::is_application_path_confirmed_absent;
  windows::api::standin::StandinTestMachine machine;
  const auto* paths = (*machine).api().paths;
  const auto program_files = *paths->to_host("C:\\Program Files");
  fs::create_directories(program_files / "Kept");
  write_file(program_files / "Kept" / "app.exe", "x");
  write_file(program_files / "File", "x");
  fs::create_directory_symlink(program_files / "Kept", program_files / "Linked");
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Program Files\\Gone\\app.exe", true},
      {"C:\\Program Files\\Kept\\other.exe", true},
      {"C:\\Program Files\\Kept\\app.exe", false},
      {"C:\\Program Files\\Kept", false},
      {"C:\\Program Files\\Linked\\other.exe", false},
      {"C:\\Program Files\\File\\app.exe", false},
      {"Q:\\Gone\\app.exe", false},
      {"Program Files\\Gone\\app.exe", false},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(is_application_path_confirmed_absent(machine->api(), path), expected) << path;
}

}  // namespace
}  // namespace quillmere::platform::application_icon
