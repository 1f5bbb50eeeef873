#pragma once

// The one way the program writes a document: whole or not at all, and never through a name that
// stands. The new content goes to a file made for this write alone (a random name beside the
// target, created exclusively, owner-only), is flushed to disk and renamed over the target; the
// folder is flushed so the rename survives a power cut. Nothing planted at any name (a link, a
// file another account left) is opened for writing: a link at the target is replaced by the
// rename, never followed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/error/io_error.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::host {

// The step of a write that failed.
enum class DocumentWriteStep : std::uint8_t {
  create,   // the temporary file could not be made
  write,    // its content could not be written, flushed or closed
  replace,  // it could not be renamed over the target
};

struct DocumentWriteFailure {
  DocumentWriteStep step = DocumentWriteStep::create;
  // The temporary file's name (already removed again); for a failed create, the name tried last.
  std::filesystem::path temporary;
  error::IoError cause;

  // "<step label>: kind=<kind> os_code=... error=<text>", the labels "create temporary document",
  // "write document" and "replace document".
  [[nodiscard]] error::PlatformError platform_error() const;
};

struct DocumentWriteOptions {
  // Runs once the temporary file is complete and closed, before it replaces the target, with the
  // temporary file's name (to take its identity, say).
  std::function<void(const std::filesystem::path& temporary)> before_replace;
};

// Writes `content` to `target` as above. The folder must exist. On any failure the temporary
// file is removed and the target keeps what it held.
[[nodiscard]] std::expected<void, DocumentWriteFailure> write_document_durably(
    const std::filesystem::path& target, std::string_view content, const DocumentWriteOptions& options = {});

// Creates `target` only when nothing has that name yet (a response file that
// another process must not be able to prepare in advance), writes and flushes
// it. Fails with an AlreadyExists I/O error when the name is taken, link or not.
[[nodiscard]] std::expected<void, error::PlatformError> create_new_document(const std::filesystem::path& target,
                                                                            std::string_view content,
                                                                            std::uint32_t permissions = 0600);

}  // namespace quillmere::platform::host
