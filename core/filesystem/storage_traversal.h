#pragma once

// Measures a directory tree and fills the in-memory index of one scan: one
// record per measured directory and one per large file, keyed by the exact
// path the walk built. Directories are read through descriptors relative to
// their parent and walked in parallel; the result does not depend on the
// order in which the workers finish.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/filesystem/change_token.h"
#include "core/filesystem/entry_metadata.h"
#include "core/filesystem/metadata_identity.h"
#include "core/filesystem/path_table.h"
#include "core/filesystem/skipped_entries.h"
#include "core/shared/error/core_error.h"
#include "core/shared/protected_paths/protected_paths.h"
#include "platform/host/file_system.h"

namespace quillmere::core::filesystem {

inline constexpr std::uint64_t kLargeFileThresholdBytes = 52'428'800;

inline constexpr std::string_view kDuplicateDirectoryRecordText =
    "the in-memory index received a duplicate directory record";
inline constexpr std::string_view kDuplicateLargeFileRecordText =
    "the in-memory index received a duplicate large-file record";
// Followed by ": " and the system's text, with the reason ScanOutOfDescriptors.
// Only when descriptors stay out of reach after the walk gave back and waited
// for all of its own.
inline constexpr std::string_view kScanOutOfDescriptorsText = "the scan ran out of file descriptors";

struct DirectoryRecord {
  std::uint64_t allocated_bytes = 0;
  std::uint64_t logical_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t scanned_at_ms = 0;
  std::optional<Digest> content_fingerprint;
  bool operator==(const DirectoryRecord&) const = default;
};

struct LargeFileRecord {
  std::optional<std::uint64_t> modified_at_ms;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t logical_bytes = 0;
  bool operator==(const LargeFileRecord&) const = default;
};

struct InMemoryIndex {
  FilesystemChangeToken change_token;
  PathTable<DirectoryRecord> directories;
  PathTable<LargeFileRecord> large_files;
};

// Stores a large-file record; a second record for the same path replaces the
// first and is reported (false), which fails a scan.
bool insert_large_file_index_record(InMemoryIndex& index, std::string_view path, LargeFileRecord record);
// Stores the record only when the path is new; answers whether it stored it.
bool insert_large_file_index_record_if_absent(InMemoryIndex& index, std::string_view path, LargeFileRecord record);

// Receives the walk's progress. Called from several worker threads at once.
class TraversalProgress {
 public:
  virtual ~TraversalProgress() = default;
  // Counters back to zero; the next report goes out at once.
  virtual void reset_counts() = 0;
  // A directory is about to be read (throttled report of the path).
  virtual void directory_entered(std::string_view path) = 0;
  // Files counted in one directory: items and their size on disk.
  virtual void entries_counted(std::string_view path, std::uint64_t items, std::uint64_t bytes) = 0;
};

// One entry of a listed directory that is neither a directory nor a link,
// with the metadata the walk read for it; the name lives as long as the call.
struct ListedFile {
  std::string_view name;
  EntryMetadata metadata;
};

// An entry of a listed directory whose metadata could not be read, with the host's reason.
struct UnreadEntry {
  std::string_view name;
  platform::error::IoError error;
};

// A folder of the walk, linked to the one it lies in: from a listed folder up to the walk's root.
// Each lives while the walk is below it.
struct WalkedFolder {
  const WalkedFolder* parent = nullptr;     // null for the walk's root
  const EntryMetadata* metadata = nullptr;  // as its parent's listing read it; null for the root
};

// One directory the walk entered, handed over whole.
struct ListedDirectory {
  std::string_view path;
  bool is_root = false;
  // Its files, also the ones read before a listing failed.
  const std::vector<ListedFile>& files;
  // Whether it could be opened and listed to its end; the host's reason when it gave one.
  bool complete = true;
  std::optional<platform::error::IoError> failure;
  // Whether it could be opened at all (a listing that failed later still opened it).
  bool opened = true;
  // Its own metadata, as read when its parent was listed; null for the root.
  const EntryMetadata* metadata = nullptr;
  // With `TraversalRequest::list_unmeasured`: the entries the walk neither
  // measures nor enters (links, placeholders, mount points, each with its
  // metadata) and the entries it could not read; null otherwise.
  const std::vector<ListedFile>* unmeasured = nullptr;
  const std::vector<UnreadEntry>* unread = nullptr;
  // Every name its listing gave, whatever the walk made of it (0: an empty folder).
  std::size_t entry_count = 0;
  // The folder and those above it, for as long as the receiver's call lasts.
  const WalkedFolder* folder = nullptr;
};

// Receives every directory the walk enters, from several workers at once. An
// error text ends the walk, which then fails with exactly that text.
using DirectoryListingSink = std::function<std::optional<std::string>(const ListedDirectory& directory)>;

// Whether an entry is a protected system path for the scan; the mode decides
// the set (item: disk analysis, file: large files). Null means nothing is protected.
using ProtectedPathCheck = std::function<bool(std::string_view path, shared::protected_paths::ProtectionMode mode)>;

struct TraversalRequest {
  std::string root;
  // item = disk analysis (records for every directory, fingerprints),
  // file = large-file complete scan (root record and large files only).
  shared::protected_paths::ProtectionMode protection_mode = shared::protected_paths::ProtectionMode::item;
  std::uint64_t scanned_at_ms = 0;
  FilesystemChangeToken change_token;
  TraversalProgress* progress = nullptr;
  std::stop_token cancel;
  // Entries at or below these roots leave no trace.
  std::vector<std::string> exclusion_roots;
  ProtectedPathCheck is_protected;
  // Whether any entry of a directory can be protected in the scan's own mode;
  // entries of other directories skip the per-entry check. Null: check all.
  std::function<bool(std::string_view directory)> may_hold_protected;
  // Receives every skipped entry with its reason when set.
  SkippedEntryLog* skipped_entries = nullptr;
  // Set: every directory's files are handed over as it is listed (use with
  // the file mode, which keeps no record per directory).
  DirectoryListingSink listing;
  // With `listing`: hand over the entries the walk leaves unmeasured as well,
  // for a caller that answers for the whole tree (a fingerprint of everything
  // a removal would take, a refusal of a tree that holds a link or a mount).
  bool list_unmeasured = false;
  // Asked for every subfolder before it is opened, with its path: false leaves
  // it and everything below it out of the walk, without trace. For a caller
  // that knows by a folder's place alone that nothing below can concern it.
  // Several workers ask at once. Null enters every folder.
  std::function<bool(std::string_view path)> enter;
  // A cancellation flag besides `cancel`, for callers that hold one.
  const std::atomic<bool>* cancelled = nullptr;
  // Deletion staging folders are walked like any other folder.
  bool enter_deletion_staging = false;
  // At most this many walk workers (0: as many as the walk affords). Each
  // worker keeps a stack and an allocator arena for the rest of the process.
  std::size_t max_width = 0;
};

struct TraversalResult {
  DirectoryRecord root_record;
  InMemoryIndex index;
};

// "scan_root_enumeration_failed error_kind=<kind> os_error=<Some(n)|None>": a
// scan root that cannot be listed.
[[nodiscard]] std::string scan_root_enumeration_failure(const platform::error::IoError& error);

// One entry of a folder listed on its own: its name, and its metadata or why
// it could not be read.
struct FolderEntry {
  std::string name;
  std::expected<EntryMetadata, platform::error::IoError> metadata;
};

struct FolderListing {
  // In the order the walk reads them (see platform::host::DirectoryBatch): no meaning of its own.
  std::vector<FolderEntry> entries;
  // The listing stopped before its end; the entries read before are kept.
  std::optional<platform::error::IoError> failure;
  // The caller's name check refused a name: no entry is kept and no metadata was read.
  bool refused = false;
};

// Asked for every name of a listed folder before any metadata is read, in the
// order of the entries listed: a caller that can rule a folder out by a name
// alone refuses it and is spared reading the metadata of the rest. Null admits
// every name.
using FolderNameCheck = std::function<bool(std::string_view name)>;

// Whether the folder's own path may end in a link the listing follows.
using platform::host::FinalLink;

// Lists one folder as the walk lists each of its folders: the names in one
// pass, each entry's metadata read relative to the folder without following a
// link, and an entry where another file system is mounted (a bind mount of
// the same disk included) marked as a mount point, as the walk marks it
// (directories stay directories). For the folders a caller looks into one
// level deep (a profile folder's profiles, a rule's wildcard); a tree is
// walked with analyze_by_traversal, or level by level by a caller that stops
// at the first folder it rules out. At most `max_entries` entries are kept
// (and their metadata read). Fails when the folder cannot be opened, and for a path that holds
// a NUL character. For names and kinds alone, see list_folder_names.
[[nodiscard]] std::expected<FolderListing, platform::error::IoError> list_folder(
    const std::string& folder, FinalLink final_link = FinalLink::refuse,
    std::size_t max_entries = std::numeric_limits<std::size_t>::max(), const FolderNameCheck& admit = {});

// ---- One folder's names, with the kinds its listing gives ----

// What an entry of a names-only listing is. The listing's own kind is taken as it is; an
// entry's metadata is read only where the listing gives no kind, and, when asked, for every
// folder, to tell a mount point.
enum class NamedKind : std::uint8_t {
  file,    // a regular file
  folder,  // a directory
  link,    // a symbolic link, never followed
  mount,   // a folder where another file system is mounted (a bind mount of the same disk
           // included); only with NameListingOptions::mark_mounts, a folder otherwise
  other,   // a pipe, a socket or a device
  unread,  // the listing gave no kind and the entry could not be read (gone since, say)
};

// One entry of a names-only listing: its name as the listing gave it, byte for byte (control
// characters included: showing a name is its reader's business), and its kind.
struct NamedEntry {
  std::string name;
  NamedKind kind = NamedKind::unread;
};

struct NameListingOptions {
  // Whether the folder's own path may end in a link the listing follows.
  FinalLink final_link = FinalLink::refuse;
  // Read every folder's metadata to tell a mount point from a folder (for a caller that must
  // not go where another file system is mounted); files are never read.
  bool mark_mounts = false;
  // Asked for every name in listing order before anything is read about it: a name it refuses
  // is left out unread and uncounted. Null admits every name.
  FolderNameCheck admit{};
  // Asked for every admitted entry with its kind: an entry it refuses is left out and counted
  // (FolderNames::left_out). Null keeps every entry.
  std::function<bool(const NamedEntry& entry)> keep{};
  // At most this many entries are kept: the listing stops at the next one it would keep and
  // says so (FolderNames::truncated).
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

// A folder's names, listed in one pass, with the folder held open: an entry's metadata, where
// a caller needs it, is read relative to the folder listed, never to a path that may have
// changed since.
class FolderNames {
 public:
  // In the listing's own order, which has no meaning.
  std::vector<NamedEntry> entries;
  // The listing stopped before its end; the entries listed before are kept.
  std::optional<platform::error::IoError> failure;
  // Why the first entry of kind `unread` could not be read, kept or not.
  std::optional<platform::error::IoError> first_unread;
  // The limit stopped the listing: there is at least one more entry it would have kept.
  bool truncated = false;
  // The admitted entries that `keep` refused, up to where the listing stopped.
  std::size_t left_out = 0;

  // The metadata of an entry of this folder as list_folder reads it: relative to the folder,
  // a final link not followed, a mount point marked as one.
  [[nodiscard]] std::expected<EntryMetadata, platform::error::IoError> metadata(const std::string& name) const;

  FolderNames(FolderNames&&) noexcept = default;
  FolderNames& operator=(FolderNames&&) noexcept = default;

 private:
  explicit FolderNames(platform::host::DirectoryReader reader) : reader_(std::move(reader)) {}
  friend std::expected<FolderNames, platform::error::IoError> list_folder_names(const std::string& folder,
                                                                                const NameListingOptions& options);
  platform::host::DirectoryReader reader_;
};

// Lists one folder by names and the kinds its listing gives, reading no entry's metadata it
// does not need (see NamedKind): for a caller that decides by name and kind alone (the folder
// chooser, the project walk) or reads the metadata of a few entries only (the analysis root's
// own entries, an excluded one never read). list_folder reads every entry's. Fails when the
// folder cannot be opened, and, as list_folder does, for a path that holds a NUL character,
// which would otherwise open the folder named by the text before it.
[[nodiscard]] std::expected<FolderNames, platform::error::IoError> list_folder_names(
    const std::string& folder, const NameListingOptions& options = {});

// A walk for a caller that answers for the whole tree below `root`, because a
// removal would take all of it: every folder is handed to `sink` with what the
// walk leaves unmeasured, deletion staging folders are entered like any
// other, and nothing is protected or excluded.
[[nodiscard]] TraversalRequest whole_tree_walk(std::string root, DirectoryListingSink sink);

// The path of `name` in a listed folder relative to the walk's root, with '/'
// between components ("" for the root itself when the name is empty): the key
// a caller that answers for a whole tree sorts and compares its entries by.
[[nodiscard]] std::string path_below_root(std::string_view root, std::string_view folder, std::string_view name);

// ".quillmere-delete-<pid>-<n>": the private folder the deletion engine moves
// an item into while deleting it. Such folders are left out of every analysis.
[[nodiscard]] bool is_deletion_staging_name(std::string_view name) noexcept;

// The root's record and the index, or a failure text: exactly "operation
// cancelled" when cancelled, otherwise the reason (unreadable root metadata,
// a duplicate index key, no descriptor to be had). I/O problems below the root
// only raise skipped counts; the process's own descriptor limit is not one of
// them: the walk then gives back idle descriptors, reopens directories from
// their parents and waits for its other workers instead.
// A cancelled walk fails with OperationCancelled, any other failure with
// OperationFailed; no descriptor to be had also carries its reason.
[[nodiscard]] std::expected<TraversalResult, shared::error::CoreError> analyze_by_traversal(TraversalRequest request);

// ---- Every entry below a root, for a caller that answers for the whole tree ----

// What a collected entry is. A link is a link or a placeholder, kept as an
// entry of its own where the policy keeps them: a removal takes the link,
// never what it leads to.
enum class TreeEntryKind : std::uint8_t { file, folder, link };

// One entry below the root: its path relative to the root (path_below_root),
// what it is, and its metadata as the walk read it.
struct TreeEntry {
  std::string relative;
  TreeEntryKind kind = TreeEntryKind::file;
  EntryMetadata metadata;
};

// Why a collection stopped; any stop ends the whole walk.
enum class TreeStop : std::uint8_t {
  unopened_folder,  // a folder could not be opened (the root included)
  unread_entry,     // an entry's metadata could not be read
  link,             // a link or a placeholder, where the policy refuses them
  mount,            // another file system mounted below the root (a bind mount of the same disk included)
  too_many,         // more entries than the policy's limit
  broken_listing,   // a folder's listing failed before its end
  cancelled,        // the policy's probe asked for it
};

struct TreeCollectionStop {
  TreeStop stop = TreeStop::unopened_folder;
  // For the unopened folder, the unread entry (the first of its folder) and
  // the broken listing: the host's reason, or a plain one where it gave none.
  platform::error::IoError error;
};

// What differs between the callers. Mounts, folders that cannot be opened,
// entries that cannot be read and listings that fail midway stop every
// collection: a removal of the tree would take what nobody measured.
struct TreeCollectionPolicy {
  // Links and placeholders: kept as entries (never followed), or a stop.
  bool keep_links = false;
  // At most this many entries (folders, files and kept links); one more is a stop.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  // Asked once for every folder, by one worker at a time; true stops. Null: never.
  std::function<bool()> cancelled{};
};

using TreeCollection =
    std::expected<std::vector<TreeEntry>, std::variant<TreeCollectionStop, shared::error::CoreError>>;

// The receiver of a whole_tree_walk that gathers what collect_tree_entries
// answers; several workers hand it folders at once. Within one folder the
// stops are decided in this order: an unopened folder, an unread entry, a
// mount or a refused link (the first in the listing), the limit, and a listing
// that failed midway only after what it read passed the others. Across
// folders the first stop found is the one told.
class TreeEntryCollector {
 public:
  TreeEntryCollector(std::string root, TreeCollectionPolicy policy);
  TreeEntryCollector(const TreeEntryCollector&) = delete;
  TreeEntryCollector& operator=(const TreeEntryCollector&) = delete;

  // The walk's sink: a text ends the walk.
  std::optional<std::string> take(const ListedDirectory& folder);
  // What was gathered, the stop, or else the walk's own failure.
  TreeCollection finish(std::expected<void, shared::error::CoreError> walked);

 private:
  std::optional<std::string> stop(TreeStop why, platform::error::IoError error = {});

  std::string root_;
  TreeCollectionPolicy policy_;
  std::mutex mutex_;
  std::vector<TreeEntry> entries_;
  std::optional<TreeCollectionStop> stopped_;
  std::atomic<std::size_t> seen_{0};
};

// Every entry below `root` (the root itself not included), in no particular
// order, read by whole_tree_walk. A walk that cannot start (the root's
// metadata unreadable) fails with the walk's error.
[[nodiscard]] TreeCollection collect_tree_entries(std::string root, TreeCollectionPolicy policy = {});

}  // namespace quillmere::core::filesystem
