#include "core/operations/result_sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::core::operations {
namespace {

using shared::paths::EntrySelection;
using shared::paths::EntrySelectionFailure;

struct Kept {
  std::uint64_t id = 0;
  std::string root;
};

TEST(ResultSessionStore, KeepsTheNewestUpToItsCapacityAndNeverReusesAnId) {
  ResultSessionStore<Kept> store(2, &Kept::id);
  const auto first = store.keep({0, "/a"});
  const auto second = store.keep({0, "/b"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 1U);
  EXPECT_EQ(second->id, 2U);
  ASSERT_TRUE(store.keep({0, "/c"}));
  EXPECT_EQ(store.copy(1).error(), SessionMiss::expired);
  EXPECT_EQ(store.copy(2)->root, "/b");

  // A result that replaces an older one of the same root.
  const auto again = store.keep({0, "/b"}, [](const Kept& k) { return k.root == "/b"; });
  EXPECT_EQ(again->id, 4U);
  EXPECT_EQ(store.copy(2).error(), SessionMiss::expired);
  EXPECT_EQ(store.copy(3)->root, "/c");

  // Changes made through `with` stay.
  ASSERT_TRUE(store.with(3, [](Kept& k) { return k.root = "/changed"; }));
  EXPECT_EQ(store.copy(3)->root, "/changed");
  ASSERT_TRUE(store.drop_if([](const Kept& k) { return k.root == "/changed"; }));
  EXPECT_EQ(store.copy(3).error(), SessionMiss::expired);
}

TEST(ResultSessionStore, AResultNamedByItsMakerKeepsThatIdAndReplacesTheOldOne) {
  ResultSessionStore<Kept> store(1, &Kept::id);
  ASSERT_TRUE(store.keep_under_own_id({42, "/a"}));
  ASSERT_TRUE(store.keep_under_own_id({7, "/b"}));
  EXPECT_EQ(store.copy(42).error(), SessionMiss::expired);
  EXPECT_EQ(store.copy(7)->root, "/b");
}

TEST(ResultSessionStore, AStoreLeftHalfChangedAnswersUnavailable) {
  ResultSessionStore<Kept> store(4, &Kept::id);
  ASSERT_TRUE(store.keep({0, "/a"}));
  store.mutex_for_tests().mark_broken();
  EXPECT_EQ(store.copy(1).error(), SessionMiss::unavailable);
  EXPECT_EQ(store.keep({0, "/b"}).error(), SessionMiss::unavailable);
}

TEST(ListedEntryIndex, NamesOneEntryByKeyOrByATextOnlyItShows) {
  // "\xfe" and "\xff" are both shown as U+FFFD.
  ListedEntryIndex listed;
  listed.add("/d/caf\xe9", "/d/caf\xef\xbf\xbd");
  listed.add("/d/twin-\xfe", "/d/twin-\xef\xbf\xbd");
  listed.add("/d/twin-\xff", "/d/twin-\xef\xbf\xbd");
  listed.add("/d/plain", "/d/plain");

  struct Case {
    const char* what;
    EntrySelection selection;
    std::expected<std::size_t, EntrySelectionFailure> expected;
  };
  const std::vector<Case> cases{
      {"unique shown text", EntrySelection("/d/caf\xef\xbf\xbd"), 0},
      {"plain text", EntrySelection("/d/plain"), 3},
      {"shared shown text", EntrySelection("/d/twin-\xef\xbf\xbd"), std::unexpected(EntrySelectionFailure::ambiguous)},
      {"key with its text", EntrySelection("/d/twin-\xef\xbf\xbd", "/d/twin-%FE"), 1},
      {"key alone", EntrySelection("", "/d/twin-%FF"), 2},
      {"key with another's text", EntrySelection("/d/plain", "/d/twin-%FE"),
       std::unexpected(EntrySelectionFailure::not_found)},
      {"unknown text", EntrySelection("/etc/passwd"), std::unexpected(EntrySelectionFailure::not_found)},
      {"the raw bytes as text", EntrySelection("/d/twin-\xfe"), std::unexpected(EntrySelectionFailure::not_found)},
  };
  for (const auto& c : cases) EXPECT_EQ(listed.select(c.selection), c.expected) << c.what;
}

}  // namespace
}  // namespace quillmere::core::operations
