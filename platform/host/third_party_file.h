#pragma once

// Files of other programs (a media player's settings, a playlist) that a
// privacy clear rewrites. Such a file is never truncated in place and never
// written through a link: the new content goes to a temporary file beside it,
// is flushed, and replaces the file by an atomic rename, and only when the
// name still holds the very file that was read (same identity, size and
// modification time). A crash leaves either the old file or the new one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/io_error.h"
#include "platform/host/file_status.h"

namespace quillmere::platform::host {

// What a file was when it was read.
struct ThirdPartyFileSnapshot {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  friend bool operator==(const ThirdPartyFileSnapshot&, const ThirdPartyFileSnapshot&) = default;
};

struct ThirdPartyFile {
  std::string content;
  ThirdPartyFileSnapshot snapshot;
};

// The whole regular file (never through a final link), or none when nothing
// is at the name. A file holding more than `limit` bytes fails with FileTooLarge;
// anything but a regular file with InvalidInput.
[[nodiscard]] std::expected<std::optional<ThirdPartyFile>, error::IoError> read_third_party_file(
    const std::filesystem::path& path, std::uint64_t limit);

enum class ReplaceFailureStage : std::uint8_t {
  // The name no longer holds the file that was read: nothing was written.
  changed,
  // The temporary file could not be made; the file is as it was.
  write,
  // The rename failed; the file is as it was.
  replace,
};

struct ReplaceFailure {
  ReplaceFailureStage stage = ReplaceFailureStage::write;
  error::IoError error;
};

// Replaces the file that `snapshot` describes with `content`, keeping its
// permission bits (and its owner when the process may set it). The new content
// is written first to `temporary_name` beside it (created new, never reused),
// or to a name derived from the file's own when none is given.
[[nodiscard]] std::expected<void, ReplaceFailure> replace_third_party_file(const std::filesystem::path& path,
                                                                           const ThirdPartyFileSnapshot& snapshot,
                                                                           std::string_view content,
                                                                           std::string_view temporary_name = {});

}  // namespace quillmere::platform::host
