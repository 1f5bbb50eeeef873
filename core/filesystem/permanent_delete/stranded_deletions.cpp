#include "core/filesystem/permanent_delete/stranded_deletions.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/permanent_delete/deletion_walks.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/durable_document.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

// One entry as the file holds it. Paths are their exact bytes, with '%' and
// every byte outside well-formed UTF-8 written as "%XX", so that any name
// round-trips.
struct JournalRecord {
  std::string target;
  std::string staging;
  std::string staged;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  JournalAction action = JournalAction::restore;
  DeletionMode mode = DeletionMode::whole_tree;
  // The staging folder's identity, once it was made.
  std::optional<std::uint64_t> staging_device;
  std::optional<std::uint64_t> staging_inode;
};

// Version 1 held only items left in staging, with their paths unescaped;
// version 2 did not note the staging folder's identity. The link mode came
// later within version 3: a file without it reads as ever.
inline constexpr std::uint32_t kJournalSchemaVersion = 3;
inline constexpr std::uint32_t kEscapedPathsSchemaVersion = 2;

// Far beyond any journal the engine writes (an entry per running deletion): a
// larger file, or anything but a plain file, is set aside unread.
inline constexpr std::uint64_t kJournalByteLimit = 16ULL * 1024 * 1024;

struct JournalDocument {
  std::uint32_t schema_version = kJournalSchemaVersion;
  std::vector<JournalRecord> items;
};

}  // namespace
}  // namespace quillmere::core::filesystem::permanent_delete

namespace quillmere::base::json {

template <>
struct Enum<core::filesystem::permanent_delete::JournalAction> {
  static constexpr std::string_view name = "JournalAction";
  static constexpr std::array<std::string_view, 2> names{"finish", "restore"};
};
template <>
struct Enum<core::filesystem::permanent_delete::DeletionMode> {
  static constexpr std::string_view name = "DeletionMode";
  static constexpr std::array<std::string_view, 6> names{"file", "emptyDirectory", "wholeTree",
                                                         "tree", "contents",       "link"};
};
template <>
struct Record<core::filesystem::permanent_delete::JournalRecord> {
  using T = core::filesystem::permanent_delete::JournalRecord;
  static constexpr std::string_view name = "StrandedDeletion";
  static constexpr auto fields =
      field_list(field("target", &T::target), field("staging", &T::staging), field("staged", &T::staged),
                 field("device", &T::device), field("inode", &T::inode), field("action", &T::action, defaulted),
                 field("mode", &T::mode, defaulted), field("stagingDevice", &T::staging_device, omit_if_absent),
                 field("stagingInode", &T::staging_inode, omit_if_absent));
};
template <>
struct Record<core::filesystem::permanent_delete::JournalDocument> {
  using T = core::filesystem::permanent_delete::JournalDocument;
  static constexpr std::string_view name = "StrandedDeletionsDocument";
  static constexpr auto fields = field_list(field("schemaVersion", &T::schema_version), field("items", &T::items));
};

}  // namespace quillmere::base::json

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace log = shared::log;
namespace json = base::json;
using shared::paths::bounded_display_path;

// One writer at a time within the process: every change reads, edits and
// replaces the file.
std::mutex g_file_mutex;

std::string escape_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = base::text::utf8_sequence_length(bytes, i);
    if (length == 0 || bytes[i] == '%') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    out.append(bytes, i, length);
    i += length;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::expected<std::filesystem::path, std::string> unescape_path(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
      continue;
    }
    const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::unexpected("a journal path has a broken escape");
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return std::filesystem::path(std::move(bytes));
}

JournalRecord to_record(const JournalEntry& entry) {
  JournalRecord record{escape_path(entry.run.target),
                       escape_path(entry.run.staging),
                       escape_path(entry.run.staged),
                       entry.run.identity.device,
                       entry.run.identity.inode,
                       entry.action,
                       entry.run.mode,
                       std::nullopt,
                       std::nullopt};
  if (entry.run.staging_identity) {
    record.staging_device = entry.run.staging_identity->device;
    record.staging_inode = entry.run.staging_identity->inode;
  }
  return record;
}

std::expected<JournalEntry, std::string> from_record(const JournalRecord& record, std::uint32_t schema_version) {
  const auto path = [&](const std::string& text) -> std::expected<std::filesystem::path, std::string> {
    if (schema_version < kEscapedPathsSchemaVersion) return std::filesystem::path(text);
    return unescape_path(text);
  };
  auto target = path(record.target);
  auto staging = path(record.staging);
  auto staged = path(record.staged);
  if (!target) return std::unexpected(target.error());
  if (!staging) return std::unexpected(staging.error());
  if (!staged) return std::unexpected(staged.error());
  // An older entry names no staging folder identity: the next start cannot
  // tell its folder from one put there since, and acts on nothing in it.
  std::optional<FileIdentity> staging_identity;
  if (schema_version >= kJournalSchemaVersion && record.staging_device && record.staging_inode) {
    staging_identity = FileIdentity{*record.staging_device, *record.staging_inode};
  }
  return JournalEntry{PendingDeletion{std::move(*target), std::move(*staging), std::move(*staged),
                                      FileIdentity{record.device, record.inode}, record.mode, staging_identity},
                      record.action};
}

std::expected<std::vector<JournalEntry>, std::string> read_locked(const std::filesystem::path& journal) {
  std::error_code missing;
  const auto status = std::filesystem::symlink_status(journal, missing);
  if (!std::filesystem::exists(status)) return std::vector<JournalEntry>{};
  if (!std::filesystem::is_regular_file(status)) return std::unexpected("the journal is not a plain file");
  auto text = platform::host::read_file_bounded(journal, kJournalByteLimit);
  if (!text) return std::unexpected("the journal cannot be read: " + text.error().message);
  if (!*text) return std::unexpected(fmt::format("the journal is larger than {} bytes", kJournalByteLimit));
  auto document = json::read_json<JournalDocument>(**text);
  if (!document) return std::unexpected(document.error().display());
  std::vector<JournalEntry> entries;
  entries.reserve(document->items.size());
  for (const JournalRecord& record : document->items) {
    auto entry = from_record(record, document->schema_version);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<void, std::string> write_locked(const std::filesystem::path& journal,
                                              const std::vector<JournalEntry>& entries) {
  if (entries.empty()) {
    // A lost removal only brings back entries whose runs have ended; the next
    // start finds nothing staged for them and closes them.
    std::error_code ignored;
    std::filesystem::remove(journal, ignored);
    return {};
  }
  JournalDocument document;
  document.items.reserve(entries.size());
  for (const JournalEntry& entry : entries) document.items.push_back(to_record(entry));
  auto text = json::write_json(document, json::Layout::indented);
  if (!text) return std::unexpected(text.error().message);
  // A failure shows in the write below.
  (void)platform::host::create_private_directories(journal.parent_path());
  if (auto written = platform::host::write_document_durably(journal, *text); !written) {
    return std::unexpected(written.error().platform_error().diagnostic);
  }
  return {};
}

void log_write_failure(const std::filesystem::path& journal, const std::string& error) {
  log::error(kLogTarget, "permanent_delete_journal_write_failed",
             {{"path", bounded_display_path(journal)}, {"error", log::bounded_error_text(error)}});
}

// What became of one try at a name to set the journal aside under.
enum class Placed : std::uint8_t { made, taken, failed };

// Far more tries than set-asides within one millisecond.
inline constexpr std::uint32_t kAsideNameTries = 1000;

// Sets the journal aside beside it under "stranded-deletions.<kind>-<ms>.json" by `place`, which
// never replaces an entry: when that name is taken (two set-asides within one millisecond, or a
// clock that stands still), under "...-<ms>-2.json", "-3", and so on. The time only orders the
// names; what keeps each one is that it is made only where nothing stands. Empty when none was made.
std::filesystem::path place_aside(const std::filesystem::path& journal, std::string_view kind, std::uint64_t at_ms,
                                  const std::function<Placed(const std::filesystem::path&)>& place) {
  for (std::uint32_t n = 1; n <= kAsideNameTries; ++n) {
    std::filesystem::path aside = journal;
    aside.replace_filename(n == 1 ? fmt::format("stranded-deletions.{}-{}.json", kind, at_ms)
                                  : fmt::format("stranded-deletions.{}-{}-{}.json", kind, at_ms, n));
    switch (place(aside)) {
      case Placed::made:
        return aside;
      case Placed::failed:
        return {};
      case Placed::taken:
        break;
    }
  }
  return {};
}

// An unreadable journal would refuse every deletion; it is set aside, and
// what it noted is left to the log line and the staging folders themselves.
void set_aside_unreadable(const std::filesystem::path& journal, const std::string& error,
                          const platform::host::Clock& clock) {
  const std::filesystem::path aside =
      place_aside(journal, "invalid", clock.unix_ms(), [&](const std::filesystem::path& name) {
        auto renamed = platform::host::rename_no_replace(journal, name);
        if (renamed) return Placed::made;
        return renamed.error().kind == IoErrorKind::AlreadyExists ? Placed::taken : Placed::failed;
      });
  log::error(kLogTarget, "permanent_delete_journal_unreadable",
             {{"path", bounded_display_path(journal)},
              {"error", log::bounded_error_text(error)},
              {"moved_to", aside.empty() ? std::string("none") : bounded_display_path(aside)}});
}

// Whether `path` is absolute and names each folder plainly: no ".", "..",
// empty or trailing component, and no control character anywhere.
bool plain_absolute_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!path.is_absolute() || !path.has_filename()) return false;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Why an entry is not one the engine could have written, or nothing. The
// engine stages an item only in a folder of its own naming beside it, under
// one fixed name: an entry that says otherwise would have the next start
// delete or move whatever it names.
std::optional<std::string_view> entry_shape_refusal(const PendingDeletion& run) {
  if (!plain_absolute_path(run.target) || !plain_absolute_path(run.staging) || !plain_absolute_path(run.staged)) {
    return "a path is not a plain absolute path";
  }
  if (run.staging.parent_path() != run.target.parent_path()) return "the staging folder is not beside the item";
  if (!is_deletion_staging_name(run.staging.filename().native())) return "the staging folder is not a staging name";
  if (run.staged != run.staging / std::string(kStagedName)) return "the staged item is not in its staging folder";
  return std::nullopt;
}

// The journal as it was, kept beside it before entries of it are dropped; empty when no copy was made.
std::filesystem::path keep_refused_copy(const std::filesystem::path& journal, const platform::host::Clock& clock) {
  return place_aside(journal, "refused", clock.unix_ms(), [&](const std::filesystem::path& name) {
    // Without replacing: the copy's file is created exclusively.
    std::error_code copied;
    if (std::filesystem::copy_file(journal, name, std::filesystem::copy_options::none, copied)) return Placed::made;
    return copied == std::errc::file_exists ? Placed::taken : Placed::failed;
  });
}

// The folders a noted run lies in, opened from the root one component at a
// time, never through a link: every step of the recovery names its entries
// inside these, so a link planted at the staging folder or at any folder
// above it leads nowhere.
struct RunFolders {
  std::unique_ptr<DirectoryStream> parent;   // the folder the item and its staging folder lie in
  std::unique_ptr<DirectoryStream> staging;  // the staging folder; null when it is gone
  std::string parent_text;
  std::string staging_text;
  std::string target_name;
  std::string staging_name;

  [[nodiscard]] EntryRef target() const { return EntryRef{parent.get(), target_name, parent_text}; }
  [[nodiscard]] EntryRef staging_folder() const { return EntryRef{parent.get(), staging_name, parent_text}; }
  [[nodiscard]] EntryRef staged() const { return EntryRef{staging.get(), kStagedName, staging_text}; }
};

// Why the recovery does not act on an entry.
struct Unsettled {
  enum class Kind : std::uint8_t {
    gone,       // a folder on the way no longer exists: nothing of the run is left to settle
    set_aside,  // not a place the engine staged in: never acted on
    blocked,    // a read failed: the entry waits for a later start
  };
  Kind kind = Kind::blocked;
  std::string reason;
};

std::unexpected<Unsettled> unsettled(Unsettled::Kind kind, std::string reason) {
  return std::unexpected(Unsettled{kind, std::move(reason)});
}

std::expected<RunFolders, Unsettled> open_run_folders(const PendingDeletion& run, const DeletionFileSystem& fs) {
  RunFolders folders;
  folders.target_name = run.target.filename().native();
  folders.staging_name = run.staging.filename().native();
  auto current = open_folder_without_links(run.staging.parent_path(), fs);
  if (!current) {
    if (current.error().error.kind == IoErrorKind::NotFound) return unsettled(Unsettled::Kind::gone, {});
    if (current.error().not_a_folder) {
      return unsettled(Unsettled::Kind::set_aside, "a folder above the staging folder is a link or no folder");
    }
    return unsettled(Unsettled::Kind::blocked, system_error_text(current.error().error));
  }
  folders.parent = std::move(*current);
  folders.parent_text = run.staging.parent_path().native();
  folders.staging_text = run.staging.native();

  // Only a folder the engine made: a real folder of this user, owner-only,
  // and the very one it noted.
  auto status = fs.status(folders.staging_folder());
  if (!status) {
    if (status.error().kind == IoErrorKind::NotFound) return folders;
    return unsettled(Unsettled::Kind::blocked, system_error_text(status.error()));
  }
  if (!status->is_directory())
    return unsettled(Unsettled::Kind::set_aside, "the staging folder is a link or no folder");
  if (status->owner_uid != platform::host::current_user_id()) {
    return unsettled(Unsettled::Kind::set_aside, "the staging folder belongs to another user");
  }
  if (!run.staging_identity) {
    // An entry without the folder's identity: only an empty folder of this
    // user goes (a kill before its identity was noted leaves one), and only
    // by a removal that fails on anything else.
    if (auto removed = fs.remove(folders.staging_folder(), true); !removed && !is_gone(removed.error())) {
      return unsettled(Unsettled::Kind::set_aside, "the entry notes no staging folder identity");
    }
    return folders;
  }
  if (status->identity != *run.staging_identity || (status->mode & 077) != 0) {
    return unsettled(Unsettled::Kind::set_aside, "the staging folder is not the one the deletion made");
  }
  auto staging = fs.open_lookup_directory(folders.staging_folder());
  if (!staging) {
    if (staging.error().kind == IoErrorKind::NotFound) return folders;
    return unsettled(Unsettled::Kind::blocked, system_error_text(staging.error()));
  }
  if ((*staging)->identity() != *run.staging_identity) {
    return unsettled(Unsettled::Kind::set_aside, "the staging folder is not the one the deletion made");
  }
  folders.staging = std::move(*staging);
  return folders;
}

// Finishes the deletion of a staged item that is still the inspected object.
std::expected<void, std::string> finish_staged_run(const PendingDeletion& run, const RunFolders& folders,
                                                   const DeletionFileSystem& fs) {
  const CancellationPredicate never;
  const WalkContext context{fs, never, deletion_processor_count(), run.identity.device};
  DeletionProgress progress;
  const auto system_failure = [](const IoError& error) { return std::unexpected(system_error_text(error)); };
  switch (run.mode) {
    case DeletionMode::file:
    case DeletionMode::link:
      if (auto removed = fs.remove(folders.staged(), false); !removed) return system_failure(removed.error());
      break;
    case DeletionMode::empty_directory:
      if (auto removed = fs.remove(folders.staged(), true); !removed) return system_failure(removed.error());
      break;
    case DeletionMode::whole_tree:
    case DeletionMode::cancellable_tree:
      if (auto removed = delete_staged_whole_tree(folders.staged(), context, progress); !removed) {
        return std::unexpected(removed.error().text);
      }
      break;
    case DeletionMode::contents: {
      auto removed = delete_staged_directory_contents(folders.staged(), context, progress, true);
      if (!removed) return std::unexpected(removed.error().text);
      // The folders kept empty go back, as the run would have done.
      if (!*removed) {
        if (auto back = fs.rename_no_replace_at(folders.staged(), folders.target()); !back) {
          return system_failure(back.error());
        }
      }
      break;
    }
  }
  return {};
}

// What became of one noted run.
enum class Settled : std::uint8_t { finished, restored, remaining, closed };

Settled settle_entry(const JournalEntry& entry, const RunFolders& folders, const DeletionFileSystem& fs,
                     JournalRecoverySummary& summary) {
  const PendingDeletion& run = entry.run;
  auto present = folders.staging ? fs.status(folders.staged()) : std::expected<EntryStatus, IoError>();
  if (!folders.staging || (!present && is_gone(present.error()))) {
    // The run ended, or never moved its item: only an emptied staging folder can be left.
    if (folders.staging) (void)fs.remove(folders.staging_folder(), true);
    auto at_target = fs.status(folders.target());
    if (!at_target ? is_gone(at_target.error()) : at_target->identity != run.identity) {
      summary.deleted_targets.push_back(run.target);
    }
    log::info(kLogTarget, "permanent_delete_journal_entry_closed",
              {{"target", bounded_display_path(run.target)}, {"staging", bounded_display_path(run.staged)}});
    return Settled::closed;
  }
  // A link run finishes only on the very link it staged; any other run never on a link.
  constexpr std::string_view kContext = "failed to read staged target metadata";
  auto opened = run.mode == DeletionMode::link
                    ? open_deletion_link(folders.staged(), kContext, "the staged item is no link", fs)
                    : open_deletion_item(folders.staged(), kContext, "the staged item is a link", fs);
  const bool same = opened && opened->status.identity == run.identity;
  if (entry.action == JournalAction::finish && same) {
    auto finished = finish_staged_run(run, folders, fs);
    if (finished) {
      (void)fs.remove(folders.staging_folder(), true);
      summary.deleted_targets.push_back(run.target);
      log::info(kLogTarget, "permanent_delete_pending_run_finished",
                {{"target", bounded_display_path(run.target)}, {"staging", bounded_display_path(run.staged)}});
      return Settled::finished;
    }
    log::warn(kLogTarget, "permanent_delete_pending_run_finish_failed",
              {{"target", bounded_display_path(run.target)},
               {"staging", bounded_display_path(run.staged)},
               {"error", log::bounded_error_text(finished.error())}});
  }
  // Not the object the user chose, a run that was to put it back, or a
  // deletion that cannot be finished: what is staged goes back to its path,
  // named inside the folder opened above, never replacing what stands there.
  if (auto restored = fs.rename_no_replace_at(folders.staged(), folders.target()); !restored) {
    log::warn(kLogTarget, "permanent_delete_stranded_item_restore_failed",
              {{"target", bounded_display_path(run.target)},
               {"staging", bounded_display_path(run.staged)},
               {"error", log::bounded_error_text(system_error_text(restored.error()))}});
    return Settled::remaining;
  }
  (void)fs.remove(folders.staging_folder(), true);
  log::info(kLogTarget, "permanent_delete_stranded_item_restored",
            {{"target", bounded_display_path(run.target)},
             {"staging", bounded_display_path(run.staged)},
             {"same_object", same}});
  return Settled::restored;
}

}  // namespace

JournalRecoverySummary recover_journal_entries(const std::filesystem::path& journal, const platform::host::Clock& clock,
                                               const DeletionFileSystem& fs);

namespace {
// Before the start names the journal's file, a run could not be noted anywhere: it is refused
// before its item moves rather than left unjournalled.
constexpr std::string_view kNoJournalFile = "the deletion journal has no file yet (the program has not finished starting)";
}  // namespace

std::expected<void, std::string> FileDeletionJournal::begin(const PendingDeletion& run) {
  std::lock_guard lock(g_file_mutex);
  if (file_.empty()) return std::unexpected(std::string(kNoJournalFile));
  auto entries = read_locked(file_);
  if (!entries) return std::unexpected("the deletion journal cannot be read: " + entries.error());
  entries->push_back(JournalEntry{run, JournalAction::finish});
  return write_locked(file_, *entries);
}

std::expected<void, std::string> FileDeletionJournal::made_staging(const PendingDeletion& run) {
  std::lock_guard lock(g_file_mutex);
  if (file_.empty()) return std::unexpected(std::string(kNoJournalFile));
  auto entries = read_locked(file_);
  if (!entries) return std::unexpected("the deletion journal cannot be read: " + entries.error());
  const auto noted =
      std::ranges::find_if(*entries, [&](const JournalEntry& entry) { return entry.run.staged == run.staged; });
  if (noted == entries->end()) {
    entries->push_back(JournalEntry{run, JournalAction::finish});
  } else {
    noted->run.staging_identity = run.staging_identity;
  }
  return write_locked(file_, *entries);
}

void FileDeletionJournal::end(const PendingDeletion& run, bool left_in_staging) {
  std::lock_guard lock(g_file_mutex);
  if (file_.empty()) return;
  auto entries = read_locked(file_);
  if (!entries) {
    log_write_failure(file_, entries.error());
    return;
  }
  std::erase_if(*entries, [&](const JournalEntry& entry) { return entry.run.staged == run.staged; });
  if (left_in_staging) entries->push_back(JournalEntry{run, JournalAction::restore});
  if (auto written = write_locked(file_, *entries); !written) log_write_failure(file_, written.error());
}

void FileDeletionJournal::keep_in(std::filesystem::path file) {
  std::lock_guard lock(g_file_mutex);
  file_ = std::move(file);
}

std::filesystem::path FileDeletionJournal::file() const {
  std::lock_guard lock(g_file_mutex);
  return file_;
}

std::expected<std::vector<JournalEntry>, std::string> read_deletion_journal(const std::filesystem::path& journal) {
  std::lock_guard lock(g_file_mutex);
  return read_locked(journal);
}

JournalRecoverySummary recover_deletion_journal(const std::filesystem::path& journal, const platform::host::Clock& clock,
                                                const DeletionFileSystem& fs) {
  return recover_journal_entries(journal, clock, fs);
}

JournalRecoverySummary recover_journal_entries(const std::filesystem::path& journal, const platform::host::Clock& clock,
                                               const DeletionFileSystem& fs) {
  std::lock_guard lock(g_file_mutex);
  JournalRecoverySummary summary;
  auto entries = read_locked(journal);
  if (!entries) {
    set_aside_unreadable(journal, entries.error(), clock);
    return summary;
  }
  std::vector<JournalEntry> kept;
  std::optional<std::filesystem::path> refused_copy;
  // An entry the engine could not have written, or whose staging folder is
  // not the one it made, is never acted on: it leaves the journal, which is
  // kept as it was beside it, and the log says why.
  const auto set_aside = [&](const JournalEntry& entry, std::string_view reason) {
    if (!refused_copy) refused_copy = keep_refused_copy(journal, clock);
    log::error(kLogTarget, "permanent_delete_journal_entry_refused",
               {{"target", bounded_display_path(entry.run.target)},
                {"staging", bounded_display_path(entry.run.staged)},
                {"reason", reason},
                {"kept_in", refused_copy->empty() ? std::string("none") : bounded_display_path(*refused_copy)}});
    // Without a copy aside the entry stays, still refused, for a later start.
    if (refused_copy->empty()) kept.push_back(entry);
    ++summary.set_aside;
  };
  for (const JournalEntry& entry : *entries) {
    const PendingDeletion& run = entry.run;
    if (const auto refusal = entry_shape_refusal(run)) {
      set_aside(entry, *refusal);
      continue;
    }
    auto folders = open_run_folders(run, fs);
    if (!folders) {
      switch (folders.error().kind) {
        case Unsettled::Kind::gone:
          // The item's folder itself went: nothing of the run is left.
          summary.deleted_targets.push_back(run.target);
          log::info(kLogTarget, "permanent_delete_journal_entry_closed",
                    {{"target", bounded_display_path(run.target)}, {"staging", bounded_display_path(run.staged)}});
          ++summary.closed;
          break;
        case Unsettled::Kind::set_aside:
          set_aside(entry, folders.error().reason);
          break;
        case Unsettled::Kind::blocked:
          log::warn(kLogTarget, "permanent_delete_journal_entry_deferred",
                    {{"target", bounded_display_path(run.target)},
                     {"staging", bounded_display_path(run.staged)},
                     {"error", log::bounded_error_text(folders.error().reason)}});
          kept.push_back(entry);
          ++summary.remaining;
          break;
      }
      continue;
    }
    switch (settle_entry(entry, *folders, fs, summary)) {
      case Settled::finished:
        ++summary.finished;
        break;
      case Settled::restored:
        ++summary.restored;
        break;
      case Settled::remaining:
        kept.push_back(entry);
        ++summary.remaining;
        break;
      case Settled::closed:
        ++summary.closed;
        break;
    }
  }
  if (auto written = write_locked(journal, kept); !written) log_write_failure(journal, written.error());
  return summary;
}

}  // namespace quillmere::core::filesystem::permanent_delete
