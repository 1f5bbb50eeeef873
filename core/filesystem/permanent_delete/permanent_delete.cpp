#include "core/filesystem/permanent_delete/permanent_delete.h"

#include <atomic>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/filesystem/permanent_delete/deletion_walks.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/entry_owner.h"
#include "platform/host/process.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace log = shared::log;
using shared::error::CoreErrorReason;
using shared::paths::bounded_display_path;

constexpr std::string_view kReplacedBeforeDeletion = "the item was replaced before permanent deletion";
constexpr std::string_view kFailedToDelete = "failed to permanently delete the item: ";

std::atomic<std::uint64_t> g_staging_sequence{1};

// The target's own path: absolute, without "." and ".." or a trailing separator.
std::filesystem::path normalized_target_path(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_filename() || normal == normal.root_path()) return normal;
  return normal.parent_path();
}

// Every name of a run is kept as text: the folder the item lies in, and the
// names inside it. Whole paths are made only for the journal and texts. Each
// step names its entry inside a folder held open (the item's folder, opened
// without following a link, and the staging folder once made), so nothing
// planted at their paths during the run is moved into, out of or through.
struct StagedRun {
  StagedRun(const PermanentDeleteTarget& target, const Deleter& deleter, DeletionMode mode)
      : target(target), fs(deleter.fs()), mode(mode), journal(deleter.journal()) {}

  const PermanentDeleteTarget& target;
  const DeletionFileSystem& fs;
  DeletionMode mode = DeletionMode::file;
  DeletionJournal& journal;
  bool journalled = false;
  std::string location;  // the folder the item lies in
  // The names inside that folder.
  std::string item_name;
  std::string staging_name;
  std::string staging_location;  // the staging folder's path, for texts
  // The item's folder: the caller's, or the one opened here for a target given by path.
  const DirectoryStream* folder = nullptr;
  std::unique_ptr<DirectoryStream> opened_folder;
  // The staging folder, from its making to the end of the run.
  std::unique_ptr<DirectoryStream> staging;
  PendingDeletion noted;  // as the journal has it

  [[nodiscard]] std::filesystem::path target_path() const { return std::filesystem::path(location) / item_name; }
  [[nodiscard]] std::filesystem::path staging_path() const { return std::filesystem::path(location) / staging_name; }
  [[nodiscard]] std::filesystem::path staged_path() const { return staging_path() / kStagedName; }
  void choose_staging(std::string name) {
    staging_name = std::move(name);
    const std::string_view separator = location.ends_with('/') ? "" : "/";
    staging_location = location + std::string(separator) + staging_name;
    noted = {target_path(), staging_path(), staged_path(), target.identity, mode, std::nullopt};
  }
  [[nodiscard]] const PendingDeletion& pending() const { return noted; }
  [[nodiscard]] EntryRef item() const { return EntryRef{folder, item_name, location}; }
  [[nodiscard]] EntryRef staging_folder() const { return EntryRef{folder, staging_name, location}; }
  [[nodiscard]] EntryRef staged_item() const { return EntryRef{staging.get(), kStagedName, staging_location}; }
};

constexpr std::string_view kStagedBecameLink = "the staged item became a link or reparse point";
constexpr std::string_view kStagedNoLongerLink = "the staged item is no longer a link";

// The identity of what is staged now: a link in the link mode, never a link in the others.
std::expected<FileIdentity, PermanentDeleteError> verify_staged(const StagedRun& run) {
  constexpr std::string_view kContext = "failed to read staged target metadata";
  auto opened = run.mode == DeletionMode::link
                    ? open_deletion_link(run.staged_item(), kContext, kStagedNoLongerLink, run.fs)
                    : open_deletion_item(run.staged_item(), kContext, kStagedBecameLink, run.fs);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->status.identity;
}

// Closes the run's journal entry on every way out once it was written:
// cleared, or kept for putting the item back when it was left in staging.
class JournalEntryCloser {
 public:
  explicit JournalEntryCloser(const StagedRun& run) : run_(run) {}
  JournalEntryCloser(const JournalEntryCloser&) = delete;
  JournalEntryCloser& operator=(const JournalEntryCloser&) = delete;
  ~JournalEntryCloser() {
    if (!run_.journalled) return;
    try {
      run_.journal.end(run_.pending(), left_in_staging_);
    } catch (...) {
      // The entry stays as it was; the next start looks at the disk anyway.
    }
  }
  void left_in_staging() noexcept { left_in_staging_ = true; }

 private:
  const StagedRun& run_;
  bool left_in_staging_ = false;
};

PermanentDeleteError rollback_staged_permanent_delete(const StagedRun& run, JournalEntryCloser& entry,
                                                      const std::string& reason_text,
                                                      std::optional<CoreErrorReason> reason,
                                                      std::uint64_t removed_bytes, std::uint64_t removed_files,
                                                      bool touched) {
  if (auto restored = run.fs.rename_no_replace_at(run.staged_item(), run.item()); !restored) {
    const std::string rollback_error = system_error_text(restored.error());
    log::error(kLogTarget, "permanent_delete_rollback_failed",
               {{"target", bounded_display_path(run.target_path())},
                {"staging", bounded_display_path(run.staged_path())},
                {"reason", log::bounded_error_text(reason_text)},
                {"rollback_error", log::bounded_error_text(rollback_error)}});
    entry.left_in_staging();
    return PermanentDeleteError{
        "the item could not be restored automatically after permanent deletion stopped: " + reason_text,
        removed_bytes,
        removed_files,
        true,
        false,
        reason};
  }
  (void)run.fs.remove(run.staging_folder(), true);
  if (removed_bytes == 0 && removed_files == 0 && !touched) {
    return PermanentDeleteError{
        "the item was not deleted and was restored: " + reason_text, 0, 0, false, false, reason};
  }
  return PermanentDeleteError{"the item was partially deleted; remaining contents were restored: " + reason_text,
                              removed_bytes,
                              removed_files,
                              true,
                              true,
                              reason};
}

// The staging folder just made, opened without following a link and held for
// the run: a real folder of this user, or someone swapped it (then it is left
// alone and the item stays where it is).
std::expected<void, PermanentDeleteError> hold_staging_folder(StagedRun& run) {
  constexpr std::string_view kContext = "failed to create a private deletion staging directory";
  auto opened = run.fs.open_lookup_directory(run.staging_folder());
  if (!opened) {
    (void)run.fs.remove(run.staging_folder(), true);
    return std::unexpected(permanent_delete_io_error(kContext, StepError::system(opened.error())));
  }
  auto status = run.fs.status(run.staging_folder());
  if (!status || !status->is_directory() || status->identity != (*opened)->identity() ||
      status->owner_uid != platform::host::current_user_id()) {
    return std::unexpected(permanent_delete_refusal(std::string(kContext) + ": the folder was replaced"));
  }
  run.staging = std::move(*opened);
  return {};
}

bool same_object(const FileIdentity& identity, const PermanentDeleteTarget& target) {
  return identity == target.identity;
}

// The step of the mode; a progress only for the two walks.
struct StepOutcome {
  std::expected<void, StepError> result;
  std::optional<DeletionProgress> progress;
  bool touched = false;        // modes without a progress: whether anything was removed
  bool staged_removed = true;  // contents mode: whether the walk removed the staged folder
};

StepOutcome run_mode_step(const StagedRun& run, DeletionMode mode, const CancellationPredicate& cancelled) {
  const WalkContext context{run.fs, cancelled, deletion_processor_count(), run.target.identity.device};
  StepOutcome outcome;
  switch (mode) {
    case DeletionMode::file:
    case DeletionMode::link:  // the link's own entry: what it points to is never reached
      if (auto removed = run.fs.remove(run.staged_item(), false); !removed) {
        outcome.result = std::unexpected(StepError::system(removed.error()));
      }
      break;
    case DeletionMode::empty_directory:
      if (auto removed = run.fs.remove(run.staged_item(), true); !removed) {
        outcome.result = std::unexpected(StepError::system(removed.error()));
      }
      break;
    case DeletionMode::whole_tree: {
      DeletionProgress removed;
      outcome.result = delete_staged_whole_tree(run.staged_item(), context, removed);
      outcome.touched = removed.touched;
      break;
    }
    case DeletionMode::cancellable_tree:
      outcome.progress.emplace();
      outcome.result = delete_staged_directory_tree(run.staged_item(), context, *outcome.progress);
      break;
    case DeletionMode::contents: {
      outcome.progress.emplace();
      auto removed = delete_staged_directory_contents(run.staged_item(), context, *outcome.progress, true);
      if (removed) {
        outcome.staged_removed = *removed;
      } else {
        outcome.result = std::unexpected(removed.error());
      }
      break;
    }
  }
  return outcome;
}

std::expected<PermanentDeleteOutcome, PermanentDeleteError> after_failed_step(const StagedRun& run,
                                                                              JournalEntryCloser& entry,
                                                                              const StepOutcome& step,
                                                                              std::uint64_t expected_bytes,
                                                                              std::uint64_t expected_files) {
  const StepError& error = step.result.error();
  if (auto staged = run.fs.status(run.staged_item()); !staged && is_gone(staged.error())) {
    // The step failed, yet the item is gone: what was asked for happened.
    // Any other unreadable state is no proof of that and goes on as a failure.
    (void)run.fs.remove(run.staging_folder(), true);
    if (step.progress) return *step.progress;
    return PermanentDeleteOutcome{expected_bytes, expected_files, false};
  }
  auto identity = verify_staged(run);
  if (!identity || !same_object(*identity, run.target)) {
    log::error(kLogTarget, "permanent_delete_staging_identity_changed",
               {{"staging", bounded_display_path(run.staged_path())}, {"error", log::bounded_error_text(error.text)}});
    entry.left_in_staging();
    return std::unexpected(PermanentDeleteError{"the staged item changed and could not be restored automatically", 0, 0,
                                                true, false, CoreErrorReason::ItemChanged});
  }
  DeletionProgress removed;
  removed.touched = step.touched;
  if (step.progress) {
    removed = *step.progress;
  } else if (auto remaining = measure_remaining_staged_item(run.staged_path(), run.fs)) {
    removed.removed_bytes = expected_bytes > remaining->bytes ? expected_bytes - remaining->bytes : 0;
    removed.removed_files = expected_files > remaining->files ? expected_files - remaining->files : 0;
  }
  return std::unexpected(rollback_staged_permanent_delete(run, entry, std::string(kFailedToDelete) + error.text,
                                                          step_error_reason(error), removed.removed_bytes,
                                                          removed.removed_files, removed.touched));
}

std::expected<PermanentDeleteOutcome, PermanentDeleteError> refuse_unless_directory(PermanentDeleteTarget& target,
                                                                                    std::string_view message) {
  if (target.metadata.is_directory()) return PermanentDeleteOutcome{};
  target.handle.close();
  return std::unexpected(permanent_delete_refusal(std::string(message)));
}

// The entry itself, never what a link points to, with its status read through the handle: a link
// when `link` is true, anything but a link otherwise (else `refusal`).
std::expected<OpenedItem, PermanentDeleteError> open_entry_expecting(const EntryRef& entry,
                                                                     std::string_view metadata_context, bool link,
                                                                     std::string_view refusal,
                                                                     const DeletionFileSystem& fs) {
  auto handle = fs.open_entry_at(entry);
  if (!handle) {
    return std::unexpected(
        permanent_delete_io_error("failed to open the deletion target", StepError::system(handle.error())));
  }
  auto status = fs.status_of(*handle);
  if (!status) return std::unexpected(permanent_delete_io_error(metadata_context, StepError::system(status.error())));
  if (status->is_symlink() != link) return std::unexpected(permanent_delete_refusal(std::string(refusal)));
  // Every later check compares this identity; an item without one could be
  // swapped for another unseen.
  if (!status->identity_known) return std::unexpected(permanent_delete_refusal(std::string(kIdentityUnreadable)));
  return OpenedItem{std::move(*handle), *status};
}

}  // namespace

void DeletionProgress::add_file(std::uint64_t bytes) noexcept {
  removed_bytes = saturating_add(removed_bytes, bytes);
  removed_files = saturating_add(removed_files, 1);
  touched = true;
}

void DeletionProgress::merge(const DeletionProgress& other) noexcept {
  removed_bytes = saturating_add(removed_bytes, other.removed_bytes);
  removed_files = saturating_add(removed_files, other.removed_files);
  touched = touched || other.touched;
}

PermanentDeleteError permanent_delete_refusal(std::string message) {
  return PermanentDeleteError{std::move(message), 0, 0, false, false, std::nullopt};
}

PermanentDeleteError permanent_delete_refusal(DeleteRefusal refusal, std::string message) {
  auto error = permanent_delete_refusal(std::move(message));
  error.refusal = refusal;
  return error;
}

StepError StepError::system(const IoError& error) {
  return StepError{Kind::system, error.kind, system_error_text(error)};
}
StepError StepError::cancelled(std::string_view text) {
  return StepError{Kind::cancelled, IoErrorKind::Other, std::string(text)};
}
StepError StepError::other(std::string_view text) {
  return StepError{Kind::other, IoErrorKind::Other, std::string(text)};
}

std::string system_error_text(const IoError& error) {
  return fmt::format("{} (os error {})", error.message, error.os_code.value_or(0));
}

std::optional<CoreErrorReason> step_error_reason(const StepError& error) noexcept {
  if (error.kind != StepError::Kind::system) return std::nullopt;
  switch (error.io_kind) {
    case IoErrorKind::ResourceBusy:
    case IoErrorKind::ExecutableFileBusy:
      return CoreErrorReason::ResourceBusy;
    case IoErrorKind::PermissionDenied:
      return CoreErrorReason::AccessDeniedOrBusy;
    default:
      return std::nullopt;
  }
}

PermanentDeleteError permanent_delete_io_error(std::string_view context, const StepError& error) {
  return PermanentDeleteError{fmt::format("{}: {}", context, error.text), 0, 0, false, false, step_error_reason(error)};
}

std::string next_staging_directory_name() {
  const std::uint64_t sequence = g_staging_sequence.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}{}-{}", kStagingPrefix, platform::host::current_process_id(), sequence);
}

std::expected<OpenedItem, PermanentDeleteError> open_deletion_item(const std::filesystem::path& path,
                                                                   std::string_view metadata_context,
                                                                   std::string_view link_refusal,
                                                                   const DeletionFileSystem& fs) {
  return open_deletion_item(EntryRef{nullptr, path.native()}, metadata_context, link_refusal, fs);
}

std::expected<OpenedItem, PermanentDeleteError> open_deletion_item(const EntryRef& entry,
                                                                   std::string_view metadata_context,
                                                                   std::string_view link_refusal,
                                                                   const DeletionFileSystem& fs) {
  return open_entry_expecting(entry, metadata_context, false, link_refusal, fs);
}

std::expected<OpenedItem, PermanentDeleteError> open_deletion_link(const EntryRef& entry,
                                                                   std::string_view metadata_context,
                                                                   std::string_view refusal,
                                                                   const DeletionFileSystem& fs) {
  return open_entry_expecting(entry, metadata_context, true, refusal, fs);
}

std::expected<FileIdentity, PermanentDeleteError> verify_staged_deletion_target(const std::filesystem::path& path,
                                                                                const DeletionFileSystem& fs) {
  auto opened = open_deletion_item(path, "failed to read staged target metadata", kStagedBecameLink, fs);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->status.identity;
}

std::expected<RemainingAmounts, StepError> measure_remaining_staged_item(const std::filesystem::path& path,
                                                                         const DeletionFileSystem& fs) {
  auto status = fs.status(path);
  if (!status) return std::unexpected(StepError::system(status.error()));

  RemainingAmounts total;
  struct Pending {
    std::filesystem::path path;
  };
  std::vector<Pending> folders;
  const std::uint64_t device = status->identity.device;
  const auto count = [&](const EntryStatus& entry, const std::filesystem::path& entry_path) {
    // The amounts this is set against come from scans, which leave links and
    // other file systems out; counting them here would hide what was removed.
    if (entry.is_symlink()) return;
    if (entry.is_directory()) {
      if (!entry.leaves_walk(device)) folders.push_back({entry_path});
      return;
    }
    total.bytes = saturating_add(total.bytes, entry.size);
    total.files = saturating_add(total.files, 1);
  };
  count(*status, path);
  while (!folders.empty()) {
    const std::filesystem::path folder = std::move(folders.back().path);
    folders.pop_back();
    auto stream = fs.open_directory(EntryRef{nullptr, folder.native()});
    if (!stream) return std::unexpected(StepError::system(stream.error()));
    for (;;) {
      auto name = (*stream)->next();
      if (!name) return std::unexpected(StepError::system(name.error()));
      if (!*name) break;
      const std::filesystem::path child = folder / **name;
      auto child_status = fs.status(EntryRef{stream->get(), **name, folder.native()});
      if (!child_status) return std::unexpected(StepError::system(child_status.error()));
      count(*child_status, child);
    }
  }
  return total;
}

std::expected<PermanentDeleteOutcome, PermanentDeleteError> run_staged_permanent_delete(
    PermanentDeleteTarget target, std::uint64_t expected_bytes, std::uint64_t expected_files, DeletionMode mode,
    const CancellationPredicate& cancelled, const Deleter& deleter) {
  const DeletionFileSystem& fs = deleter.fs();
  // The handle closes when `target` goes out of scope, whatever the result.
  StagedRun run(target, deleter, mode);
  if (!target.name.empty()) {
    // A name inside the held folder: one plain component, never a way out of it.
    const std::string_view name = target.name;
    if (target.folder == nullptr || target.folder_path.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos) {
      return std::unexpected(permanent_delete_refusal("the directory has no parent"));
    }
    run.location = target.folder_path;
    run.item_name = target.name;
    run.folder = target.folder;
  } else {
    target.path = normalized_target_path(target.path);
    const std::filesystem::path parent = target.path.parent_path();
    if (!target.path.has_filename() || parent.empty() || parent == target.path) {
      return std::unexpected(permanent_delete_refusal("the directory has no parent"));
    }
    run.location = parent.native();
    run.item_name = target.path.filename().native();
    auto opened = open_folder_without_links(parent, fs);
    if (!opened) {
      return std::unexpected(permanent_delete_io_error("failed to prepare the item for permanent deletion",
                                                       StepError::system(opened.error().error)));
    }
    run.opened_folder = std::move(*opened);
    run.folder = run.opened_folder.get();
  }
  if (mode == DeletionMode::link) {
    // Decided before anything is noted or made: the name must still hold the link inspected.
    auto now = fs.status(run.item());
    if (!now || !now->is_symlink() || now->identity != target.identity) {
      auto refusal = permanent_delete_refusal(std::string(kLinkReplaced));
      refusal.reason = CoreErrorReason::ItemChanged;
      return std::unexpected(std::move(refusal));
    }
  }
  // The intent goes to disk before anything is made or moved: a run the
  // process does not live to end is then finished or undone at the next
  // start, and a staging folder never exists without its entry.
  bool reserved = false;
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    run.choose_staging(next_staging_directory_name());
    if (auto noted = run.journal.begin(run.pending()); !noted) {
      return std::unexpected(
          permanent_delete_refusal("failed to record the deletion before moving the item: " + noted.error()));
    }
    auto created = fs.create_directory_at(run.staging_folder());
    if (created) {
      reserved = true;
      break;
    }
    // The name is someone else's folder: its entry must not outlive this attempt.
    run.journal.end(run.pending(), false);
    if (created.error().kind != IoErrorKind::AlreadyExists) {
      return std::unexpected(permanent_delete_io_error("failed to create a private deletion staging directory",
                                                       StepError::system(created.error())));
    }
  }
  if (!reserved) {
    return std::unexpected(permanent_delete_refusal("failed to reserve a unique deletion staging directory"));
  }
  run.journalled = true;
  JournalEntryCloser entry(run);
  if (auto held = hold_staging_folder(run); !held) return std::unexpected(std::move(held.error()));
  // The next start acts only inside this very folder, so its identity is
  // on disk before the item moves in.
  run.noted.staging_identity = run.staging->identity();
  if (auto noted = run.journal.made_staging(run.pending()); !noted) {
    (void)fs.remove(run.staging_folder(), true);
    return std::unexpected(
        permanent_delete_refusal("failed to record the deletion before moving the item: " + noted.error()));
  }
  if (auto moved = fs.rename_no_replace_at(run.item(), run.staged_item()); !moved) {
    (void)fs.remove(run.staging_folder(), true);
    return std::unexpected(permanent_delete_io_error("failed to prepare the item for permanent deletion",
                                                     StepError::system(moved.error())));
  }

  auto identity = verify_staged(run);
  if (!identity || !same_object(*identity, target)) {
    const std::string_view replaced = mode == DeletionMode::link ? kLinkReplaced : kReplacedBeforeDeletion;
    return std::unexpected(
        rollback_staged_permanent_delete(run, entry, std::string(replaced), CoreErrorReason::ItemChanged, 0, 0, false));
  }

  StepOutcome step = run_mode_step(run, mode, cancelled);
  if (!step.result) return after_failed_step(run, entry, step, expected_bytes, expected_files);

  const DeletionProgress progress = step.progress.value_or(DeletionProgress{});
  if (mode == DeletionMode::contents && !step.staged_removed) {
    // The retained skeleton goes back to the path.
    auto retained = verify_staged(run);
    if (!retained || !same_object(*retained, target)) {
      entry.left_in_staging();
      return std::unexpected(PermanentDeleteError{"the retained directory identity changed and could not be restored",
                                                  progress.removed_bytes, progress.removed_files, true, false,
                                                  CoreErrorReason::ItemChanged});
    }
    if (auto restored = fs.rename_no_replace_at(run.staged_item(), run.item()); !restored) {
      const StepError error = StepError::system(restored.error());
      log::error(kLogTarget, "permanent_delete_remainder_restore_failed",
                 {{"target", bounded_display_path(run.target_path())},
                  {"staging", bounded_display_path(run.staged_path())},
                  {"error", log::bounded_error_text(error.text)}});
      entry.left_in_staging();
      return std::unexpected(PermanentDeleteError{"the retained directory skeleton could not be restored automatically",
                                                  progress.removed_bytes, progress.removed_files, true, false,
                                                  step_error_reason(error)});
    }
  }
  if (auto removed = fs.remove(run.staging_folder(), true); !removed) {
    log::warn(kLogTarget, "permanent_delete_staging_cleanup_failed",
              {{"staging", bounded_display_path(run.staging_path())},
               {"error", log::bounded_error_text(system_error_text(removed.error()))}});
  }
  switch (mode) {
    case DeletionMode::file:
    case DeletionMode::whole_tree:
      return PermanentDeleteOutcome{expected_bytes, expected_files, false};
    case DeletionMode::empty_directory:
      return PermanentDeleteOutcome{};
    case DeletionMode::link:
      // Like the scans, which measure no link, the amounts leave it out.
      return PermanentDeleteOutcome{0, 0, true};
    case DeletionMode::cancellable_tree:
    case DeletionMode::contents:
      break;
  }
  return progress;
}

std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_delete_item(PermanentDeleteTarget target,
                                                                                    std::uint64_t expected_bytes,
                                                                                    std::uint64_t expected_files,
                                                                                    const Deleter& deleter) {
  // A pipe, socket or device holds no data of its own to release.
  if (!target.metadata.is_directory() && !target.metadata.is_regular_file()) {
    target.handle.close();
    return std::unexpected(permanent_delete_refusal("only regular files and directories can be permanently deleted"));
  }
  const DeletionMode mode = target.metadata.is_directory() ? DeletionMode::whole_tree : DeletionMode::file;
  return run_staged_permanent_delete(std::move(target), expected_bytes, expected_files, mode, {}, deleter);
}

std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_delete_directory_tree(
    PermanentDeleteTarget target, std::uint64_t expected_bytes, std::uint64_t expected_files,
    const CancellationPredicate& cancelled, const Deleter& deleter) {
  if (auto refused = refuse_unless_directory(target, "only a regular directory can be removed as a directory tree");
      !refused) {
    return refused;
  }
  return run_staged_permanent_delete(std::move(target), expected_bytes, expected_files, DeletionMode::cancellable_tree,
                                     cancelled, deleter);
}

std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_delete_directory_contents(
    PermanentDeleteTarget target, const CancellationPredicate& cancelled, const Deleter& deleter) {
  if (auto refused = refuse_unless_directory(target, "only a regular directory can be cleaned as directory contents");
      !refused) {
    return refused;
  }
  return run_staged_permanent_delete(std::move(target), 0, 0, DeletionMode::contents, cancelled, deleter);
}

std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_delete_link(PermanentDeleteTarget target,
                                                                                    const Deleter& deleter) {
  if (!target.metadata.is_symlink()) {
    target.handle.close();
    return std::unexpected(permanent_delete_refusal("only a link can be removed as a link"));
  }
  return run_staged_permanent_delete(std::move(target), 0, 0, DeletionMode::link, {}, deleter);
}

std::expected<PermanentDeleteOutcome, PermanentDeleteError> permanently_remove_empty_directory(
    PermanentDeleteTarget target, const Deleter& deleter) {
  if (auto refused = refuse_unless_directory(target, "only a regular directory can be removed as empty"); !refused) {
    return refused;
  }
  return run_staged_permanent_delete(std::move(target), 0, 0, DeletionMode::empty_directory, {}, deleter);
}

}  // namespace quillmere::core::filesystem::permanent_delete
