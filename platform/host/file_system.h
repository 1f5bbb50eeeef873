#pragma once

// The file-system calls core makes, in terms every host can serve. Entries are
// named relative to an open directory wherever a tree is walked: the name is
// then looked up in the directory that was checked, never through a path whose
// parents could be swapped for links meanwhile. Failures are IoErrors; no host
// error number reaches core.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/file_status.h"

namespace quillmere::platform::host {

using error::IoError;

// --- directories --------------------------------------------------------

enum class FinalLink : std::uint8_t { refuse, follow };

// Opens a directory for listing and for lookups inside it.
[[nodiscard]] std::expected<UniqueDescriptor, IoError> open_directory(const std::filesystem::path& path,
                                                                      FinalLink final_link = FinalLink::refuse);
// Opens the subdirectory `name` of an open directory, never through a link.
[[nodiscard]] std::expected<UniqueDescriptor, IoError> open_directory_at(NativeDescriptor directory, const char* name);
// The same for lookups, renames and removals inside it only (it cannot be listed), so a folder
// the user may pass through but not read opens too.
[[nodiscard]] std::expected<UniqueDescriptor, IoError> open_directory_for_lookups_at(NativeDescriptor directory,
                                                                                     const char* name);
// The failure means the process (or the system) has no descriptor left: a
// limit of the process, not a property of the entry.
[[nodiscard]] bool is_out_of_descriptors(const IoError& error) noexcept;

// A wide parallel walk holds one descriptor per directory being walked, more
// than the usual soft limit: raises it once (best effort).
void raise_open_file_limit_once();

// --- entries --------------------------------------------------------------

// The status of `name` inside `directory` (kNoDescriptor: `name` is a path),
// never following a final link.
[[nodiscard]] std::expected<EntryStatus, IoError> status_at(NativeDescriptor directory, const char* name);
[[nodiscard]] std::expected<EntryStatus, IoError> status_of(NativeDescriptor descriptor);
[[nodiscard]] std::expected<EntryStatus, IoError> symlink_status(const std::filesystem::path& path);
// The status of what the path leads to, links followed.
[[nodiscard]] std::expected<EntryStatus, IoError> status(const std::filesystem::path& path);
// Whether anything (a link included) stands at the path.
[[nodiscard]] bool entry_exists(const std::filesystem::path& path);

// Opens the entry itself (never what a link points to) without reading it:
// while it is open its identity cannot be reused by another file.
[[nodiscard]] std::expected<UniqueDescriptor, IoError> open_entry(const std::filesystem::path& path);
// The same for `name` inside `directory` (kNoDescriptor: `name` is a path).
[[nodiscard]] std::expected<UniqueDescriptor, IoError> open_entry_at(NativeDescriptor directory, const char* name);

// Removes a file (or link), or an empty directory, named inside `directory`
// (kNoDescriptor: `name` is a path).
[[nodiscard]] std::expected<void, IoError> remove_at(NativeDescriptor directory, const char* name, bool is_directory);
// An owner-only directory, not recursively. The mode is set, not asked of the umask, which
// can widen it (umask 0) as well as leave the owner locked out (umask 0777).
[[nodiscard]] std::expected<void, IoError> create_private_directory(const std::filesystem::path& path);
// The same for `name` inside `directory`.
[[nodiscard]] std::expected<void, IoError> create_private_directory_at(NativeDescriptor directory, const char* name);
// A folder of this user's caches: missing parents are created as usual, the folder itself
// owner-only, and a folder already there with wider modes is narrowed to owner-only.
[[nodiscard]] std::expected<void, IoError> open_private_cache_folder(const std::filesystem::path& path);
// A rename that never replaces an existing entry (AlreadyExists instead).
[[nodiscard]] std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);
// The same with each name looked up inside its directory.
[[nodiscard]] std::expected<void, IoError> rename_no_replace_at(NativeDescriptor from_directory, const char* from,
                                                                NativeDescriptor to_directory, const char* to);
// A rename that replaces the target, on disk (its folder flushed) when it returns.
[[nodiscard]] std::expected<void, IoError> replace_file_durably(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

// --- whole files ------------------------------------------------------------

// The whole file, or nullopt when it holds more than `limit` bytes. A pipe or
// device planted at the name reads as empty instead of blocking.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> read_file_bounded(const std::filesystem::path& path,
                                                                                   std::uint64_t limit);
// The program's own files (its log, locks, settings and window state) are regular files at a name
// only the program uses: what else stands there (a link, a pipe, a device, a socket, a folder) would
// redirect a write, block the open for good or stop the area it belongs to. Such an entry is renamed
// aside, to "<name>.unusable" (or "<name>.unusable-2", -3, ... when that is taken), before the name
// is opened again; a file is never opened through a final link and never waits for a peer. A folder
// at the name may hold what someone keeps: it stays, and the open fails with IsADirectory.
enum class OwnFileAccess : std::uint8_t {
  read,            // an existing file, read only
  append_private,  // created owner-only when missing, written at its end
  lock,            // created owner-only when missing, read and written (for an advisory lock)
};
struct OpenedOwnFile {
  UniqueDescriptor file;
  std::optional<std::filesystem::path> set_aside;  // where a non-regular entry at the name went
};
[[nodiscard]] std::expected<OpenedOwnFile, IoError> open_own_file(const std::filesystem::path& path,
                                                                  OwnFileAccess access);
// An own file read whole as read_file_bounded does; a non-regular entry is set aside as above and
// the name then reads as missing (NotFound).
struct OwnFileText {
  std::optional<std::string> bytes;  // nullopt: more than `limit` bytes
  std::optional<std::filesystem::path> set_aside;
};
[[nodiscard]] std::expected<OwnFileText, IoError> read_own_file_bounded(const std::filesystem::path& path,
                                                                        std::uint64_t limit);
// Documents are written by write_document_durably (durable_document.h): nothing here opens an
// existing name to write into it.
// Creates a new owner-only file (the name must be free; never through a link) and writes
// `content`, without flushing it: for caches, which may lose an entry but never show it to others.
[[nodiscard]] std::expected<void, IoError> write_private_new_file(const std::filesystem::path& path,
                                                                  std::string_view content);
// Where writing a file that must be whole on disk stopped: at making it, or at writing and
// flushing its bytes (the file is removed again then, so that the name is free for another try).
struct NewFileFailure {
  enum class Stage : std::uint8_t { create, write };
  Stage stage = Stage::create;
  IoError error;
};
// As write_private_new_file, and on disk when it returns.
[[nodiscard]] std::expected<void, NewFileFailure> write_private_new_file_durably(const std::filesystem::path& path,
                                                                                 std::string_view content);

// A small text file (a settings file of the desktop, say) read whole; none
// when it cannot be read.
[[nodiscard]] std::optional<std::string> read_small_text_file(const std::filesystem::path& path);

// --- one listing of a directory ------------------------------------------

// What a listing says an entry is, without a status read.
enum class ListedKind : std::uint8_t { unknown, file, link, directory };

struct ListedEntry {
  std::string name;
  ListedKind kind = ListedKind::unknown;
};

// An open directory being read, entry by entry. Reading is for one thread;
// the descriptor may serve lookups and removals from several threads at once.
class DirectoryReader {
 public:
  // Opens `name` inside `directory` (kNoDescriptor: `name` is a path) without
  // following a final link.
  [[nodiscard]] static std::expected<DirectoryReader, IoError> open_at(NativeDescriptor directory, const char* name);

  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&& other) noexcept;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader();

  // The next entry ("." and ".." are skipped), none at the end.
  [[nodiscard]] std::expected<std::optional<ListedEntry>, IoError> next();
  [[nodiscard]] FileIdentity identity() const noexcept { return identity_; }
  [[nodiscard]] NativeDescriptor descriptor() const noexcept;

 private:
  DirectoryReader(void* stream, FileIdentity identity) noexcept : stream_(stream), identity_(identity) {}
  void* stream_ = nullptr;
  FileIdentity identity_;
};

}  // namespace quillmere::platform::host
