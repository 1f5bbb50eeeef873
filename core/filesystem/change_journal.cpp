#include "core/filesystem/change_journal.h"

#include <chrono>
#include <cstring>
#include <unordered_map>

#include "core/filesystem/scan_log.h"
#include "platform/error/bounded_text.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::filesystem {
namespace {

constexpr std::string_view kChangeJournalLogTarget = "quillmere_platform::windows::change_tracking";
constexpr std::uint32_t kReasonMaskWithoutClose = 0x7FFFFFFF;
constexpr std::size_t kRecordHeaderBytes = 60;

template <typename T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;  // the machine is little-endian, as the journal's layout
}

template <typename T>
void write_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

CoreError malformed_journal(std::string text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::Platform, std::move(text));
}

CoreError journal_failure(std::string text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::move(text));
}

CoreError journal_scan_cancelled() {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationCancelled,
                                        std::string(kJournalScanCancelledText));
}

bool is_safe_single_component(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t unit : name) {
    if (unit == 0 || unit == u'/' || unit == u'\\' || unit == u':') return false;
  }
  return true;
}

class UnsupportedApi final : public ChangeJournalApi {
 public:
  std::optional<DriveVolume> local_drive_volume(std::string_view) override { return std::nullopt; }
  std::expected<bool, SystemError> volume_is_ntfs(std::string_view) override { return false; }
  std::expected<std::array<std::uint8_t, 16>, SystemError> volume_identity(std::string_view) override {
    return std::unexpected(SystemError{50, "unsupported"});
  }
  std::expected<std::unique_ptr<ChangeJournalVolume>, SystemError> open_volume(std::string_view) override {
    return std::unexpected(SystemError{50, "unsupported"});
  }
  std::expected<std::uint64_t, SystemError> file_identity(std::string_view) override {
    return std::unexpected(SystemError{50, "unsupported"});
  }
  bool path_is_within(std::string_view, std::string_view) override { return false; }
  // No path is on a journaled volume, so nothing is ever measured.
  platform::host::MonotonicTime now() override { return {}; }
};

std::expected<UsnJournalState, SystemError> query_usn_journal(ChangeJournalVolume& volume) {
  std::array<std::uint8_t, kUsnJournalQueryBytes> buffer{};
  const auto returned = volume.query_journal(buffer);
  if (!returned) return std::unexpected(returned.error());
  auto state = parse_usn_journal_query(buffer, *returned);
  if (!state) return std::unexpected(SystemError{0, state.error().diagnostic});
  return *state;
}

}  // namespace

std::shared_ptr<ChangeJournalApi> make_unsupported_change_journal_api() { return std::make_shared<UnsupportedApi>(); }

std::string_view change_validation_status_name(ChangeValidationStatus status) {
  switch (status) {
    case ChangeValidationStatus::clean:
      return "clean";
    case ChangeValidationStatus::changed:
      return "changed";
    case ChangeValidationStatus::history_unavailable:
      return "history_unavailable";
  }
  return "history_unavailable";
}

std::expected<UsnJournalState, CoreError> parse_usn_journal_query(std::span<const std::uint8_t> buffer,
                                                                  std::size_t returned) {
  if (returned > kUsnJournalQueryBytes || returned > buffer.size()) {
    return std::unexpected(malformed_journal("USN query length exceeded the buffer"));
  }
  if (returned <= 55) return std::unexpected(malformed_journal("USN query result was truncated"));
  UsnJournalState state;
  state.journal_id = read_le<std::uint64_t>(buffer, 0);
  state.next_usn = read_le<std::int64_t>(buffer, 16);
  state.lowest_valid_usn = read_le<std::int64_t>(buffer, 24);
  if (state.lowest_valid_usn < 0) return std::unexpected(malformed_journal("USN lowest valid cursor was negative"));
  if (state.next_usn < 0) return std::unexpected(malformed_journal("USN next cursor was negative"));
  if (state.lowest_valid_usn > state.next_usn)
    return std::unexpected(malformed_journal("USN readable range was reversed"));
  return state;
}

std::expected<UsnPage, CoreError> parse_usn_page(std::span<const std::uint8_t> buffer, std::size_t returned) {
  const std::size_t n = std::min(returned, buffer.size());
  if (n < 8 || read_le<std::int64_t>(buffer, 0) < 0) {
    return std::unexpected(malformed_journal("USN page is missing a valid next cursor"));
  }
  UsnPage page;
  page.next_cursor = read_le<std::int64_t>(buffer, 0);
  std::size_t offset = 8;
  while (offset < n) {
    if (n - offset < 4) return std::unexpected(malformed_journal("USN record is missing its length"));
    const auto length = read_le<std::uint32_t>(buffer, offset);
    if (length < kRecordHeaderBytes || length % 8 != 0) {
      return std::unexpected(malformed_journal("USN record length or alignment is invalid"));
    }
    if (length > n - offset) return std::unexpected(malformed_journal("USN record extends beyond its page"));
    const auto record = buffer.subspan(offset, length);
    const auto major = read_le<std::uint16_t>(record, 4);
    const auto minor = read_le<std::uint16_t>(record, 6);
    if (major != 2 || minor != 0) {
      return std::unexpected(
          malformed_journal("unsupported USN record version: " + std::to_string(major) + "." + std::to_string(minor)));
    }
    UsnRecordSummary summary;
    summary.file_reference = read_le<std::uint64_t>(record, 8);
    summary.parent_file_reference = read_le<std::uint64_t>(record, 16);
    summary.usn = read_le<std::int64_t>(record, 24);
    summary.reason = read_le<std::uint32_t>(record, 40);
    summary.file_attributes = read_le<std::uint32_t>(record, 52);
    if (summary.usn < 0) return std::unexpected(malformed_journal("USN record cursor is invalid"));
    const auto name_length = read_le<std::uint16_t>(record, 56);
    const auto name_offset = read_le<std::uint16_t>(record, 58);
    if (name_offset < kRecordHeaderBytes || name_offset % 2 != 0 || name_length % 2 != 0 ||
        static_cast<std::size_t>(name_offset) + name_length > length) {
      return std::unexpected(malformed_journal("USN file name range is invalid"));
    }
    summary.file_name.resize(name_length / 2);
    std::memcpy(summary.file_name.data(), record.data() + name_offset, name_length);
    if (!is_safe_single_component(summary.file_name)) {
      return std::unexpected(malformed_journal("USN file name is not a safe single path component"));
    }
    page.records.push_back(std::move(summary));
    offset += length;
  }
  return page;
}

std::expected<bool, CoreError> check_usn_page_cursors(std::int64_t requested_cursor, const UsnPage& page) {
  if (page.next_cursor < requested_cursor) return std::unexpected(malformed_journal("USN page cursor regressed"));
  if (page.next_cursor == requested_cursor) {
    if (!page.records.empty()) {
      return std::unexpected(malformed_journal("USN page contained records without advancing the cursor"));
    }
    return false;
  }
  std::optional<std::int64_t> previous;
  for (const auto& record : page.records) {
    if (record.usn < requested_cursor || record.usn >= page.next_cursor) {
      return std::unexpected(malformed_journal("USN record cursor is outside the current page range"));
    }
    if (previous && record.usn <= *previous) {
      return std::unexpected(malformed_journal("USN record cursors are not strictly increasing"));
    }
    previous = record.usn;
  }
  return true;
}

std::array<std::uint8_t, kUsnReadRequestBytes> usn_read_request(std::int64_t cursor, std::uint64_t journal_id) {
  std::array<std::uint8_t, kUsnReadRequestBytes> request{};
  write_le<std::int64_t>(request, 0, cursor);
  write_le<std::uint32_t>(request, 8, kReasonMaskWithoutClose);
  write_le<std::uint32_t>(request, 12, 0);
  write_le<std::uint64_t>(request, 16, 0);
  write_le<std::uint64_t>(request, 24, 0);
  write_le<std::uint64_t>(request, 32, journal_id);
  write_le<std::uint16_t>(request, 40, 2);
  write_le<std::uint16_t>(request, 42, 2);
  return request;
}

std::expected<ChangeValidationStatus, CoreError> read_usn_changes_below_root(
    ChangeJournalApi& api, ChangeJournalVolume& volume, std::string_view root, std::uint64_t root_identity,
    std::uint64_t journal_id, std::int64_t start_usn, std::int64_t end_usn, const CancellationCheck& cancelled) {
  std::vector<std::uint8_t> buffer(kUsnPageBytes, 0);
  std::unordered_map<std::uint64_t, bool> parent_within_root;
  std::int64_t cursor = start_usn;
  std::uint64_t pages = 0;
  std::uint64_t examined = 0;
  for (;;) {
    if (pages >= kUsnPageLimit) return std::unexpected(journal_failure("USN page count exceeded the safety limit"));
    if (cancelled && cancelled()) return std::unexpected(journal_scan_cancelled());
    if (cursor >= end_usn) return ChangeValidationStatus::clean;
    const auto request = usn_read_request(cursor, journal_id);
    const auto returned = volume.read_journal(request, buffer);
    if (!returned) {
      return std::unexpected(
          journal_failure("failed to read USN history with error code " + std::to_string(returned.error().code)));
    }
    if (*returned > buffer.size()) {
      return std::unexpected(malformed_journal("USN API returned more bytes than the output buffer"));
    }
    auto page = parse_usn_page(buffer, *returned);
    if (!page) return std::unexpected(page.error());
    const auto more = check_usn_page_cursors(cursor, *page);
    if (!more) return std::unexpected(more.error());
    if (!*more) return ChangeValidationStatus::clean;
    for (const auto& record : page->records) {
      if (record.usn >= end_usn) continue;
      if (examined >= kUsnRecordLimit)
        return std::unexpected(journal_failure("USN record count exceeded the safety limit"));
      if (record.file_reference == root_identity || record.parent_file_reference == root_identity) {
        return ChangeValidationStatus::changed;
      }
      if (auto it = parent_within_root.find(record.parent_file_reference); it != parent_within_root.end()) {
        if (it->second) return ChangeValidationStatus::changed;
        ++examined;
        continue;
      }
      if (parent_within_root.size() > kUsnParentMemoLimit - 1) return ChangeValidationStatus::history_unavailable;
      const auto parent_path = volume.directory_path_by_id(record.parent_file_reference);
      if (!parent_path) return ChangeValidationStatus::history_unavailable;
      const bool within = api.path_is_within(*parent_path, root);
      parent_within_root.emplace(record.parent_file_reference, within);
      if (within) return ChangeValidationStatus::changed;
      ++examined;
    }
    cursor = page->next_cursor;
    ++pages;
  }
}

std::expected<FilesystemChangeToken, CoreError> capture_filesystem_change_token(ChangeJournalApi& api,
                                                                                std::string_view root) {
  const auto start = api.now();
  const auto volume = api.local_drive_volume(root);
  if (!volume) return ChangeTokenUnavailable{};
  const auto ntfs = api.volume_is_ntfs(volume->root_path);
  if (!ntfs) return std::unexpected(journal_failure("failed to read filesystem type: " + ntfs.error().text));
  if (!*ntfs) return ChangeTokenUnavailable{};
  const auto identity = api.volume_identity(volume->root_path);
  if (!identity)
    return std::unexpected(journal_failure("failed to read stable volume identity: " + identity.error().text));
  auto handle = api.open_volume(volume->device_path);
  if (!handle) {
    scan_log(ScanLogLevel::info, kChangeJournalLogTarget,
             "windows_change_journal_unavailable stage=open_volume error_code=" + std::to_string(handle.error().code));
    return ChangeTokenUnavailable{};
  }
  const auto state = query_usn_journal(**handle);
  if (!state) {
    scan_log(ScanLogLevel::info, kChangeJournalLogTarget,
             "windows_change_journal_unavailable stage=query_journal error_code=" + std::to_string(state.error().code));
    return ChangeTokenUnavailable{};
  }
  scan_log(ScanLogLevel::info, kChangeJournalLogTarget,
           "filesystem_change_token_captured platform=windows elapsed_ms=" +
               std::to_string(platform::host::elapsed_ms(start, api.now())));
  return ChangeTokenJournal{*identity, state->journal_id, state->next_usn};
}

std::expected<ChangeValidationStatus, CoreError> validate_filesystem_changes_since_token(
    ChangeJournalApi& api, std::string_view root, const ChangeTokenJournal& token, const CancellationCheck& cancelled) {
  if (cancelled && cancelled()) return std::unexpected(journal_scan_cancelled());
  const auto start = api.now();

  // Either a decided status or a problem text; a problem never answers clean.
  auto decide = [&]() -> std::expected<ChangeValidationStatus, CoreError> {
    const auto volume = api.local_drive_volume(root);
    if (!volume) return std::unexpected(journal_failure("scan root is not on a supported local drive-letter volume"));
    const auto ntfs = api.volume_is_ntfs(volume->root_path);
    if (!ntfs) return std::unexpected(journal_failure("failed to validate filesystem type: " + ntfs.error().text));
    if (!*ntfs) return ChangeValidationStatus::history_unavailable;
    const auto identity = api.volume_identity(volume->root_path);
    if (!identity)
      return std::unexpected(journal_failure("failed to validate stable volume identity: " + identity.error().text));
    if (*identity != token.volume_identity) return ChangeValidationStatus::history_unavailable;
    auto handle = api.open_volume(volume->device_path);
    if (!handle) return std::unexpected(journal_failure("failed to open USN volume handle: " + handle.error().text));
    const auto state = query_usn_journal(**handle);
    if (!state) return std::unexpected(journal_failure("failed to query USN journal: " + state.error().text));
    if (state->journal_id != token.journal_id || token.next_usn < state->lowest_valid_usn ||
        token.next_usn > state->next_usn) {
      return ChangeValidationStatus::history_unavailable;
    }
    if (token.next_usn == state->next_usn) return ChangeValidationStatus::clean;
    const auto root_identity = api.file_identity(root);
    if (!root_identity)
      return std::unexpected(journal_failure("failed to read scan root identity: " + root_identity.error().text));
    const auto volume_root_identity = api.file_identity(volume->root_path);
    if (!volume_root_identity) {
      return std::unexpected(
          journal_failure("failed to read volume root identity: " + volume_root_identity.error().text));
    }
    if (*root_identity == *volume_root_identity) return ChangeValidationStatus::changed;
    return read_usn_changes_below_root(api, **handle, root, *root_identity, token.journal_id, token.next_usn,
                                       state->next_usn, cancelled);
  };

  auto decided = decide();
  ChangeValidationStatus status;
  if (decided) {
    status = *decided;
  } else {
    if (cancelled && cancelled()) return std::unexpected(journal_scan_cancelled());
    scan_log(
        ScanLogLevel::warn, kChangeJournalLogTarget,
        "windows_change_validation_failed error=" + platform::error::bounded_message_text(decided.error().diagnostic));
    status = ChangeValidationStatus::history_unavailable;
  }
  scan_log(ScanLogLevel::info, kChangeJournalLogTarget,
           "filesystem_change_validation_finished platform=windows status=" +
               std::string(change_validation_status_name(status)) +
               " elapsed_ms=" + std::to_string(platform::host::elapsed_ms(start, api.now())));
  return status;
}

}  // namespace quillmere::core::filesystem
