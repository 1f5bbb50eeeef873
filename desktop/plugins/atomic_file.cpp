#include "desktop/plugins/atomic_file.h"

#include <fmt/format.h>

#include <cerrno>

#include "platform/error/io_error.h"
#include "platform/host/durable_document.h"
#include "platform/host/paths.h"

namespace quillmere::desktop::plugins {

std::expected<void, platform::error::PlatformError> write_file_atomically(const std::filesystem::path& file,
                                                                          std::string_view text) {
  // Settings and window state go to the application's folder, the autostart
  // entry to a folder shared with other programs: create owner-only, change nothing.
  (void)platform::host::create_owner_only_directories(file.parent_path());
  auto written = platform::host::write_document_durably(file, text);
  if (written) return {};
  const auto& failure = written.error();
  const bool replacing = failure.step == platform::host::DocumentWriteStep::replace;
  const std::error_code cause(static_cast<int>(failure.cause.os_code.value_or(EIO)), std::generic_category());
  return std::unexpected(platform::error::platform_error_with_io_cause(
      platform::error::PlatformErrorCode::Io,
      replacing ? fmt::format("could not replace {}: {}", file.string(), failure.cause.message)
                : fmt::format("could not write {}: {}", failure.temporary.string(), failure.cause.message),
      cause));
}

}  // namespace quillmere::desktop::plugins
