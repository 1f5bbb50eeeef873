#include "core/filesystem/change_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/filesystem/scan_log.h"
#include "test_support/log_capture.h"

namespace quillmere::core::filesystem {
namespace {

using shared::error::CoreErrorCode;

struct JournalRecordFixture {
  std::uint64_t file = 100;
  std::uint64_t parent = 200;
  std::int64_t usn = 0;
  std::u16string name = u"file.txt";
  std::uint16_t major = 2;
  std::uint16_t minor = 0;
  std::optional<std::uint32_t> length{};  // override
  std::optional<std::uint16_t> name_offset{};
};

template <typename T>
void put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  if (b.size() < at + sizeof v) b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}

std::vector<std::uint8_t> page(std::int64_t next, const std::vector<JournalRecordFixture>& records) {
  std::vector<std::uint8_t> b;
  put(b, 0, next);
  for (const auto& r : records) {
    const std::size_t at = b.size();
    const std::uint16_t name_offset = r.name_offset.value_or(60);
    const std::uint16_t name_bytes = static_cast<std::uint16_t>(r.name.size() * 2);
    std::uint32_t length = (name_offset + name_bytes + 7U) / 8U * 8U;
    if (r.length) length = *r.length;
    b.resize(at + std::max<std::size_t>(length, 60), 0);
    put(b, at + 0, length);
    put(b, at + 4, r.major);
    put(b, at + 6, r.minor);
    put(b, at + 8, r.file);
    put(b, at + 16, r.parent);
    put(b, at + 24, r.usn);
    put(b, at + 56, name_bytes);
    put(b, at + 58, name_offset);
    if (name_offset + name_bytes <= b.size() - at) std::memcpy(b.data() + at + name_offset, r.name.data(), name_bytes);
    b.resize(at + length);
  }
  return b;
}

TEST(UsnPageParser, ReadsWellFormedRecords) {
  const auto bytes =
      page(300, {{.file = 1, .parent = 2, .usn = 100}, {.file = 3, .parent = 4, .usn = 200, .name = u"ä"}});
  const auto parsed = parse_usn_page(bytes, bytes.size());
  ASSERT_TRUE(parsed) << parsed.error().diagnostic;
  EXPECT_EQ(parsed->next_cursor, 300);
  ASSERT_EQ(parsed->records.size(), 2U);
  EXPECT_EQ(parsed->records[1].file_reference, 3U);
  EXPECT_EQ(parsed->records[1].parent_file_reference, 4U);
  EXPECT_EQ(parsed->records[1].file_name, u"ä");
}

TEST(UsnPageParser, RefusesMalformedPages) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  auto truncated_length = page(10, {{.usn = 1}});
  truncated_length.resize(8 + 2);
  std::vector<Case> cases = {
      {std::vector<std::uint8_t>(7, 0), "USN page is missing a valid next cursor"},
      {page(-1, {}), "USN page is missing a valid next cursor"},
      {truncated_length, "USN record is missing its length"},
      {page(10, {{.usn = 1, .length = 62}}), "USN record length or alignment is invalid"},
      {page(10, {{.usn = 1, .length = 56}}), "USN record length or alignment is invalid"},
      {page(10, {{.usn = 1, .major = 3, .minor = 0}}), "unsupported USN record version: 3.0"},
      {page(10, {{.usn = -5}}), "USN record cursor is invalid"},
      {page(10, {{.usn = 1, .name_offset = 58}}), "USN file name range is invalid"},
      {page(10, {{.usn = 1, .name_offset = 61}}), "USN file name range is invalid"},
      {page(10, {{.usn = 1, .name = u".."}}), "USN file name is not a safe single path component"},
      {page(10, {{.usn = 1, .name = u""}}), "USN file name is not a safe single path component"},
      {page(10, {{.usn = 1, .name = u"a\\b"}}), "USN file name is not a safe single path component"},
      {page(10, {{.usn = 1, .name = u"a:s"}}), "USN file name is not a safe single path component"},
  };
  // A record whose declared length runs past the returned bytes.
  auto beyond = page(10, {{.usn = 1}});
  cases.push_back({beyond, "USN record extends beyond its page"});
  cases.back().bytes.resize(beyond.size());
  for (auto& c : cases) {
    const std::size_t returned = c.error == "USN record extends beyond its page" ? c.bytes.size() - 8 : c.bytes.size();
    const auto parsed = parse_usn_page(c.bytes, returned);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().diagnostic, c.error);
    EXPECT_EQ(parsed.error().code, CoreErrorCode::Platform);
  }
}

TEST(UsnPageCursors, ChecksTheRangeAndOrder) {
  auto with = [](std::int64_t next, std::vector<std::int64_t> usns) {
    UsnPage p{next, {}};
    for (auto u : usns) p.records.push_back({.usn = u});
    return p;
  };
  EXPECT_EQ(check_usn_page_cursors(10, with(5, {})).error().diagnostic, "USN page cursor regressed");
  EXPECT_EQ(check_usn_page_cursors(10, with(10, {10})).error().diagnostic,
            "USN page contained records without advancing the cursor");
  EXPECT_EQ(check_usn_page_cursors(10, with(10, {})), false);
  EXPECT_EQ(check_usn_page_cursors(10, with(20, {})), true);
  EXPECT_EQ(check_usn_page_cursors(10, with(20, {10, 19})), true);
  EXPECT_EQ(check_usn_page_cursors(10, with(20, {9})).error().diagnostic,
            "USN record cursor is outside the current page range");
  EXPECT_EQ(check_usn_page_cursors(10, with(20, {20})).error().diagnostic,
            "USN record cursor is outside the current page range");
  EXPECT_EQ(check_usn_page_cursors(10, with(20, {12, 12})).error().diagnostic,
            "USN record cursors are not strictly increasing");
}

// A volume of a crafted journal: pages served by cursor, directories by id.
class FakeVolume : public ChangeJournalVolume {
 public:
  std::uint64_t journal_id = 7;
  std::int64_t lowest = 0;
  std::int64_t next = 0;
  std::map<std::int64_t, std::vector<std::uint8_t>> pages;
  std::map<std::uint64_t, std::string> directories;
  int reads = 0;

  std::expected<std::size_t, SystemError> query_journal(std::span<std::uint8_t> out) override {
    std::memcpy(out.data(), &journal_id, 8);
    std::memcpy(out.data() + 16, &next, 8);
    std::memcpy(out.data() + 24, &lowest, 8);
    return 80;
  }
  std::expected<std::size_t, SystemError> read_journal(std::span<const std::uint8_t> request,
                                                       std::span<std::uint8_t> out) override {
    ++reads;
    std::int64_t cursor = 0;
    std::memcpy(&cursor, request.data(), 8);
    auto it = pages.find(cursor);
    if (it == pages.end()) return std::unexpected(SystemError{38, "end"});
    std::memcpy(out.data(), it->second.data(), it->second.size());
    return it->second.size();
  }
  std::expected<std::string, SystemError> directory_path_by_id(std::uint64_t id) override {
    auto it = directories.find(id);
    if (it == directories.end()) return std::unexpected(SystemError{2, "gone"});
    return it->second;
  }
};

class FakeApi : public ChangeJournalApi {
 public:
  FakeVolume* volume = nullptr;
  // A clock that stands still: every elapsed time the journal logs is 0.
  platform::host::MonotonicTime now() override { return {}; }
  std::array<std::uint8_t, 16> identity{1};
  std::map<std::string, std::uint64_t, std::less<>> ids{{"C:\\", 5}, {"C:\\Data", 50}};

  std::optional<DriveVolume> local_drive_volume(std::string_view path) override {
    if (path.starts_with("C:\\")) return DriveVolume{"\\\\.\\C:", "C:\\"};
    return std::nullopt;
  }
  std::expected<bool, SystemError> volume_is_ntfs(std::string_view) override { return true; }
  std::expected<std::array<std::uint8_t, 16>, SystemError> volume_identity(std::string_view) override {
    return identity;
  }
  std::expected<std::unique_ptr<ChangeJournalVolume>, SystemError> open_volume(std::string_view) override {
    struct Borrowed : ChangeJournalVolume {
      FakeVolume* v;
      explicit Borrowed(FakeVolume* x) : v(x) {}
      std::expected<std::size_t, SystemError> query_journal(std::span<std::uint8_t> o) override {
        return v->query_journal(o);
      }
      std::expected<std::size_t, SystemError> read_journal(std::span<const std::uint8_t> r,
                                                           std::span<std::uint8_t> o) override {
        return v->read_journal(r, o);
      }
      std::expected<std::string, SystemError> directory_path_by_id(std::uint64_t id) override {
        return v->directory_path_by_id(id);
      }
    };
    return std::make_unique<Borrowed>(volume);
  }
  std::expected<std::uint64_t, SystemError> file_identity(std::string_view path) override {
    auto it = ids.find(path);
    if (it == ids.end()) return std::unexpected(SystemError{2, "not found"});
    return it->second;
  }
  bool path_is_within(std::string_view path, std::string_view root) override {
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '\\');
  }
};

class ChangeJournalValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    api.volume = &volume;
    volume.next = 1000;
    volume.directories = {{60, "C:\\Data\\Sub"}, {70, "C:\\Other"}};
  }
  // The warnings logged so far, in order.
  std::vector<std::string> warnings() const {
    std::vector<std::string> found;
    for (const auto& line : capture.lines()) {
      if (line.level == base::log::Level::Warn) found.push_back(line.message);
    }
    return found;
  }

  ChangeValidationStatus validate(std::int64_t token_usn, std::string_view root = "C:\\Data") {
    const auto result = validate_filesystem_changes_since_token(api, root, {api.identity, 7, token_usn}, nullptr);
    EXPECT_TRUE(result);
    return *result;
  }

  FakeVolume volume;
  FakeApi api;
  test_support::LogCapture capture;
};

TEST_F(ChangeJournalValidation, CaptureTakesTheJournalPosition) {
  const auto token = capture_filesystem_change_token(api, "C:\\Data");
  ASSERT_TRUE(token);
  EXPECT_EQ(std::get<ChangeTokenJournal>(*token), (ChangeTokenJournal{api.identity, 7, 1000}));
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_THAT(capture.lines().back().message,
              ::testing::MatchesRegex("filesystem_change_token_captured platform=windows elapsed_ms=[0-9]+"));
  EXPECT_EQ(capture_filesystem_change_token(api, "/home/user"), FilesystemChangeToken{ChangeTokenUnavailable{}});
  EXPECT_EQ(capture_filesystem_change_token(*make_unsupported_change_journal_api(), "/"),
            FilesystemChangeToken{ChangeTokenUnavailable{}});
}

TEST_F(ChangeJournalValidation, NothingWrittenSinceIsCleanWithoutReadingAPage) {
  EXPECT_EQ(validate(1000), ChangeValidationStatus::clean);
  EXPECT_EQ(volume.reads, 0);
  EXPECT_THAT(
      capture.lines().back().message,
      ::testing::MatchesRegex("filesystem_change_validation_finished platform=windows status=clean elapsed_ms=[0-9]+"));
}

TEST_F(ChangeJournalValidation, DecidesByTheParentsOfTheRecords) {
  volume.pages[500] = page(800, {{.file = 1, .parent = 70, .usn = 500}, {.file = 2, .parent = 70, .usn = 600}});
  volume.pages[800] = page(800, {});
  EXPECT_EQ(validate(500), ChangeValidationStatus::clean);

  volume.pages[800] = page(900, {{.file = 3, .parent = 60, .usn = 850}});
  EXPECT_EQ(validate(500), ChangeValidationStatus::changed);

  volume.pages[500] = page(600, {{.file = 50, .parent = 5, .usn = 500}});
  EXPECT_EQ(validate(500), ChangeValidationStatus::changed);  // the root itself

  volume.pages[500] = page(600, {{.file = 9, .parent = 99, .usn = 500}});
  EXPECT_EQ(validate(500), ChangeValidationStatus::history_unavailable);  // parent gone
}

TEST_F(ChangeJournalValidation, RecordsWrittenDuringTheValidationDoNotCount) {
  volume.pages[500] = page(2000, {{.file = 1, .parent = 70, .usn = 500}, {.file = 2, .parent = 60, .usn = 1000}});
  EXPECT_EQ(validate(500), ChangeValidationStatus::clean);
}

TEST_F(ChangeJournalValidation, AJournalThatCannotProveAnythingIsNeverClean) {
  EXPECT_EQ(validate(1001), ChangeValidationStatus::history_unavailable);
  volume.lowest = 600;
  EXPECT_EQ(validate(500), ChangeValidationStatus::history_unavailable);
  volume.lowest = 0;
  volume.journal_id = 8;
  EXPECT_EQ(validate(500), ChangeValidationStatus::history_unavailable);
  volume.journal_id = 7;
  EXPECT_EQ(validate(500, "C:\\"), ChangeValidationStatus::changed);  // the volume root

  volume.pages[500] = page(600, {{.usn = 500, .major = 3}});
  EXPECT_EQ(validate(500), ChangeValidationStatus::history_unavailable);
  ASSERT_FALSE(warnings().empty());
  EXPECT_EQ(warnings().back(), "windows_change_validation_failed error=unsupported USN record version: 3.0");

  EXPECT_EQ(validate(500, "/srv/data"), ChangeValidationStatus::history_unavailable);
  EXPECT_EQ(warnings().back(),
            "windows_change_validation_failed error=scan root is not on a supported local drive-letter volume");
}

TEST_F(ChangeJournalValidation, CancellationAnswersScanCancelled) {
  const auto result =
      validate_filesystem_changes_since_token(api, "C:\\Data", {api.identity, 7, 500}, [] { return true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().diagnostic, "scan cancelled");
  EXPECT_EQ(result.error().code, CoreErrorCode::OperationCancelled);
}

TEST(UsnReadRequest, HasTheDocumentedLayout) {
  const auto r = usn_read_request(0x1122, 0x77);
  std::int64_t cursor = 0;
  std::uint32_t mask = 0;
  std::uint64_t journal = 0;
  std::uint16_t min_major = 0, max_major = 0;
  std::memcpy(&cursor, r.data(), 8);
  std::memcpy(&mask, r.data() + 8, 4);
  std::memcpy(&journal, r.data() + 32, 8);
  std::memcpy(&min_major, r.data() + 40, 2);
  std::memcpy(&max_major, r.data() + 42, 2);
  EXPECT_EQ(cursor, 0x1122);
  EXPECT_EQ(mask, 0x7FFFFFFFU);
  EXPECT_EQ(journal, 0x77U);
  EXPECT_EQ(min_major, 2);
  EXPECT_EQ(max_major, 2);
}

TEST(UsnJournalQuery, RefusesImpossibleStates) {
  std::vector<std::uint8_t> b(80, 0);
  auto set = [&](std::int64_t next, std::int64_t lowest) {
    std::memcpy(b.data() + 16, &next, 8);
    std::memcpy(b.data() + 24, &lowest, 8);
  };
  set(10, 20);
  EXPECT_EQ(parse_usn_journal_query(b, 80).error().diagnostic, "USN readable range was reversed");
  set(-1, 0);
  EXPECT_EQ(parse_usn_journal_query(b, 80).error().diagnostic, "USN next cursor was negative");
  set(10, -1);
  EXPECT_EQ(parse_usn_journal_query(b, 80).error().diagnostic, "USN lowest valid cursor was negative");
  set(10, 0);
  EXPECT_EQ(parse_usn_journal_query(b, 55).error().diagnostic, "USN query result was truncated");
  EXPECT_EQ(parse_usn_journal_query(b, 81).error().diagnostic, "USN query length exceeded the buffer");
  EXPECT_EQ(parse_usn_journal_query(b, 56)->next_usn, 10);
}

}  // namespace
}  // namespace quillmere::core::filesystem
