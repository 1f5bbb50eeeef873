#include "core/storage/analysis/session.h"

#include <gtest/gtest.h>

namespace quillmere::core::storage::analysis {
namespace {

StorageAnalysisResult result_of(std::string root, std::vector<StorageAnalysisEntry> entries = {},
                                std::uint64_t total = 100) {
  StorageAnalysisResult r;
  r.root = std::move(root);
  r.total_bytes = total;
  r.entries = std::move(entries);
  return r;
}

StorageAnalysisEntry entry(std::string path, std::uint64_t bytes) {
  StorageAnalysisEntry e;
  e.path = std::move(path);
  e.bytes = bytes;
  e.logical_bytes = bytes + 1;
  e.file_count = 3;
  e.is_directory = true;
  return e;
}

TEST(AnalysisSessions, IdsGrowAndTheSameRootKeepsOneSession) {
  AnalysisResultSessionStore store;
  const auto first = store.create(result_of("/data", {entry("/data/a", 5)}));
  const auto second = store.create(result_of("/data/", {entry("/data/a", 5)}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->scan_id, 1U);
  EXPECT_EQ(second->scan_id, 2U);
  EXPECT_EQ(store.resolve(1, "/data/a").error().diagnostic, kAnalysisSessionExpired);
  EXPECT_EQ(*store.resolve(2, "/data/a"), (AnalysisSessionItem{"/data/", "/data/a", 6, 5, 3, true, "/data/a"}));
}

// "photos\xff" and "photos\uFFFD" are both shown as "photos\uFFFD": the
// session answers its own native bytes for the one the key names, refuses the
// shared text, and a removal takes out only the deleted twin.
TEST(AnalysisSessions, TwinDisplayTextsAreResolvedByKeyToTheirOwnBytes) {
  const std::string shown = "/d/photos\xef\xbf\xbd";
  const std::string bad = "/d/photos\xff";
  StorageAnalysisEntry ill_formed = entry(shown, 10);
  ill_formed.native_path = bad;
  StorageAnalysisEntry well_formed = entry(shown, 500);
  well_formed.native_path = shown;
  StorageAnalysisResult result = result_of("/d", {well_formed, ill_formed}, 510);
  result.native_root = "/d";
  AnalysisResultSessionStore store;
  const auto id = store.create(result)->scan_id;

  EXPECT_EQ(store.resolve(id, shown).error().diagnostic, kAnalysisItemAmbiguous);
  const auto small = store.resolve(id, shared::paths::EntrySelection(shown, "/d/photos%FF"));
  ASSERT_TRUE(small) << small.error().diagnostic;
  EXPECT_EQ(*small, (AnalysisSessionItem{"/d", bad, 11, 10, 3, true, shown}));
  EXPECT_EQ(store.resolve(id, shared::paths::EntrySelection(shown, shown))->path, shown);

  ASSERT_TRUE(store.remove_item(id, bad, 0));
  EXPECT_EQ(store.find(id)->entries, std::vector<StorageAnalysisEntry>{well_formed});
  EXPECT_EQ(store.find(id)->total_bytes, 500U);
  // Only one entry shows the text now.
  EXPECT_EQ(store.resolve(id, shown)->path, shown);
}

TEST(AnalysisSessions, TheEightyFirstNewerResultPushesTheFirstOut) {
  AnalysisResultSessionStore store;
  for (int i = 0; i < 81; ++i) ASSERT_TRUE(store.create(result_of("/r" + std::to_string(i), {entry("/x", 1)})));
  EXPECT_EQ(store.resolve(1, "/x").error().diagnostic, kAnalysisSessionExpired);
  EXPECT_TRUE(store.resolve(2, "/x"));
}

TEST(AnalysisSessions, LookupComparesTextExactlyWhileRemovalNormalizes) {
  AnalysisResultSessionStore store;
  const auto id = store.create(result_of("D:\\Data", {entry("D:\\Data\\Old", 10)}, 4))->scan_id;
  EXPECT_EQ(store.resolve(id, "D:/Data/Old").error().diagnostic, kAnalysisItemNotInSession);
  ASSERT_TRUE(store.remove_item(id, "D:/Data/Old", 99));
  EXPECT_EQ(store.resolve(id, "D:\\Data\\Old").error().diagnostic, kAnalysisItemNotInSession);
}

TEST(AnalysisSessions, RemovalSubtractsSaturatingAndDropsTouchedSessions) {
  AnalysisResultSessionStore store;
  const auto logs = store.create(result_of("D:\\Data\\Old\\Logs", {entry("D:\\Data\\Old\\Logs\\x", 1)}))->scan_id;
  const auto volume = store.create(result_of("D:\\", {entry("D:\\Data", 1)}))->scan_id;
  const auto other = store.create(result_of("E:\\", {entry("E:\\x", 1)}))->scan_id;
  const auto data = store.create(result_of("D:\\Data", {entry("D:\\Data\\Old", 10), entry("D:\\Data\\New", 1)}, 4));
  ASSERT_TRUE(store.remove_item(data->scan_id, "D:\\Data\\Old", 0));
  EXPECT_EQ(store.resolve(logs, "D:\\Data\\Old\\Logs\\x").error().diagnostic, kAnalysisSessionExpired);
  EXPECT_EQ(store.resolve(volume, "D:\\Data").error().diagnostic, kAnalysisSessionExpired);
  EXPECT_TRUE(store.resolve(other, "E:\\x"));
  EXPECT_TRUE(store.resolve(data->scan_id, "D:\\Data\\New"));
  EXPECT_EQ(store.find(data->scan_id)->total_bytes, 0U);
  EXPECT_EQ(store.find(data->scan_id)->entries.size(), 1U);

  // Nothing matches: the fallback bytes are subtracted.
  const auto host = store.create(result_of("/srv", {entry("/srv/a", 7)}, 50))->scan_id;
  ASSERT_TRUE(store.remove_item(host, "/srv/gone", 20));
  EXPECT_EQ(store.find(host)->total_bytes, 30U);
  ASSERT_TRUE(store.remove_item(host, "/srv/a", 0));
  EXPECT_EQ(store.find(host)->total_bytes, 23U);
  EXPECT_EQ(store.remove_item(12345, "/srv/a", 0).error().diagnostic, kAnalysisSessionExpired);
}

TEST(AnalysisSessions, ABrokenLockMakesTheStoreUnavailable) {
  AnalysisResultSessionStore store;
  store.mutex_for_tests().mark_broken();
  EXPECT_EQ(store.create(result_of("/a")).error().diagnostic, kAnalysisSessionUnavailable);
  EXPECT_EQ(store.resolve(1, "/a").error().diagnostic, kAnalysisSessionUnavailable);
  EXPECT_EQ(store.remove_item(1, "/a", 0).error().diagnostic, kAnalysisSessionUnavailable);
}

}  // namespace
}  // namespace quillmere::core::storage::analysis
