#include "core/operations/catalog_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::core::operations {
namespace {

// A catalog is read as often as asked, but only under the id it was scanned
// with, before its time and for its revision; a newer scan replaces it.
TEST(CatalogSlot, ACatalogIsReadUnderItsIdInTimeForItsRevision) {
  CatalogSlot<std::string> slot;
  EXPECT_EQ(slot.read("scan-1").error(), CatalogRefusal::unknown);
  EXPECT_EQ(slot.latest(), std::nullopt);
  slot.put("scan-1", "the catalog", 1000, "rev");
  struct Case {
    const char* what;
    std::string asked;
    std::uint64_t now_ms;
    std::optional<std::string> revision;
    std::expected<std::string, CatalogRefusal> answer;
  };
  const std::vector<Case> cases{
      {"in time", "scan-1", 100, "rev", "the catalog"},
      {"at its expiry", "scan-1", 1000, "rev", "the catalog"},
      {"any revision", "scan-1", 100, std::nullopt, "the catalog"},
      {"another id", "scan-2", 100, "rev", std::unexpected(CatalogRefusal::replaced)},
      {"late", "scan-1", 1001, "rev", std::unexpected(CatalogRefusal::expired)},
      {"another revision", "scan-1", 100, "rev-2", std::unexpected(CatalogRefusal::stale)},
  };
  // Every case twice: reading leaves the catalog in place.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(slot.read(c.asked, c.now_ms, c.revision), c.answer) << c.what;
  }
  // Held without an expiry or revision, it answers until the next scan replaces it.
  slot.put("scan-2", "newer");
  EXPECT_EQ(slot.read("scan-1").error(), CatalogRefusal::replaced);
  EXPECT_EQ(slot.read("scan-2", 1'000'000, "any"), "newer");
  EXPECT_EQ(slot.latest(), "newer");
  slot.clear();
  EXPECT_EQ(slot.read("scan-2").error(), CatalogRefusal::unknown);
}

}  // namespace
}  // namespace quillmere::core::operations
