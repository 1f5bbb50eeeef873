#include "platform/file_icon/file_icon_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/file_icon/file_icon_test_png.h"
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
  const auto result = resolve_file_icons(requests, std::nullopt, desktop.sources());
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
  const auto result = resolve_file_icons(requests, std::nullopt, desktop.sources());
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
                                         std::nullopt, desktop.sources());
  EXPECT_EQ(result.identities, 2u);
  EXPECT_EQ(result.system_lookups, 2u);
  ASSERT_EQ(result.assignments.size(), 1u);
  EXPECT_EQ(result.assignments[0].icon_key, "kind:folder");
  ASSERT_EQ(result.assets.size(), 1u);
}

TEST(FileIconBatch, ASecondBatchIsServedFromTheCache) {
  test_support::TempFolder temp;
  FakeDesktop desktop;
  const std::vector<FileIconRequest> requests{{"/d/a.txt", Kind::file, Mode::automatic},
                                              {"/d", Kind::directory, Mode::automatic}};
  const auto first = resolve_file_icons(requests, temp.path() / "icons", desktop.sources());
  const auto second = resolve_file_icons(requests, temp.path() / "icons", desktop.sources());
  EXPECT_EQ(first.system_lookups, 2u);
  EXPECT_EQ(second.cache_hits, second.identities);
  EXPECT_EQ(second.system_lookups, 0u);
  ASSERT_EQ(second.assets.size(), 2u);
  EXPECT_EQ(second.assets[0].png, first.assets[0].png);
  EXPECT_EQ(desktop.renders["ext:txt"], 1);
}

TEST(FileIconBatch, AnEmptyBatchAnswersNothing) {
  FakeDesktop desktop;
  const auto result = resolve_file_icons({}, std::nullopt, desktop.sources());
  EXPECT_TRUE(result.assignments.empty());
  EXPECT_TRUE(result.assets.empty());
  EXPECT_EQ(result.identities + result.cache_hits + result.system_lookups, 0u);
}

}  // namespace
}  // namespace quillmere::platform::file_icon
