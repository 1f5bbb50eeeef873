#pragma once

// Where a volume's change journal stood before a scan, kept with the scan's
// index so that a later validation can ask what changed since.

#include <array>
#include <cstdint>
#include <variant>

namespace quillmere::core::filesystem {

struct ChangeTokenUnavailable {
  bool operator==(const ChangeTokenUnavailable&) const = default;
};

struct ChangeTokenJournal {
  std::array<std::uint8_t, 16> volume_identity{};
  std::uint64_t journal_id = 0;
  std::int64_t next_usn = 0;
  bool operator==(const ChangeTokenJournal&) const = default;
};

using FilesystemChangeToken = std::variant<ChangeTokenUnavailable, ChangeTokenJournal>;

enum class ChangeValidationStatus { clean, changed, history_unavailable };

}  // namespace quillmere::core::filesystem
