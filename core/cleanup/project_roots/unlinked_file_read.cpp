#include "core/cleanup/project_roots/unlinked_file_read.h"

#include <array>
#include <span>

#include "platform/host/file_content.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup::project_roots {

namespace host = platform::host;
using platform::error::IoError;
using platform::error::IoErrorKind;

std::expected<std::string, UnlinkedFileReadError> read_unlinked_regular_file(const std::filesystem::path& path,
                                                                             std::uint64_t max_bytes) {
  const auto inspected = host::symlink_status(path);
  if (!inspected) {
    const auto failure = inspected.error().kind == IoErrorKind::NotFound ? UnlinkedFileReadFailure::not_found
                                                                         : UnlinkedFileReadFailure::inspect_failed;
    return std::unexpected(UnlinkedFileReadError{failure, inspected.error()});
  }
  if (!inspected->is_regular_file())
    return std::unexpected(UnlinkedFileReadError{UnlinkedFileReadFailure::not_regular, {}});
  if (inspected->size > max_bytes)
    return std::unexpected(UnlinkedFileReadError{UnlinkedFileReadFailure::too_large, {}});

  auto file = host::open_file_for_content_read(path);
  if (!file) return std::unexpected(UnlinkedFileReadError{UnlinkedFileReadFailure::read_failed, file.error()});
  const auto opened = host::status_of(file->get());
  if (!opened) return std::unexpected(UnlinkedFileReadError{UnlinkedFileReadFailure::read_failed, opened.error()});
  if (!opened->is_regular_file() || opened->identity != inspected->identity) {
    return std::unexpected(UnlinkedFileReadError{UnlinkedFileReadFailure::changed, {}});
  }

  std::string content;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    auto got = host::read_file_next(file->get(), std::span(buffer));
    if (!got) return std::unexpected(UnlinkedFileReadError{UnlinkedFileReadFailure::read_failed, got.error()});
    if (*got == 0) break;
    // The file may have grown since its size was read.
    if (content.size() + *got > max_bytes) {
      return std::unexpected(UnlinkedFileReadError{UnlinkedFileReadFailure::too_large, {}});
    }
    content.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return content;
}

std::string unlinked_file_error_text(const IoError& error) { return host::content_read_error_text(error); }

}  // namespace quillmere::core::cleanup::project_roots
