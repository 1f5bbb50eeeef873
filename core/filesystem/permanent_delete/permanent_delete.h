#pragma once

// The one engine that deletes files and folders permanently. An item is never
// deleted where it lies: it is first moved, in one rename, into a private
// staging folder created beside it, checked to still be the object that was
// inspected, deleted there, and the staging folder removed. When a deletion
// step fails, whatever is left is moved back in one rename. So the item leaves
// its path at once, a half-deleted tree is never seen at the item's path, and
// a failure needs no repair beyond that one rename.
//
// Every target comes from inspect_permanent_delete_target (deletion_targets.h).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/filesystem/permanent_delete/deleter.h"
#include "core/filesystem/permanent_delete/deletion_file_system.h"
#include "core/shared/error/core_error.h"
#include "core/shared/progress/scan_progress_event.h"

namespace quillmere::core::filesystem::permanent_delete {

inline constexpr std::string_view kLogTarget = "quillmere_core::filesystem::permanent_delete";
inline constexpr std::string_view kStagingPrefix = ".quillmere-delete-";
inline constexpr std::string_view kStagedName = "target";
inline constexpr int kStagingNameAttempts = 32;
// The file system did not answer the item's inode number.
inline constexpr std::string_view kIdentityUnreadable = "failed to read the physical identity of the deletion target";

// Answers true when the deletion must stop. Called before every entry of a
// walk, from several threads at once in the parallel walk: cheap and thread-safe.
using CancellationPredicate = std::function<bool()>;

// Counters saturate at the largest value instead of wrapping.
using shared::progress::saturating_add;

// Running totals of a deletion walk; also the success value of the engine.
struct DeletionProgress {
  std::uint64_t removed_bytes = 0;  // logical sizes of removed files whose last name went
  std::uint64_t removed_files = 0;  // directories are not counted
  bool touched = false;             // anything at all was removed

  void add_file(std::uint64_t bytes) noexcept;
  void merge(const DeletionProgress& other) noexcept;
  friend bool operator==(const DeletionProgress&, const DeletionProgress&) = default;
};
using PermanentDeleteOutcome = DeletionProgress;

// A refusal the user is told of in words of its own, beyond the error's code and reason.
enum class DeleteRefusal : std::uint8_t {
  // Another file system is mounted inside the folder: deleting it would stop at the mount
  // and leave the folder half gone, or reach into the mounted one.
  mounted_file_system,
  // A protected system or application location, or one of the locations themselves.
  protected_location,
};

struct PermanentDeleteError {
  std::string message;
  std::uint64_t removed_bytes = 0;
  std::uint64_t removed_files = 0;
  bool may_have_changed = false;
  // Part of the item was removed and the remainder was moved back.
  bool partial = false;
  std::optional<shared::error::CoreErrorReason> reason;
  std::optional<DeleteRefusal> refusal = std::nullopt;

  [[nodiscard]] const std::string& display_text() const noexcept { return message; }
  friend bool operator==(const PermanentDeleteError&, const PermanentDeleteError&) = default;
};

// A refusal: the message, nothing removed, nothing changed, no reason.
[[nodiscard]] PermanentDeleteError permanent_delete_refusal(std::string message);
// The same, naming which refusal it is.
[[nodiscard]] PermanentDeleteError permanent_delete_refusal(DeleteRefusal refusal, std::string message);

// The failure of one file-system step: a host error or one the engine made.
struct StepError {
  enum class Kind : std::uint8_t { system, cancelled, other };
  Kind kind = Kind::other;
  IoErrorKind io_kind = IoErrorKind::Other;  // of a system error
  std::string text;

  [[nodiscard]] static StepError system(const IoError& error);
  [[nodiscard]] static StepError cancelled(std::string_view text);
  [[nodiscard]] static StepError other(std::string_view text);
};

// "<system message> (os error <code>)".
[[nodiscard]] std::string system_error_text(const IoError& error);
// ResourceBusy for a busy file, AccessDeniedOrBusy for a refused permission, none otherwise.
[[nodiscard]] std::optional<shared::error::CoreErrorReason> step_error_reason(const StepError& error) noexcept;
// "<context>: <step text>", nothing removed or changed, the step's reason.
[[nodiscard]] PermanentDeleteError permanent_delete_io_error(std::string_view context, const StepError& error);

class DeletionJournal;

// An inspected item, ready for deletion. Each entry operation takes it over
// and closes its handle before returning, whatever the result.
struct PermanentDeleteTarget {
  EntryStatus metadata;
  std::filesystem::path path;  // absolute; empty for an item given by `name`
  FileIdentity identity;       // the physical identity: device and inode
  OpenedEntry handle;          // open from inspection to the end of the run
  // The folder the item lies in, held open by the caller for the run: the
  // item and its staging are then named inside it (the path is for texts and
  // the journal), so a deep tree costs no walk of the whole path per item.
  const DirectoryStream* folder = nullptr;
  // Instead of `path`, for an item in `folder`: that folder's absolute path
  // as text (kept by the caller for the run) and the item's name. A whole
  // path, whose making grows with its depth, is then made only for texts and
  // the journal.
  std::string_view folder_path;
  std::string name;
};

// --- entry operations ----------------------------------------------------
// Each acts on the deleter's file system and notes its run in the deleter's journal before the
// item moves.

// A file is removed; a folder is removed as a whole tree (links inside are
// removed as entries, never followed). Reports the expected amounts back.
[[nodiscard]] std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_delete_item(
    PermanentDeleteTarget target, std::uint64_t expected_bytes, std::uint64_t expected_files, const Deleter& deleter);

// A folder, entry by entry, cancellable; reports what it counted.
[[nodiscard]] std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_delete_directory_tree(
    PermanentDeleteTarget target, std::uint64_t expected_bytes, std::uint64_t expected_files,
    const CancellationPredicate& cancelled, const Deleter& deleter);

// What a folder holds, with parallel workers for large folders. Folders that
// were empty before, and their ancestors, are kept and come back to the path.
[[nodiscard]] std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_delete_directory_contents(
    PermanentDeleteTarget target, const CancellationPredicate& cancelled, const Deleter& deleter);

// One empty folder.
[[nodiscard]] std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_remove_empty_directory(
    PermanentDeleteTarget target, const Deleter& deleter);

// A symbolic link, from inspect_permanent_delete_link: the link alone goes, what it points to is
// never followed, opened or touched. Refused before anything is noted or moved when the entry at
// its name is no longer the link inspected.
[[nodiscard]] std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_delete_link(
    PermanentDeleteTarget target, const Deleter& deleter);

// --- parts of the staged run -------------------------------------------------

enum class DeletionMode : std::uint8_t { file, empty_directory, whole_tree, cancellable_tree, contents, link };

[[nodiscard]] std::expected<PermanentDeleteOutcome, PermanentDeleteError> run_staged_permanent_delete(
    PermanentDeleteTarget target, std::uint64_t expected_bytes, std::uint64_t expected_files, DeletionMode mode,
    const CancellationPredicate& cancelled, const Deleter& deleter);

// Opens the path without following a link and answers its physical identity;
// refuses a link. Also a plain identity read for other deleting code.
[[nodiscard]] std::expected<FileIdentity, PermanentDeleteError> verify_staged_deletion_target(
    const std::filesystem::path& path, const DeletionFileSystem& fs);

// An item opened without following a link, with its status read through the handle.
struct OpenedItem {
  OpenedEntry handle;
  EntryStatus status;
};
// Opens the item ("failed to open the deletion target") and reads its status
// (the metadata context); a link is refused with `link_refusal`.
[[nodiscard]] std::expected<OpenedItem, PermanentDeleteError> open_deletion_item(const std::filesystem::path& path,
                                                                                 std::string_view metadata_context,
                                                                                 std::string_view link_refusal,
                                                                                 const DeletionFileSystem& fs);
[[nodiscard]] std::expected<OpenedItem, PermanentDeleteError> open_deletion_item(const EntryRef& entry,
                                                                                 std::string_view metadata_context,
                                                                                 std::string_view link_refusal,
                                                                                 const DeletionFileSystem& fs);
// The link itself, opened without following it; anything but a link is refused with `refusal`.
[[nodiscard]] std::expected<OpenedItem, PermanentDeleteError> open_deletion_link(const EntryRef& entry,
                                                                                 std::string_view metadata_context,
                                                                                 std::string_view refusal,
                                                                                 const DeletionFileSystem& fs);
// The entry is no longer the link that was inspected.
inline constexpr std::string_view kLinkReplaced = "the link was replaced before deletion";

struct RemainingAmounts {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
// What is left of a staged item: logical sizes and file count, never crossing
// a link or into another file system (neither counts, as scans leave them out).
[[nodiscard]] std::expected<RemainingAmounts, StepError> measure_remaining_staged_item(
    const std::filesystem::path& path, const DeletionFileSystem& fs);

// The name of the next staging folder attempt of this process.
[[nodiscard]] std::string next_staging_directory_name();

// One staged run as the deletion journal keeps it.
struct PendingDeletion {
  std::filesystem::path target;   // where the item lay
  std::filesystem::path staging;  // the private staging folder
  std::filesystem::path staged;   // the item inside it
  FileIdentity identity;          // the object that was inspected
  DeletionMode mode = DeletionMode::whole_tree;
  // The staging folder the engine made, once it is made: the next start acts
  // only inside a folder that is still this one (a real folder of this user).
  std::optional<FileIdentity> staging_identity;
};

// Where the engine notes each staged run before its item moves, so that a run
// the process did not live to end is finished or undone at the next start
// (stranded_deletions.h).
class DeletionJournal {
 public:
  virtual ~DeletionJournal() = default;
  // Durably noted, or why not; the item is not moved when this fails.
  [[nodiscard]] virtual std::expected<void, std::string> begin(const PendingDeletion& run) = 0;
  // The staging folder was made (`run.staging_identity` holds it): durably
  // noted, or why not; the item is not moved when this fails. A journal that
  // keeps nothing across runs has nothing to note.
  [[nodiscard]] virtual std::expected<void, std::string> made_staging(const PendingDeletion& run) {
    (void)run;
    return {};
  }
  // The run ended. `left_in_staging`: the item or its remainder stays in the
  // staging folder and is to go back to its path at a later start.
  virtual void end(const PendingDeletion& run, bool left_in_staging) = 0;
};

}  // namespace quillmere::core::filesystem::permanent_delete
