#pragma once

// Validation of a cached scan against a volume's change journal: the position
// captured before the scan, and a later read of every journal record written
// since that decides whether anything at or below the scan root changed. The
// journal is reached through ChangeJournalApi; where a machine has none, the
// API answers that no drive-letter volume holds the root and every token is
// Unavailable, which the cache treats as changed.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/change_token.h"
#include "core/shared/error/core_error.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::filesystem {

inline constexpr std::string_view kJournalScanCancelledText = "scan cancelled";
inline constexpr std::size_t kUsnPageBytes = 1'048'576;
inline constexpr std::uint64_t kUsnPageLimit = 16'384;
inline constexpr std::uint64_t kUsnRecordLimit = 10'000'000;
inline constexpr std::size_t kUsnParentMemoLimit = 100'000;
inline constexpr std::size_t kUsnJournalQueryBytes = 80;
inline constexpr std::size_t kUsnReadRequestBytes = 48;

using shared::error::CoreError;

// A failed call of the volume API: its error code and text.
struct SystemError {
  std::uint32_t code = 0;
  std::string text;
};

// One open volume device.
class ChangeJournalVolume {
 public:
  virtual ~ChangeJournalVolume() = default;
  // Query of the journal's state into `out`; answers the bytes written.
  virtual std::expected<std::size_t, SystemError> query_journal(std::span<std::uint8_t> out) = 0;
  // One read of journal records for the 48-byte request into `out`.
  virtual std::expected<std::size_t, SystemError> read_journal(std::span<const std::uint8_t> request,
                                                               std::span<std::uint8_t> out) = 0;
  // Current path of the directory with this file reference number (opened by
  // id without following links); fails when it is gone.
  virtual std::expected<std::string, SystemError> directory_path_by_id(std::uint64_t file_reference) = 0;
};

class ChangeJournalApi {
 public:
  struct DriveVolume {
    std::string device_path;
    std::string root_path;
  };
  virtual ~ChangeJournalApi() = default;
  // The drive-letter volume of a path; none for every other path.
  virtual std::optional<DriveVolume> local_drive_volume(std::string_view path) = 0;
  virtual std::expected<bool, SystemError> volume_is_ntfs(std::string_view volume_root) = 0;
  virtual std::expected<std::array<std::uint8_t, 16>, SystemError> volume_identity(std::string_view volume_root) = 0;
  virtual std::expected<std::unique_ptr<ChangeJournalVolume>, SystemError> open_volume(
      std::string_view device_path) = 0;
  virtual std::expected<std::uint64_t, SystemError> file_identity(std::string_view path) = 0;
  virtual bool path_is_within(std::string_view path, std::string_view root) = 0;
  // The steady time of the clock the facilities behind the journal were handed, which the elapsed
  // times of the journal's log lines are measured on.
  virtual platform::host::MonotonicTime now() = 0;
};

// The API of a machine without change journals: no path is on a drive-letter volume.
[[nodiscard]] std::shared_ptr<ChangeJournalApi> make_unsupported_change_journal_api();

struct UsnJournalState {
  std::uint64_t journal_id = 0;
  std::int64_t lowest_valid_usn = 0;
  std::int64_t next_usn = 0;
};

struct UsnRecordSummary {
  std::u16string file_name{};
  std::uint64_t file_reference = 0;
  std::uint64_t parent_file_reference = 0;
  std::int64_t usn = 0;
  std::uint32_t reason = 0;
  std::uint32_t file_attributes = 0;
};

struct UsnPage {
  std::int64_t next_cursor = 0;
  std::vector<UsnRecordSummary> records;
};

using CancellationCheck = std::function<bool()>;

// A journal that answers malformed data fails with Platform, a cancelled read with OperationCancelled,
// a read past the safety limits with OperationFailed; the diagnostic is the text the log shows.
[[nodiscard]] std::expected<UsnJournalState, CoreError> parse_usn_journal_query(std::span<const std::uint8_t> buffer,
                                                                                std::size_t returned);
[[nodiscard]] std::expected<UsnPage, CoreError> parse_usn_page(std::span<const std::uint8_t> buffer,
                                                               std::size_t returned);
// More records to read (true), or none (false).
[[nodiscard]] std::expected<bool, CoreError> check_usn_page_cursors(std::int64_t requested_cursor, const UsnPage& page);
// The 48-byte read request for one page.
[[nodiscard]] std::array<std::uint8_t, kUsnReadRequestBytes> usn_read_request(std::int64_t cursor,
                                                                              std::uint64_t journal_id);

[[nodiscard]] std::expected<ChangeValidationStatus, CoreError> read_usn_changes_below_root(
    ChangeJournalApi& api, ChangeJournalVolume& volume, std::string_view root, std::uint64_t root_identity,
    std::uint64_t journal_id, std::int64_t start_usn, std::int64_t end_usn, const CancellationCheck& cancelled);

[[nodiscard]] std::expected<FilesystemChangeToken, CoreError> capture_filesystem_change_token(ChangeJournalApi& api,
                                                                                              std::string_view root);

// The status, or OperationCancelled with exactly "scan cancelled".
[[nodiscard]] std::expected<ChangeValidationStatus, CoreError> validate_filesystem_changes_since_token(
    ChangeJournalApi& api, std::string_view root, const ChangeTokenJournal& token, const CancellationCheck& cancelled);

[[nodiscard]] std::string_view change_validation_status_name(ChangeValidationStatus status);

}  // namespace quillmere::core::filesystem
