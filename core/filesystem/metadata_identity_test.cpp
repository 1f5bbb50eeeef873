#include "core/filesystem/metadata_identity.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/filesystem/display_path.h"
#include "core/filesystem/path_table.h"

namespace quillmere::core::filesystem {
namespace {

EntryMetadata file_metadata(std::uint64_t size, std::int64_t seconds, bool directory = false) {
  EntryMetadata m;
  m.attributes = directory ? kAttributeDirectory : 0;
  m.logical_bytes = size;
  m.modified_seconds = seconds;
  m.modified_nanoseconds = 123'456'789;
  return m;
}

TEST(MetadataIdentity, DirectoryFingerprintIgnoresReadingOrder) {
  std::vector<EntryIdentity> identities;
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::uint64_t>>{{"b", 2}, {"a", 1}, {"ä", 3}}) {
    identities.push_back(*metadata_entry_identity("/x/" + name, file_metadata(size, 1000), std::nullopt));
  }
  const Digest forward = metadata_directory_fingerprint(identities);
  std::reverse(identities.begin(), identities.end());
  EXPECT_EQ(metadata_directory_fingerprint(identities), forward);

  DirectoryFingerprintBuilder builder;
  builder.add("a", file_metadata(1, 1000), std::nullopt);
  builder.add("ä", file_metadata(3, 1000), std::nullopt);
  builder.add("b", file_metadata(2, 1000), std::nullopt);
  EXPECT_EQ(builder.finish(), forward);
}

// The builder sorts ASCII names by their own bytes and any other set by the
// wide bytes; either way it must match the fingerprint over the identities,
// including where UTF-8 and UTF-16 order names differently ("\xC4\x80" is
// U+0100, whose low byte 0x00 sorts before every ASCII character's) and where
// two names widen alike (ill-formed bytes become U+FFFD) and the identities
// decide.
TEST(MetadataIdentity, BuilderMatchesTheFingerprintOverIdentities) {
  const std::vector<std::vector<std::string>> sets{
      {},
      {"b", "a", "ab", "a\x01", "A", "aa", "f0000001.bin"},
      // Around the eight leading bytes the ASCII order looks at first: equal
      // in them and apart only later, one a prefix of another, eight bytes exactly.
      {"f0000001.bin", "f0000001.bim", "f0000001", "f000000", "f00000010", "f0000002", "abcdefgh", "abcdefg\x7f",
       "abcdefgha", "\x7f", "~~~~~~~~~"},
      {"a", "\xC4\x80", "b", "ab"},
      {"\xFF", "\xFE", "z"},
      {std::string(300, 'q'), std::string(299, 'q'), std::string(300, 'q') + "\xE2\x82\xAC"},
  };
  for (const auto& names : sets) {
    std::vector<EntryIdentity> identities;
    DirectoryFingerprintBuilder builder;
    builder.reserve(names.size(), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto m = file_metadata(i, 1000 + static_cast<std::int64_t>(i), i % 2 == 1);
      const std::optional<Digest> content = i % 2 == 1 ? std::optional(Digest{static_cast<std::uint8_t>(i)}) : std::nullopt;
      identities.push_back(*metadata_entry_identity("/x/" + names[i], m, content));
      ASSERT_TRUE(builder.add(names[i], m, content));
    }
    EXPECT_EQ(builder.finish(), metadata_directory_fingerprint(identities)) << names.size() << " names";
  }
}

// The identity is BLAKE3 over the label, the name length and UTF-16 name, the
// kind, the size, the time in nanoseconds (128 bits) and the digest marker.
TEST(MetadataIdentity, HashesTheDocumentedBytes) {
  std::string message = "quillmere-metadata-entry-v1";
  const auto le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) message.push_back(static_cast<char>(i < 8 ? (v >> (8 * i)) & 0xFF : 0));
  };
  le(4, 8);
  message += std::string("\xE4\0b\0", 4);  // "äb"
  message.push_back(2);                    // a directory
  le(4096, 8);
  le(7'000'000'001ULL, 16);  // 7 s and 1 ns
  message.push_back(1);
  const Digest content{9};
  message.append(reinterpret_cast<const char*>(content.data()), content.size());
  EntryMetadata m = file_metadata(4096, 7, true);
  m.modified_nanoseconds = 1;
  const auto identity = metadata_entry_identity(
      "/x/\xC3\xA4"
      "b",
      m, content);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->identity, shared::hash::blake3(message));
}

// Names are widened on the ASCII fast path up to 256 bytes and by ICU past
// it or on any other byte; every path appends the same UTF-16LE units.
TEST(MetadataIdentity, NamesWidenToUtf16LittleEndianOnEveryPath) {
  const auto widened = [](std::string_view units) {
    std::vector<std::uint8_t> out;
    for (char c : units) {
      out.push_back(static_cast<std::uint8_t>(c));
      out.push_back(0);
    }
    return out;
  };
  const std::string long_ascii(300, 'q');
  const std::string at_limit(256, 'z');
  const struct {
    std::string name;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {"", {}},
      {"f0000001.bin", widened("f0000001.bin")},
      {at_limit, widened(at_limit)},
      {long_ascii, widened(long_ascii)},
      {"\x7F~", widened("\x7F~")},
      {"a\xC3\xA4", {'a', 0, 0xE4, 0}},
      {long_ascii + "\xE2\x82\xAC", [&] {
         auto v = widened(long_ascii);
         v.insert(v.end(), {0xAC, 0x20});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out{7, 7};
    append_utf16le_name(out, c.name);
    std::vector<std::uint8_t> expected{7, 7};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.name.size() << " bytes";
  }
}

TEST(MetadataIdentity, DirectoryFingerprintHashesSortedIdentities) {
  const EntryIdentity b{{'b', 0}, Digest{1}};
  const EntryIdentity a{{'a', 0}, Digest{2}};
  std::string message = "quillmere-metadata-directory-v1";
  message += std::string("\x02\0\0\0\0\0\0\0", 8);
  message.append(reinterpret_cast<const char*>(a.identity.data()), 32);
  message.append(reinterpret_cast<const char*>(b.identity.data()), 32);
  const std::vector<EntryIdentity> identities{b, a};
  EXPECT_EQ(metadata_directory_fingerprint(identities), shared::hash::blake3(message));
}

TEST(MetadataIdentity, EveryInputChangesTheIdentity) {
  const auto base = *metadata_entry_identity("/x/a", file_metadata(1, 1000), std::nullopt);
  EXPECT_EQ(base.name_bytes, (std::vector<std::uint8_t>{'a', 0}));
  EXPECT_NE(metadata_entry_identity("/x/b", file_metadata(1, 1000), std::nullopt)->identity, base.identity);
  EXPECT_NE(metadata_entry_identity("/x/a", file_metadata(2, 1000), std::nullopt)->identity, base.identity);
  EXPECT_NE(metadata_entry_identity("/x/a", file_metadata(1, 1001), std::nullopt)->identity, base.identity);
  EXPECT_NE(metadata_entry_identity("/x/a", file_metadata(1, 1000, true), std::nullopt)->identity, base.identity);
  EXPECT_NE(metadata_entry_identity("/x/a", file_metadata(1, 1000), Digest{})->identity, base.identity);
  EXPECT_FALSE(metadata_entry_identity("/x/a", file_metadata(1, -1), std::nullopt));
}

TEST(MetadataIdentity, TimesAndTexts) {
  EXPECT_EQ(content_fingerprint_hex(Digest{}), std::string(64, '0'));
  EXPECT_EQ(metadata_modified_millis(file_metadata(0, 2)), 2123U);
  EXPECT_FALSE(metadata_modified_millis(file_metadata(0, -5)));
  EXPECT_EQ(final_path_component("/a/b/"), "b");
  EXPECT_EQ(final_path_component("/"), "");
  const std::string exact(8192, 'a');
  EXPECT_EQ(bounded_display_path("/" + exact.substr(1)), "/" + exact.substr(1));
  EXPECT_EQ(bounded_display_path("/" + exact), "/" + exact.substr(0, 8191) + "\xE2\x80\xA6[truncated]");
}

TEST(PathTable, KeepsValuesAcrossRemovalsAndCompaction) {
  PathTable<int> table;
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(table.insert("/root/some/longer/path/" + std::to_string(i), i));
  EXPECT_FALSE(table.insert("/root/some/longer/path/7", 0));
  table.erase_if([](std::string_view, int v) { return v % 4 != 0; });
  ASSERT_EQ(table.size(), 5000U);
  for (int i = 0; i < 20000; i += 4) ASSERT_EQ(*table.find("/root/some/longer/path/" + std::to_string(i)), i);
  table.insert_or_assign("/root/some/longer/path/8", -8);
  EXPECT_EQ(*table.find("/root/some/longer/path/8"), -8);
  PathTable<int> moved = std::move(table);
  EXPECT_EQ(*moved.find("/root/some/longer/path/4"), 4);
}

// The absorbed keys stay where the other table stored them: they must outlive
// it, and the absorbing table must go on storing and compacting around them.
TEST(PathTable, AbsorbTakesTheOtherTablesEntriesWithTheirKeys) {
  const auto key = [](int i) { return "/root/some/longer/path/" + std::to_string(i); };
  PathTable<int> table;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(table.insert(key(i), i));
  {
    PathTable<int> other;
    for (int i = 5000; i < 10000; ++i) ASSERT_TRUE(other.insert(key(i), i));
    EXPECT_TRUE(table.absorb(std::move(other)));
    EXPECT_TRUE(other.empty());
  }
  for (int i = 10000; i < 12000; ++i) ASSERT_TRUE(table.insert(key(i), i));
  {
    PathTable<int> clashing;
    ASSERT_TRUE(clashing.insert(key(7), -7));
    ASSERT_TRUE(clashing.insert(key(20000), 20000));
    EXPECT_FALSE(table.absorb(std::move(clashing)));
  }
  EXPECT_EQ(*table.find(key(7)), 7);
  EXPECT_EQ(*table.find(key(20000)), 20000);
  table.erase_if([](std::string_view, int v) { return v % 4 != 0; });
  ASSERT_EQ(table.size(), 3001U);
  for (int i = 0; i < 12000; i += 4) ASSERT_EQ(*table.find(key(i)), i);
  PathTable<int> empty;
  EXPECT_TRUE(empty.absorb(std::move(table)));
  EXPECT_EQ(*empty.find(key(11996)), 11996);
}

}  // namespace
}  // namespace quillmere::core::filesystem
