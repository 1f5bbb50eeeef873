#include "platform/file_icon/file_icon_cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/file_icon/file_icon_test_clock.h"
#include "platform/file_icon/file_icon_test_png.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::file_icon {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

void write_icon_file(const fs::path& file, std::string_view bytes, fs::file_time_type modified) {
  std::ofstream(file, std::ios::binary) << bytes;
  fs::last_write_time(file, modified);
}

std::size_t png_count(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().extension() == ".png";
  return count;
}

const FileIconIdentity kTextFiles{"ext:txt", FileIconSource::generic, {}, "txt"};

TEST(FileIconCache, MaintenanceKeepsTheNewest512AndDropsOldFutureAndOversizedFiles) {
  TempFolder temp;
  const auto time = testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const fs::path folder = temp.path() / "file-icons";
  fs::create_directories(folder);
  const auto now = file_time_now(clock);
  // 600 fresh icons, each a second apart: the 88 oldest go.
  for (int i = 0; i < 600; ++i) {
    write_icon_file(folder / (std::to_string(i) + ".png"), test_png::png(), now - std::chrono::seconds(1000 - i));
  }
  write_icon_file(folder / "future.png", test_png::png(), now + std::chrono::minutes(1));
  write_icon_file(folder / "old.png", test_png::png(), now - kFileIconCacheMaxAge - std::chrono::seconds(1));
  write_icon_file(folder / "big.png", test_png::png(kMaxFileIconPngBytes + 1 - 45), now);
  write_icon_file(folder / "upper.PNG", "x", now - kFileIconCacheMaxAge * 2);
  write_icon_file(folder / ".x-1-2.tmp", "x", now - kFileIconCacheMaxAge * 2);

  ASSERT_TRUE(open_file_icon_cache(folder, clock));
  EXPECT_EQ(png_count(folder), 512u);
  EXPECT_FALSE(fs::exists(folder / "87.png"));
  EXPECT_TRUE(fs::exists(folder / "88.png"));
  EXPECT_FALSE(fs::exists(folder / "future.png"));
  EXPECT_FALSE(fs::exists(folder / "old.png"));
  EXPECT_FALSE(fs::exists(folder / "big.png"));
  // Names that are not icon files are neither counted nor removed.
  EXPECT_TRUE(fs::exists(folder / "upper.PNG"));
  EXPECT_TRUE(fs::exists(folder / ".x-1-2.tmp"));
  ASSERT_TRUE(fs::exists(folder / kFileIconCacheMarker));

  // Within the minute the marker holds the next pass back: a new surplus stays.
  for (int i = 600; i < 610; ++i) write_icon_file(folder / (std::to_string(i) + ".png"), test_png::png(), now);
  // The marker's time is set here: the pass wrote the file system's, which the test's clock is past.
  const auto marked = now - std::chrono::seconds(10);
  fs::last_write_time(folder / kFileIconCacheMarker, marked);
  ASSERT_TRUE(open_file_icon_cache(folder, clock));
  EXPECT_EQ(png_count(folder), 522u);
  EXPECT_EQ(fs::last_write_time(folder / kFileIconCacheMarker), marked);

  // A marker dated ahead of the clock does not hold it back.
  fs::last_write_time(folder / kFileIconCacheMarker, now + std::chrono::hours(1));
  ASSERT_TRUE(open_file_icon_cache(folder, clock));
  EXPECT_EQ(png_count(folder), 512u);
}

TEST(FileIconCache, StoredIconsAreFoundByIdentityAndSignature) {
  TempFolder temp;
  const auto time = testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto cache = open_file_icon_cache(temp.path() / "a" / "b", clock);
  ASSERT_TRUE(cache);
  const std::string icon = test_png::png(30);

  auto miss = lookup_file_icon_cache(cache, kTextFiles, "editor-1");
  EXPECT_EQ(miss.key.size(), 64u);
  EXPECT_FALSE(miss.png);
  store_file_icon_cache(cache, miss.key, icon);
  EXPECT_EQ(lookup_file_icon_cache(cache, kTextFiles, "editor-1").png, icon);
  // Another handler program is another entry.
  EXPECT_FALSE(lookup_file_icon_cache(cache, kTextFiles, "editor-2").png);

  // An existing entry is never rewritten; bytes that are no PNG are never written.
  store_file_icon_cache(cache, miss.key, test_png::png(60));
  EXPECT_EQ(lookup_file_icon_cache(cache, kTextFiles, "editor-1").png, icon);
  store_file_icon_cache(cache, "k", "not a png");
  EXPECT_FALSE(fs::exists(cache->folder / "k.png"));

  // No folder: the key all the same, nothing stored.
  const auto none = lookup_file_icon_cache(std::nullopt, kTextFiles, "editor-1");
  EXPECT_EQ(none.key, miss.key);
  EXPECT_FALSE(none.png);
}

TEST(FileIconCache, PathIdentitiesChangeKeyWhenTheItemChanges) {
  TempFolder temp;
  const auto item = temp.write("tool.exe", "v1");
  const FileIconIdentity identity{"path:x", FileIconSource::path, item.native(), std::nullopt};
  const auto before = file_icon_cache_key(identity, "");
  fs::last_write_time(item, fs::last_write_time(item) - std::chrono::seconds(5));
  EXPECT_NE(file_icon_cache_key(identity, ""), before);
}

TEST(FileIconCache, UnfitEntriesAreMissesAndLeave) {
  TempFolder temp;
  const auto time = testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto cache = open_file_icon_cache(temp.path(), clock);
  ASSERT_TRUE(cache);
  const auto key = lookup_file_icon_cache(cache, kTextFiles, "").key;
  const fs::path file = cache->folder / (key + ".png");
  const auto now = file_time_now(clock);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"empty file", [&] { write_icon_file(file, "", now); }},
      {"not a PNG", [&] { write_icon_file(file, "GIF89a", now); }},
      {"dated ahead", [&] { write_icon_file(file, test_png::png(), now + std::chrono::minutes(1)); }},
      {"a week and a second old",
       [&] { write_icon_file(file, test_png::png(), now - kFileIconCacheMaxAge - std::chrono::seconds(1)); }},
      {"one byte too big", [&] { write_icon_file(file, test_png::png(kMaxFileIconPngBytes - 44), now); }},
  };
  for (const auto& [name, plant] : cases) {
    plant();
    EXPECT_FALSE(lookup_file_icon_cache(cache, kTextFiles, "").png) << name;
    EXPECT_FALSE(fs::exists(file)) << name;
  }
}

TEST(FileIconCache, AFolderThatCannotBeMadeTurnsCachingOffWithAWarning) {
  TempFolder temp;
  const auto time = testing::clock_past_file_times(temp.path());
  const auto clock = time.clock();
  const auto blocker = temp.write("file", "x");
  test_support::LogCapture log;
  EXPECT_FALSE(open_file_icon_cache(blocker / "icons", clock));
  EXPECT_EQ(log.events("file_icon_cache_unavailable").size(), 1u);
  EXPECT_FALSE(open_file_icon_cache(std::nullopt, clock));
}

// Icons show what the user keeps: the folder and its files stay the user's alone, whatever umask
// the program was started with (0 would leave them open to all; 0777 would lock the user out).
TEST(FileIconCache, TheFolderAndItsFilesAreOwnerOnlyUnderAnyUmask) {
  const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  for (const ::mode_t mask : {0000, 0022, 0777}) {
    TempFolder temp;
    const auto time = testing::clock_past_file_times(temp.path());
    const auto clock = time.clock();
    const ::mode_t previous = ::umask(mask);
    const fs::path folder = temp.path() / "cache" / "file-icons";
    auto cache = open_file_icon_cache(folder, clock);
    const auto key = lookup_file_icon_cache(cache, kTextFiles, "").key;
    store_file_icon_cache(cache, key, test_png::png());
    ::umask(previous);
    ASSERT_TRUE(cache) << "umask " << mask;
    EXPECT_EQ(mode_of(folder), fs::perms::owner_all) << "umask " << mask;
    EXPECT_EQ(mode_of(folder / (key + ".png")), fs::perms::owner_read | fs::perms::owner_write) << "umask " << mask;
    EXPECT_EQ(mode_of(folder / kFileIconCacheMarker), fs::perms::owner_read | fs::perms::owner_write);
  }
  // A folder left open by an earlier run is narrowed when the cache opens it.
  TempFolder temp;
  const auto clock = testing::clock_past_file_times(temp.path()).clock();
  fs::create_directories(temp.path() / "open");
  fs::permissions(temp.path() / "open", fs::perms::all);
  ASSERT_TRUE(open_file_icon_cache(temp.path() / "open", clock));
  EXPECT_EQ(mode_of(temp.path() / "open"), fs::perms::owner_all);
}

TEST(FileIconCacheListing, UnreadableEntriesAreSkippedAndTheRestKeptInOrder) {
  TempFolder temp;
  temp.write("a.png", "x");
  temp.write("b.png", "x");
  temp.write("c.png", "x");
  std::size_t seen = 0;
  const auto kept = collect_kept_cache_entries(fs::directory_iterator(temp.path()),
                                               [&](const fs::directory_entry& e) -> std::optional<KeptCacheEntry> {
                                                 ++seen;
                                                 if (e.path().filename() == "b.png") return std::nullopt;
                                                 return KeptCacheEntry{fs::last_write_time(e.path()), e.path()};
                                               });
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(kept.size(), 2u);
  TempFolder empty;
  EXPECT_TRUE(collect_kept_cache_entries(fs::directory_iterator(empty.path()), [](const auto&) {
                return std::optional<KeptCacheEntry>{};
              }).empty());
}

}  // namespace
}  // namespace quillmere::platform::file_icon
