#pragma once

// Firefox keeps its saved passwords in a JSON file of the profile ("logins.json",
// encrypted with the key in "key4.db"), not in SQLite, and a copy of it beside it
// ("logins-backup.json") that it restores from when the file is lost. Counting
// reads the length of the "logins" array (of the copy when it holds more); the
// details list each login's host; cleaning empties the array, and what the file
// keeps about those passwords (breached ones, dismissed alerts), in both files,
// and keeps every other byte exactly as it was (members, their order, number
// spellings, white space), replacing each file through a temporary file and an
// atomic rename. The key store is left alone: it also holds the keys of the
// user's certificates and the primary password.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/browser_database.h"

namespace quillmere::core::privacy {

inline constexpr std::uint64_t kFirefoxLoginsLimit = 67'108'864;  // 64 MiB
inline constexpr std::size_t kFirefoxLoginsDepthLimit = 128;
inline constexpr std::string_view kFirefoxLoginsBackupName = "logins-backup.json";

// Where the "logins" array of a logins document lies in its text.
struct FirefoxLoginsArray {
  std::size_t begin = 0;  // the "["
  std::size_t end = 0;    // one past the "]"
  std::uint64_t element_count = 0;
};

// The "logins" array of the document's top-level object (or of the one-element
// array that holds it, when `allow_sequence_form`); none when the text is not
// JSON, is nested deeper than 128 levels, has anything but white space after
// it, names "logins" twice, or has no "logins" array.
[[nodiscard]] std::optional<FirefoxLoginsArray> locate_firefox_logins(std::string_view text, bool allow_sequence_form);

// `path` is a canonical path (resolve_browser_database_identity).
[[nodiscard]] std::expected<std::uint64_t, CoreError> count_firefox_saved_logins(const std::filesystem::path& path,
                                                                                 PrivacyTimeRange range);
// Whether the cleaning knows the form of the file and of its backup (an object with a "logins" array).
[[nodiscard]] bool firefox_saved_logins_cleanable(const std::filesystem::path& path);
// The count found before the cleaning; a failure after the file was replaced
// says the data may have changed.
[[nodiscard]] std::expected<std::uint64_t, CoreError> clean_firefox_saved_logins(const std::filesystem::path& path,
                                                                                 PrivacyTimeRange range);
// The logins in file order, `offset` skipped, at most `limit`, each with count 1.
[[nodiscard]] std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_firefox_saved_login_details(
    const std::filesystem::path& path, std::uint64_t offset, std::uint32_t limit);

}  // namespace quillmere::core::privacy
