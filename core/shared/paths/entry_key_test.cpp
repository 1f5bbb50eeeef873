#include "core/shared/paths/entry_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::core::shared::paths {
namespace {

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD as UTF-8

TEST(EntryKey, WritesEveryPathAsTextThatRoundTrips) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ada/Photos", "/home/ada/Photos"},
      {"/d/f\xc3\xbc\xe6\x97\xa5", "/d/f\xc3\xbc\xe6\x97\xa5"},  // well-formed UTF-8 stays as it is
      {"/d/photos\xff", "/d/photos%FF"},
      {"/d/photos" + kReplacement, "/d/photos" + kReplacement},
      {"/d/100%", "/d/100%25"},
      {"/d/a\nb\x7f", "/d/a%0Ab%7F"},
      {"/d/\xc3", "/d/%C3"},                // a cut sequence
      {"/d/\xc0\xaf", "/d/%C0%AF"},         // an overlong '/'
      {"/d/\xed\xa0\x80", "/d/%ED%A0%80"},  // a surrogate
      {"", ""},
  };
  for (const auto& [native, key] : cases) {
    EXPECT_EQ(encode_entry_key(native), key) << native;
    EXPECT_EQ(decode_entry_key(key), native) << key;
  }
}

TEST(EntryKey, OnlyTheWrittenFormDecodes) {
  for (const std::string key : {"/d/%", "/d/%F", "/d/%GG", "/d/%ff", "/d/%41", "/d/\xff", "/d/a%0"}) {
    EXPECT_EQ(decode_entry_key(key), std::nullopt) << key;
  }
}

// The page finds a folder's parent by cutting the folder's key at its last
// '/'. That holds only if '/' is never escaped and no escape swallows one:
// the key of a path must be the keys of its components joined by '/'.
TEST(EntryKey, IsWrittenComponentByComponentSoAParentsKeyIsACut) {
  std::vector<std::string> names = {"a", "%", kReplacement, "\xc3", "\xe6\x97", "\xf0\x9f\x98", "\xed\xa0", "\xc0"};
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != '/') names.emplace_back(1, static_cast<char>(byte));
  }
  for (const auto& first : names) {
    for (const auto& second : names) {
      const std::string native = "/" + first + "/" + second + "/z";
      const std::string key = encode_entry_key(native);
      ASSERT_EQ(key, "/" + encode_entry_key(first) + "/" + encode_entry_key(second) + "/z") << native;
      const std::size_t cut = key.rfind('/');
      ASSERT_EQ(decode_entry_key(key.substr(0, cut)), native.substr(0, native.rfind('/'))) << native;
    }
  }
}

struct Entry {
  std::string native;
  std::string shown;
};

TEST(EntrySelectionOfASession, TheKeyNamesOneEntryAndADisplayTextSharedByTwoNamesNone) {
  // Both names are shown as "photos\uFFFD".
  const std::vector<Entry> entries = {
      {"/d/photos\xff", "/d/photos" + kReplacement},
      {"/d/photos" + kReplacement, "/d/photos" + kReplacement},
      {"/d/music", "/d/music"},
  };
  const auto native = [](const Entry& e) -> const std::string& { return e.native; };
  const auto shown = [](const Entry& e) -> const std::string& { return e.shown; };
  struct Case {
    const char* what;
    EntrySelection selection;
    std::expected<std::size_t, EntrySelectionFailure> expected;
  };
  const std::string twin = "/d/photos" + kReplacement;
  const Case cases[] = {
      {"key of the ill-formed name", {twin, "/d/photos%FF"}, 0},
      {"key of the well-formed name", {twin, twin}, 1},
      {"key without display text", {"", "/d/photos%FF"}, 0},
      {"text alone, shown twice", {twin}, std::unexpected(EntrySelectionFailure::ambiguous)},
      {"text alone, shown once", {"/d/music"}, 2},
      {"key of another entry's text", {"/d/music", "/d/photos%FF"}, std::unexpected(EntrySelectionFailure::not_found)},
      {"key not in the session", {twin, "/d/photos%FE"}, std::unexpected(EntrySelectionFailure::not_found)},
      {"text not in the session", {"/d/photos"}, std::unexpected(EntrySelectionFailure::not_found)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_entry(entries, c.selection, native, shown), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quillmere::core::shared::paths
