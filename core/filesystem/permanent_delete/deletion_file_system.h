#pragma once

// The few file-system steps the deletion engine takes, behind one interface so
// that tests can fail or disturb any single step (tests run as root, where file
// modes deny nothing). Every step answers the host's IoError on failure.
//
// Entries are named relative to an open directory wherever the engine walks a
// tree: a name is then looked up in the directory that was checked, never
// through a path whose parents could be swapped for links meanwhile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/file_status.h"
#include "platform/host/file_system.h"

namespace quillmere::core::filesystem::permanent_delete {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::host::EntryStatus;
using platform::host::FileIdentity;
using platform::host::ListedKind;
using platform::host::NativeDescriptor;

// An open directory being read. Reading is for one thread; the descriptor may
// serve lookups and removals from several threads at once.
class DirectoryStream {
 public:
  virtual ~DirectoryStream() = default;
  // The next entry name ("." and ".." are skipped), none at the end.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, IoError> next() = 0;
  // The kind of the entry `next` last answered, as the listing says; only a
  // hint, since the entry can change before it is used.
  [[nodiscard]] virtual ListedKind last_kind() const { return ListedKind::unknown; }
  // The identity of the directory actually opened.
  [[nodiscard]] virtual FileIdentity identity() const = 0;
  // The descriptor for lookups relative to this directory; kNoDescriptor for
  // streams that have none.
  [[nodiscard]] virtual NativeDescriptor descriptor() const = 0;
};

// A directory a walk holds open, only for lookups inside it (it lists nothing).
class HeldDirectory final : public DirectoryStream {
 public:
  HeldDirectory(NativeDescriptor descriptor, FileIdentity identity) : descriptor_(descriptor), identity_(identity) {}
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> next() override { return std::nullopt; }
  [[nodiscard]] FileIdentity identity() const override { return identity_; }
  [[nodiscard]] NativeDescriptor descriptor() const override { return descriptor_; }

 private:
  NativeDescriptor descriptor_;
  FileIdentity identity_;
};

// A directory held open only for lookups, renames and removals inside it
// (it lists nothing); it owns its descriptor.
class LookupDirectory final : public DirectoryStream {
 public:
  LookupDirectory(platform::host::UniqueDescriptor descriptor, FileIdentity identity)
      : descriptor_(std::move(descriptor)), identity_(identity) {}
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> next() override { return std::nullopt; }
  [[nodiscard]] FileIdentity identity() const override { return identity_; }
  [[nodiscard]] NativeDescriptor descriptor() const override { return descriptor_.get(); }

 private:
  platform::host::UniqueDescriptor descriptor_;
  FileIdentity identity_;
};

// One entry: by name inside an open directory, or (parent null) by its
// absolute path, held in `name`. Where a named entry lies is kept in pieces,
// the folder's own entry or its path as text, and made into a whole path only
// for texts and test hooks: a deep tree then builds no path per entry.
struct EntryRef {
  EntryRef(const DirectoryStream* parent, std::string_view name, std::string_view folder_text = {},
           const EntryRef* folder = nullptr)
      : parent(parent), name(name), folder_text(folder_text), folder(folder) {}

  const DirectoryStream* parent = nullptr;
  std::string_view name;
  std::string_view folder_text;
  const EntryRef* folder = nullptr;

  [[nodiscard]] std::filesystem::path path() const {
    if (folder != nullptr) return folder->path() / name;
    if (!folder_text.empty()) return std::filesystem::path(folder_text) / name;
    return std::filesystem::path(name);
  }
};

// An item opened without following a link, and kept open: while it is open,
// its inode number cannot be given to another file, so an identity compared
// against it stays meaningful.
using OpenedEntry = platform::host::UniqueDescriptor;

class DeletionFileSystem {
 public:
  virtual ~DeletionFileSystem() = default;

  // The entry's own status (a link is not followed).
  [[nodiscard]] virtual std::expected<EntryStatus, IoError> status(const EntryRef& entry) const;
  // Opens a directory without following a final link.
  [[nodiscard]] virtual std::expected<std::unique_ptr<DirectoryStream>, IoError> open_directory(
      const EntryRef& entry) const;
  // Opens a directory for lookups inside it only (no read permission needed),
  // without following a final link.
  [[nodiscard]] virtual std::expected<std::unique_ptr<DirectoryStream>, IoError> open_lookup_directory(
      const EntryRef& entry) const;
  // Removes a file (or link) or an empty directory.
  [[nodiscard]] virtual std::expected<void, IoError> remove(const EntryRef& entry, bool directory) const;

  // Opens the item itself (never what a link points to) and reads its status through the handle.
  [[nodiscard]] virtual std::expected<OpenedEntry, IoError> open_entry(const std::filesystem::path& path) const;
  [[nodiscard]] virtual std::expected<EntryStatus, IoError> status_of(const OpenedEntry& entry) const;
  // A private directory (owner-only), not recursively.
  [[nodiscard]] virtual std::expected<void, IoError> create_directory(const std::filesystem::path& path) const;
  // A rename that never replaces an existing entry (AlreadyExists instead).
  [[nodiscard]] virtual std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                                                       const std::filesystem::path& to) const;

  // The same three steps by name inside an open directory (the entry's path
  // is for texts only): a deep tree costs no walk of its whole path.
  [[nodiscard]] virtual std::expected<OpenedEntry, IoError> open_entry_at(const EntryRef& entry) const;
  [[nodiscard]] virtual std::expected<void, IoError> create_directory_at(const EntryRef& entry) const;
  [[nodiscard]] virtual std::expected<void, IoError> rename_no_replace_at(const EntryRef& from,
                                                                          const EntryRef& to) const;

  // Path shorthands over the relative steps.
  [[nodiscard]] std::expected<EntryStatus, IoError> status(const std::filesystem::path& path) const {
    return status(EntryRef{nullptr, path.native()});
  }
  [[nodiscard]] std::expected<void, IoError> remove(const std::filesystem::path& path, bool directory) const {
    return remove(EntryRef{nullptr, path.native()}, directory);
  }
};

// The entry (or a folder on its path) no longer exists.
[[nodiscard]] inline bool is_gone(const IoError& error) noexcept {
  return error.kind == IoErrorKind::NotFound || error.kind == IoErrorKind::NotADirectory;
}

// Why a folder could not be opened without following a link.
struct FolderOpenFailure {
  IoError error;
  // A component of the path is a link, or no folder at all.
  bool not_a_folder = false;
};
// The folder at an absolute path, opened from the root one component at a
// time, never through a link: what is then named inside it stays inside it,
// whatever is planted at its path meanwhile.
[[nodiscard]] std::expected<std::unique_ptr<DirectoryStream>, FolderOpenFailure> open_folder_without_links(
    const std::filesystem::path& folder, const DeletionFileSystem& fs);

// The host's file system.
[[nodiscard]] const DeletionFileSystem& host_deletion_file_system();

// How many threads the parallel deletion may use: the processor count, 1 when unknown.
[[nodiscard]] unsigned deletion_processor_count() noexcept;

}  // namespace quillmere::core::filesystem::permanent_delete
