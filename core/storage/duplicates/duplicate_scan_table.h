#pragma once

// One scan's listing, held once: the folders the walk entered (full native
// paths), the names of the files in a shared byte store, and a fixed-size
// record per file. The candidate lists, the digest cache and the result
// session name files by their position here and share the table, so that a
// scan of a few hundred thousand files holds each path once, in two pieces,
// with nothing allocated per file. Records are stored in chunks, so that
// growing the table never copies it.
//
// The table is filled by the scan's thread and is read-only once the scan
// hands it on.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::core::storage::duplicates {

class DuplicateScanTable {
 public:
  // A listed file as read back. It is stored in 32 bytes: the size and the
  // inode number in 32 bits each, and the size on disk as the class of its
  // usual figures (the size in whole 4 KiB blocks, or nothing); any other
  // figure (a size or an inode number past 32 bits, an unusual size on disk,
  // a device other than the folder's) is kept beside the records. A name's
  // length is stored before it in the name store.
  struct File {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t inode = 0;
    std::uint32_t folder = 0;
    std::uint32_t allocation = 0;  // an Allocation
    std::uint32_t name_offset = 0;
  };
  struct Folder {
    std::string path;
    std::uint64_t direct_files = 0;  // regular files of any size listed directly inside
    std::uint32_t root_index = 0;
    // The device of the folder's first listed file, which its other files share but for a mount.
    std::optional<std::uint64_t> device;
  };
  // A folder shown as one item of a folder group, with what the scan measured of it.
  struct FolderItem {
    std::uint32_t folder = 0;
    std::uint64_t bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool measured = false;  // the folder's own metadata could be read
  };
  struct FileFacts {
    std::uint64_t size = 0;
    std::uint64_t allocated_bytes = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  DuplicateScanTable() = default;
  DuplicateScanTable(const DuplicateScanTable&) = delete;
  DuplicateScanTable& operator=(const DuplicateScanTable&) = delete;

  static constexpr std::uint32_t kNoEarlierFile = 0xFFFF'FFFF;

  std::uint32_t add_folder(std::string path, std::uint32_t root_index = 0);
  // Before any file is added: takes on the name store of an earlier listing
  // of the same folders (shared, not copied), so that a file listed again
  // under its earlier name holds no second copy of it. Refused (false) when
  // most of that store holds names its own files no longer use, or when it is
  // too large to grow on. `earlier` must outlive the listing, which ends with
  // stop_sharing_names().
  bool share_names_with(const DuplicateScanTable& earlier);
  void stop_sharing_names() { earlier_ = nullptr; }
  // Before any file is added: records for most of `files` (a rescan expects about as many files
  // as the listing before it), written now on every processor, so that the listing, which adds
  // files under one lock, does not fault their pages in one by one. The last sixteenth is left to
  // grow as records arrive, since files may have gone.
  void prepare_records(std::size_t files);
  // Once listed: the prepared chunks no file reached are freed.
  void drop_unused_records();
  // The folder `folder` has the path of folder `earlier_folder` of `earlier`:
  // same_file_path then compares a file of it with a file of `earlier` by
  // folder number instead of by path. One earlier listing at a time, kept
  // (it must outlive the notes) until forget_earlier_folders().
  void note_earlier_folder(std::uint32_t folder, const DuplicateScanTable& earlier, std::uint32_t earlier_folder);
  void forget_earlier_folders();
  // An error text when the table cannot hold more (names beyond 4 GiB, more
  // than 2^32 files or 2^28 folders, or a name longer than a path component can be).
  // `earlier_file`, a file of the listing whose names this one shares, lends
  // its stored name when the two names are equal.
  [[nodiscard]] std::expected<std::uint32_t, std::string> add_file(std::uint32_t folder, std::string_view name,
                                                                   const FileFacts& facts,
                                                                   std::uint32_t earlier_file = kNoEarlierFile);
  std::uint32_t add_folder_item(const FolderItem& item);
  // Folder records are written while the scan still owns the table.
  Folder& folder_mut(std::uint32_t index) { return folders_[index]; }

  [[nodiscard]] std::size_t file_count() const { return file_count_; }
  [[nodiscard]] File file(std::uint32_t index) const {
    const Record& r = chunks_[index / kFilesPerChunk][index % kFilesPerChunk];
    return {r.wide_size != 0 ? wide_figure(wide_sizes_, index) : r.size,
            r.modified_ns,
            r.changed_ns,
            r.wide_inode != 0 ? wide_figure(wide_inodes_, index) : r.inode,
            r.folder,
            r.allocation,
            r.name_offset};
  }
  // What tells files apart by numbers alone: the size, then the device and
  // inode. Names of one file share it, so within one listing it is unique but
  // for hard links; files are grouped and matched by it, never by path.
  struct FileKey {
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend auto operator<=>(const FileKey&, const FileKey&) = default;
  };
  // Read straight from the record: the rescan's cache matching asks for it millions of times.
  [[nodiscard]] FileKey file_key(std::uint32_t index) const {
    const Record& r = chunks_[index / kFilesPerChunk][index % kFilesPerChunk];
    const std::uint64_t device = unusual_devices_.empty() ? folders_[r.folder].device.value_or(0) : file_device(index);
    return {r.wide_size != 0 ? wide_figure(wide_sizes_, index) : r.size, device,
            r.wide_inode != 0 ? wide_figure(wide_inodes_, index) : r.inode};
  }
  // Every device a file of the listing may be on, in order, each once (the folders' and the
  // files' kept beside the records; a folder whose device is unknown counts as device 0).
  [[nodiscard]] std::vector<std::uint64_t> devices() const;
  [[nodiscard]] std::uint64_t file_size(std::uint32_t index) const {
    const Record& r = chunks_[index / kFilesPerChunk][index % kFilesPerChunk];
    return r.wide_size != 0 ? wide_figure(wide_sizes_, index) : r.size;
  }
  // The file at `index` here and the one at `other_index` in `other` have
  // the same native path, compared without building either.
  [[nodiscard]] bool same_file_path(std::uint32_t index, const DuplicateScanTable& other,
                                    std::uint32_t other_index) const;
  [[nodiscard]] std::string_view file_name(std::uint32_t index) const;
  [[nodiscard]] std::uint64_t file_device(std::uint32_t index) const;
  [[nodiscard]] std::uint64_t file_allocated_bytes(std::uint32_t index) const;
  // The native path: folder, a separator, name.
  [[nodiscard]] std::string file_path(std::uint32_t index) const;
  void append_file_path(std::uint32_t index, std::string& out) const;
  // Plain byte order of the two native paths, without building them.
  [[nodiscard]] int compare_file_paths(std::uint32_t a, std::uint32_t b) const;

  [[nodiscard]] std::size_t folder_count() const { return folders_.size(); }
  [[nodiscard]] const Folder& folder(std::uint32_t index) const { return folders_[index]; }
  [[nodiscard]] const FolderItem& folder_item(std::uint32_t index) const { return folder_items_[index]; }

 private:
  enum Allocation : std::uint32_t { whole_blocks = 0, none = 1, listed = 2 };
  // A chunk is one block of its own (1 MiB): each block the allocator maps is a call to map it and
  // one to unmap it, and an unmap stops every processor running the program's threads. Its pages
  // are made resident a slice at a time as the records reach them.
  static constexpr std::size_t kFilesPerChunk = 32768;
  static constexpr std::size_t kFilesPerResidentSlice = 4096;
  static constexpr std::uint32_t kFolderLimit = 1U << 28;
  struct Record {
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint32_t size = 0;   // the low 32 bits when wide_size
    std::uint32_t inode = 0;  // the low 32 bits when wide_inode
    std::uint32_t folder : 28 = 0;
    std::uint32_t allocation : 2 = 0;  // an Allocation
    std::uint32_t wide_size : 1 = 0;
    std::uint32_t wide_inode : 1 = 0;
    std::uint32_t name_offset = 0;
  };
  static_assert(sizeof(Record) == 32, "a listed file takes 32 bytes");
  // The figure kept beside the records for the file; by file, in file order.
  [[nodiscard]] static std::uint64_t wide_figure(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& list,
                                                 std::uint32_t index);
  static constexpr std::size_t kNameChunkBytes = 1 << 18;

  // Each chunk is reserved whole, then grown record by record.
  std::vector<std::vector<Record>> chunks_;
  std::size_t file_count_ = 0;
  [[nodiscard]] std::string_view stored_name(std::uint32_t offset) const;

  // Shared with later listings that take on this store.
  std::vector<std::shared_ptr<char[]>> name_chunks_;
  std::size_t name_chunk_used_ = kNameChunkBytes;  // the last chunk is full: the first name opens one
  // The bytes of the store the files name (a name two files share counts for each).
  std::uint64_t name_bytes_used_ = 0;
  const DuplicateScanTable* earlier_ = nullptr;
  std::size_t earlier_chunks_ = 0;
  // By folder: the folder of `folders_noted_with_` of the same path, or kNoEarlierFile.
  const DuplicateScanTable* folders_noted_with_ = nullptr;
  std::vector<std::uint32_t> earlier_folders_;
  std::vector<Folder> folders_;
  std::vector<FolderItem> folder_items_;
  // By file, in file order.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> unusual_allocations_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> unusual_devices_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> wide_sizes_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> wide_inodes_;
};

}  // namespace quillmere::core::storage::duplicates
