#include "core/filesystem/permanent_delete/deletion_batches.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/numeric/saturating.h"
#include "core/history/history_store.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/entry_key.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/progress/unix_time.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_append.h"
#include "platform/host/paths.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace log = shared::log;
using shared::paths::bounded_display_path;

constexpr std::string_view kBatchSuffix = ".jsonl";

std::filesystem::path batch_folder_of(const std::filesystem::path& journal) {
  return journal.parent_path() / kDeletionBatchFolderName;
}

// Record ids are made by the deleting features; anything that could leave the folder is refused.
bool usable_record_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && id.front() != '.' && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view kind_name(history::FileCleanupKind kind) {
  return kind == history::FileCleanupKind::duplicate_files ? "duplicateFiles" : "largeFiles";
}

// The path as the journal's recovery reports targets: absolute, normal, no trailing separator.
std::string comparable_path(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal.native();
}

struct RecoveredBatch {
  DeletionBatchHeader header;
  std::vector<std::string> removed;
  std::uint64_t released_bytes = 0;
};

// The header must read; a torn last line (the process died while writing it) ends the note.
std::expected<RecoveredBatch, std::string> read_batch(const std::filesystem::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) return std::unexpected(std::string("the note cannot be opened"));
  std::string line;
  if (!std::getline(input, line)) return std::unexpected(std::string("the note has no header"));
  RecoveredBatch batch;
  try {
    const auto header = nlohmann::json::parse(line);
    batch.header.record_id = header.at("recordId").get<std::string>();
    batch.header.kind = header.at("kind").get<std::string>() == "largeFiles"
                            ? history::FileCleanupKind::large_files
                            : history::FileCleanupKind::duplicate_files;
    batch.header.started_at_ms = header.at("startedAtMs").get<std::uint64_t>();
    batch.header.expected_bytes = header.at("expectedBytes").get<std::uint64_t>();
    for (const auto& key : header.at("requested")) {
      auto native = shared::paths::decode_entry_key(key.get<std::string>());
      if (!native) return std::unexpected(std::string("the note holds a broken path"));
      batch.header.requested.push_back(std::move(*native));
    }
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  while (std::getline(input, line)) {
    try {
      const auto removed = nlohmann::json::parse(line);
      auto native = shared::paths::decode_entry_key(removed.at("removed").get<std::string>());
      if (!native) break;
      batch.removed.push_back(std::move(*native));
      batch.released_bytes =
          base::numeric::saturating_add(batch.released_bytes, removed.at("releasedBytes").get<std::uint64_t>());
    } catch (const nlohmann::json::exception&) {
      break;
    }
  }
  return batch;
}

}  // namespace

std::expected<void, shared::error::CoreError> save_once_in_history(history::HistoryStore& store,
                                                                   history::OperationRecord record) {
  if (auto stored = store.list_records()) {
    const bool present = std::any_of(stored->begin(), stored->end(), [&](const history::OperationRecord& r) {
      return r.operation_id == record.operation_id;
    });
    if (present) return {};
  }
  return store.append_record(std::move(record));
}

DeletionBatchNote DeletionBatchNote::begin(const DeletionBatchHeader& header, const DeletionJournal* journal) {
  DeletionBatchNote note;
  const auto* file_journal = dynamic_cast<const FileDeletionJournal*>(journal);
  if (file_journal == nullptr || !usable_record_id(header.record_id)) return note;
  const std::filesystem::path journal_file = file_journal->file();
  if (journal_file.empty()) return note;
  const std::filesystem::path folder = batch_folder_of(journal_file);
  const std::filesystem::path file = folder / (header.record_id + std::string(kBatchSuffix));
  nlohmann::json requested = nlohmann::json::array();
  for (const auto& path : header.requested) requested.push_back(shared::paths::encode_entry_key(path));
  const nlohmann::json line{{"recordId", header.record_id},
                            {"kind", std::string(kind_name(header.kind))},
                            {"startedAtMs", header.started_at_ms},
                            {"expectedBytes", header.expected_bytes},
                            {"requested", std::move(requested)}};
  // A failure shows in the creation below.
  (void)platform::host::create_private_directories(folder);
  if (auto created = platform::host::create_new_document(file, line.dump() + "\n"); !created) {
    log::warn(kLogTarget, "permanent_delete_batch_note_failed",
              {{"path", bounded_display_path(file)}, {"error", log::bounded_error_text(created.error().diagnostic)}});
    return note;
  }
  note.file_ = file;
  return note;
}

DeletionBatchNote::DeletionBatchNote(DeletionBatchNote&& other) noexcept : file_(std::exchange(other.file_, {})) {}

DeletionBatchNote& DeletionBatchNote::operator=(DeletionBatchNote&& other) noexcept {
  file_ = std::exchange(other.file_, {});
  return *this;
}

void DeletionBatchNote::removed(std::string_view path, std::uint64_t released_bytes) {
  if (file_.empty()) return;
  const nlohmann::json line{{"removed", shared::paths::encode_entry_key(path)}, {"releasedBytes", released_bytes}};
  // One whole line per write: a process killed mid-batch leaves every line it finished.
  auto file = platform::host::open_private_append_file(file_);
  std::expected<void, platform::error::IoError> written;
  if (file) written = platform::host::write_all(file->get(), line.dump() + "\n");
  if (!file || !written) {
    log::warn(kLogTarget, "permanent_delete_batch_note_failed",
              {{"path", bounded_display_path(file_)},
               {"error", log::bounded_error_text(file ? written.error().message : file.error().message)}});
  }
}

void DeletionBatchNote::close() {
  if (file_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(std::exchange(file_, {}), ignored);
}

std::uint64_t recover_deletion_batches(const std::filesystem::path& journal,
                                       const std::vector<std::filesystem::path>& deleted_targets,
                                       const RecoveryHistory& history) {
  const std::filesystem::path folder = batch_folder_of(journal);
  std::error_code listing_error;
  std::filesystem::directory_iterator listing(folder, listing_error);
  if (listing_error) return 0;
  std::vector<std::filesystem::path> notes;
  for (const auto& entry : listing) {
    if (entry.path().extension() == kBatchSuffix && entry.is_regular_file()) notes.push_back(entry.path());
  }
  std::sort(notes.begin(), notes.end());
  std::set<std::string> gone;
  for (const auto& target : deleted_targets) gone.insert(comparable_path(target));

  std::uint64_t written = 0;
  for (const auto& note : notes) {
    auto batch = read_batch(note);
    if (!batch) {
      log::warn(kLogTarget, "permanent_delete_batch_note_unreadable",
                {{"path", bounded_display_path(note)}, {"error", log::bounded_error_text(batch.error())}});
      std::error_code ignored;
      std::filesystem::remove(note, ignored);
      continue;
    }
    history::PermanentDeleteResult result;
    result.released_bytes = batch->released_bytes;
    std::set<std::string> removed(batch->removed.begin(), batch->removed.end());
    for (const auto& path : batch->header.requested) {
      if (removed.contains(path) || gone.contains(comparable_path(path))) result.removed_paths.push_back(path);
    }
    const std::uint64_t finished_at = history.now_ms ? history.now_ms() : shared::progress::current_unix_time_millis();
    history::OperationRecord record = history::build_file_cleanup_operation_record(
        batch->header.record_id, batch->header.kind, batch->header.started_at_ms, finished_at, batch->header.requested,
        batch->header.expected_bytes, result);
    auto saved = history.save ? history.save(std::move(record)) : history::no_history_store();
    if (!saved) {
      // The note stays for the next start.
      log::warn(kLogTarget, "permanent_delete_batch_history_save_failed",
                {{"path", bounded_display_path(note)}, {"error", log::bounded_error_text(saved.error().diagnostic)}});
      continue;
    }
    log::info(kLogTarget, "permanent_delete_batch_recorded",
              {{"operation_id", batch->header.record_id},
               {"requested_count", batch->header.requested.size()},
               {"removed_count", result.removed_paths.size()}});
    std::error_code ignored;
    std::filesystem::remove(note, ignored);
    ++written;
  }
  return written;
}

}  // namespace quillmere::core::filesystem::permanent_delete
