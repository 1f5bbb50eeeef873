#include "core/operations/operation_notes.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/numeric/saturating.h"
#include "core/history/records.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/entry_key.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_append.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::operations {
namespace {

namespace log = shared::log;
namespace host = platform::host;
using shared::operations::NoteHeader;
using shared::operations::OperationNoteBook;
using shared::operations::RunNote;
using shared::paths::bounded_display_path;

constexpr std::string_view kLogTarget = "quillmere_core::operations::notes";
constexpr std::string_view kNoteSuffix = ".jsonl";
// A batch of a hundred thousand files notes about 20 MiB; anything far beyond is no note of ours.
constexpr std::uint64_t kMaxNoteBytes = 256ULL * 1024 * 1024;

std::string_view file_kind_name(history::FileCleanupKind kind) {
  return kind == history::FileCleanupKind::duplicate_files ? "duplicateFiles" : "largeFiles";
}

void warn_failed(const std::filesystem::path& file, std::string_view error) {
  log::warn(kLogTarget, "operation_note_failed",
            {{"path", bounded_display_path(file)}, {"error", log::bounded_error_text(error)}});
}

void remove_file(const std::filesystem::path& file) { (void)host::remove_at(host::kNoDescriptor, file.c_str(), false); }

class FileRunNote final : public RunNote {
 public:
  FileRunNote(std::filesystem::path file, std::string header_line, bool by_record)
      : file_(std::move(file)), header_line_(std::move(header_line)), by_record_(by_record) {}

  void before_item(std::size_t index, std::string_view record, std::string_view checks) override {
    std::string marker = nlohmann::json{{"item", index}}.dump();
    if (by_record_) {
      if (!checks.empty()) {
        marker.pop_back();
        marker.append(",\"checks\":").append(checks).push_back('}');
      }
      replace_with(marker, record);
    } else {
      append(std::move(marker));
    }
  }

  void removed(std::string_view native_path, std::uint64_t released_bytes) override {
    append(nlohmann::json{{"removed", shared::paths::encode_entry_key(native_path)}, {"releasedBytes", released_bytes}}
               .dump());
  }

  void removing(std::string_view native_path, std::uint64_t files, std::uint64_t bytes) override {
    append(
        nlohmann::json{{"removing", shared::paths::encode_entry_key(native_path)}, {"files", files}, {"bytes", bytes}}
            .dump());
  }

  void started(std::string_view process) override {
    std::string line = "{\"started\":";
    line.append(process).push_back('}');
    append(std::move(line));
  }

  void finished(std::string_view record) override {
    if (by_record_) {
      replace_with("{\"finished\":true}", record);
    } else {
      append(fmt::format("{{\"finished\":true,\"record\":{}}}", record));
    }
  }

  void close() override { remove_file(file_); }

 private:
  // One whole line per write: a process killed mid-run leaves every line it finished.
  void append(std::string line) {
    line.push_back('\n');
    auto file = host::open_private_append_file(file_);
    std::expected<void, platform::error::IoError> written;
    if (file) written = host::write_all(file->get(), line);
    if (!file || !written) warn_failed(file_, file ? written.error().message : file.error().message);
  }

  // The note then holds its header and this one record, whole: the new note replaces the old one
  // by a rename, so a kill leaves one or the other.
  void replace_with(std::string_view marker, std::string_view record) {
    // The record goes inside the marker's object: `marker` ends with its closing brace.
    std::string text = header_line_;
    text.append(marker.substr(0, marker.size() - 1));
    text.append(",\"record\":");
    text.append(record);
    text.append("}\n");
    if (auto written = host::write_document_durably(file_, text); !written) {
      const auto& failure = written.error();
      warn_failed(failure.step == host::DocumentWriteStep::replace ? file_ : failure.temporary, failure.cause.message);
    }
  }

  std::filesystem::path file_;
  std::string header_line_;
  bool by_record_ = true;
};

class FileNoteBook final : public OperationNoteBook {
 public:
  explicit FileNoteBook(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::unique_ptr<RunNote> begin(const NoteHeader& header) override {
    if (folder_.empty()) return nullptr;
    if (const auto created = host::create_private_directories(folder_)) {
      warn_failed(folder_, created.message());
      return nullptr;
    }
    nlohmann::json line{{"operationId", header.operation_id},
                        {"kind", std::string(shared::operations::operation_kind_name(header.kind))},
                        {"startedAtMs", header.started_at_ms}};
    if (header.part != 0) line["part"] = header.part;
    if (!header.files.empty()) {
      auto files = nlohmann::json::parse(header.files, nullptr, false);
      if (files.is_discarded()) return nullptr;
      line["files"] = std::move(files);
    }
    std::string header_line = line.dump() + "\n";
    // Parts of one operation may begin in the same millisecond: each has its own file.
    const std::string part = header.part == 0 ? std::string() : fmt::format("-{}", header.part);
    const std::filesystem::path file =
        folder_ / fmt::format("{}-{}{}{}", header.started_at_ms, header.operation_id, part, kNoteSuffix);
    // Flushed: the note is on disk before the run's first change.
    if (auto created = host::create_new_document(file, header_line); !created) {
      warn_failed(file, created.error().diagnostic);
      return nullptr;
    }
    return std::make_unique<FileRunNote>(file, std::move(header_line), header.files.empty());
  }

 private:
  std::filesystem::path folder_;
};

// The path as the journal's recovery reports targets: absolute, normal, no trailing separator.
std::string comparable_path(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal.native();
}

struct ReadNote {
  std::uint64_t operation_id = 0;
  std::string kind;
  std::uint64_t started_at_ms = 0;
  std::optional<NotedFiles> files;
  std::vector<std::string> removed;
  // Entries the item in flight began to remove whole and was not noted to have removed.
  std::vector<StoppedRemoval> removing;
  // The file the batch was at when it stopped: begun and not noted removed.
  std::optional<std::size_t> in_flight;
  // The last file begun: those after it were never reached.
  std::optional<std::size_t> last_begun;
  std::uint64_t released_bytes = 0;
  // The last record noted, whether it was the final one, and the checks noted with it.
  std::optional<nlohmann::json> record;
  bool finished = false;
  std::vector<std::string> checks;
  // Noted after the last record: the processes the item in flight started.
  std::vector<std::string> processes;
};

// Field access on a parsed line throws on a wrong type: the note then does not read.
std::expected<NotedFiles, std::string> files_of(const nlohmann::json& files) {
  NotedFiles noted;
  noted.record_id = files.at("recordId").get<std::string>();
  noted.kind = files.at("kind").get<std::string>() == "duplicateFiles" ? history::FileCleanupKind::duplicate_files
                                                                       : history::FileCleanupKind::large_files;
  noted.expected_bytes = files.at("expectedBytes").get<std::uint64_t>();
  for (const auto& key : files.at("requested")) {
    auto native = shared::paths::decode_entry_key(key.get<std::string>());
    if (!native) return std::unexpected(std::string("the note holds a broken path"));
    noted.requested.push_back(std::move(*native));
  }
  return noted;
}

// One whole line, read by the bounded reader every stored file is read with (depth, control
// characters and all); it must be an object.
std::expected<nlohmann::json, std::string> parse_line(std::string_view line) {
  auto value = base::json::parse_value(line);
  if (!value) return std::unexpected(value.error().display());
  if (!value->is_object()) return std::unexpected(std::string("a line of the note is not an object"));
  return std::move(*value);
}

std::expected<void, std::string> read_entry(const nlohmann::json& entry, ReadNote& note) {
  if (entry.contains("item") && !entry.contains("record")) {
    note.in_flight = entry.at("item").get<std::size_t>();
    note.last_begun = note.in_flight;
  }
  if (entry.contains("removed")) {
    note.in_flight.reset();
    auto native = shared::paths::decode_entry_key(entry.at("removed").get<std::string>());
    if (!native) return std::unexpected(std::string("the note holds a broken path"));
    // An entry removed whole once its removal was begun: the step ended and told what it removed.
    std::erase_if(note.removing, [&](const StoppedRemoval& begun) { return begun.native_path == *native; });
    note.removed.push_back(std::move(*native));
    note.released_bytes =
        base::numeric::saturating_add(note.released_bytes, entry.at("releasedBytes").get<std::uint64_t>());
  }
  if (entry.contains("removing")) {
    auto native = shared::paths::decode_entry_key(entry.at("removing").get<std::string>());
    if (!native) return std::unexpected(std::string("the note holds a broken path"));
    note.removing.push_back(
        {std::move(*native), entry.at("files").get<std::uint64_t>(), entry.at("bytes").get<std::uint64_t>(), false});
  }
  if (entry.contains("started")) {
    if (!entry.at("started").is_object()) return std::unexpected(std::string("a noted process is not an object"));
    note.processes.push_back(base::json::write_value_text(entry.at("started")));
  }
  if (entry.contains("record")) {
    // Removals and processes noted after a record are those of the item it was noted before.
    note.processes.clear();
    if (!note.files) {
      note.removed.clear();
      note.removing.clear();
      note.released_bytes = 0;
    }
    note.record = entry.at("record");
    note.finished = entry.value("finished", false);
    note.checks.clear();
    if (entry.contains("checks")) {
      for (const auto& check : entry.at("checks")) note.checks.push_back(base::json::write_value_text(check));
    }
  }
  return {};
}

// The header must read, and so must every whole line after it; a torn last line (the process died
// while writing it, so it has no end) ends the note.
std::expected<ReadNote, std::string> read_note(const std::filesystem::path& file) {
  const std::string too_large = "the note is larger than any note the program writes";
  // Told by its size before any of it is read; the read is bounded all the same.
  if (const auto found = host::symlink_status(file); found && found->size > kMaxNoteBytes) {
    return std::unexpected(too_large);
  }
  auto text = host::read_file_bounded(file, kMaxNoteBytes);
  if (!text) return std::unexpected(text.error().message);
  if (!*text) return std::unexpected(too_large);
  std::string_view rest = **text;
  const auto next_line = [&rest]() -> std::optional<std::string_view> {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  const auto header_line = next_line();
  if (!header_line) return std::unexpected(std::string("the note has no header"));
  ReadNote note;
  try {
    const auto header = parse_line(*header_line);
    if (!header) return std::unexpected(header.error());
    note.started_at_ms = header->at("startedAtMs").get<std::uint64_t>();
    note.operation_id = header->value("operationId", std::uint64_t{0});
    note.kind = header->value("kind", std::string());
    if (header->contains("files")) {
      auto files = files_of(header->at("files"));
      if (!files) return std::unexpected(files.error());
      note.files = std::move(*files);
    }
    while (const auto line = next_line()) {
      const auto entry = parse_line(*line);
      if (!entry) return std::unexpected(entry.error());
      if (auto read = read_entry(*entry, note); !read) return std::unexpected(read.error());
    }
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return note;
}

// The file the process was killed in may be gone although the note never
// says so: its deletion ended, journal entry and all, just before the kill.
// Only the disk tells; a file still there was not deleted, whatever was meant.
bool nothing_at(const std::string& path) {
  const auto status = host::symlink_status(path);
  return !status && status.error().kind == platform::error::IoErrorKind::NotFound;
}

// What the note shows of the run; none when the run changed nothing before it stopped. A run
// recorded from anything but its final record was interrupted; the area's judge settles the items
// it was stopped in.
std::expected<std::optional<history::OperationRecord>, std::string> record_of(const ReadNote& note,
                                                                              const std::set<std::string>& gone,
                                                                              std::uint64_t now_ms,
                                                                              const NoteRecovery& recovery) {
  history::OperationRecord found;
  if (note.record && (note.finished || !note.files)) {
    auto record = base::json::read_value<history::OperationRecord>(*note.record);
    if (!record) return std::unexpected(record.error().message);
    // An area that keeps no history for the run writes a record without an id.
    if (record->operation_id.empty()) return std::optional<history::OperationRecord>();
    if (note.finished) return std::optional(std::move(*record));
    found = std::move(*record);
    const auto judge = recovery.judges.find(found.category);
    if (!note.checks.empty() && judge != recovery.judges.end() && judge->second) {
      // Noted after the record, the removals are the item in flight's. Of what it began to remove
      // whole, the deletion journal's recovery may have finished the rest at this start.
      auto removing = note.removing;
      for (auto& begun : removing) begun.finished_at_start = gone.contains(comparable_path(begun.native_path));
      found = judge->second(std::move(found), StoppedItems{note.checks, note.removed.size(), note.released_bytes,
                                                           note.processes, std::move(removing)});
    }
  } else if (note.files) {
    history::PermanentDeleteResult result;
    result.released_bytes = note.released_bytes;
    const std::set<std::string> removed(note.removed.begin(), note.removed.end());
    const auto& requested = note.files->requested;
    for (std::size_t i = 0; i < requested.size(); ++i) {
      const auto& path = requested[i];
      if (removed.contains(path) || gone.contains(comparable_path(path))) {
        result.removed_paths.push_back(path);
      } else if (note.in_flight == i) {
        // One look at the disk: a deletion is whole or not begun, so a file still at its path is
        // as it was.
        (nothing_at(path) ? result.removed_paths : result.not_reached_paths).push_back(path);
      } else if (!note.last_begun || i > *note.last_begun) {
        result.not_reached_paths.push_back(path);
      }
      // A file begun before the last one and not noted removed failed (or was refused) in the run.
    }
    found =
        history::build_file_cleanup_operation_record(note.files->record_id, note.files->kind, note.started_at_ms,
                                                     now_ms, note.files->requested, note.files->expected_bytes, result);
  } else {
    return std::optional<history::OperationRecord>();
  }
  found.outcome = history::OperationOutcome::interrupted;
  return std::optional(std::move(found));
}

// Renamed, so that no later start reads it again; removed when even that fails.
std::filesystem::path set_aside(const std::filesystem::path& file) {
  std::filesystem::path aside = file;
  aside += kSetAsideNoteSuffix;
  if (!host::replace_file_durably(file, aside)) {
    remove_file(file);
    return {};
  }
  return aside;
}

}  // namespace

std::string noted_files_text(const NotedFiles& files) {
  nlohmann::json requested = nlohmann::json::array();
  for (const auto& path : files.requested) requested.push_back(shared::paths::encode_entry_key(path));
  return nlohmann::json{{"recordId", files.record_id},
                        {"kind", std::string(file_kind_name(files.kind))},
                        {"expectedBytes", files.expected_bytes},
                        {"requested", std::move(requested)}}
      .dump();
}

std::filesystem::path operation_notes_folder(const std::filesystem::path& data_directory) {
  return data_directory / kOperationNotesFolderName;
}

std::shared_ptr<OperationNoteBook> file_note_book(std::filesystem::path folder) {
  return std::make_shared<FileNoteBook>(std::move(folder));
}

void keep_program_notes(shared::operations::OperationCoordinator& coordinator,
                        const std::filesystem::path& data_directory) {
  coordinator.keep_notes_in(file_note_book(operation_notes_folder(data_directory)));
}

std::expected<void, shared::error::CoreError> save_recovered_record(history::HistoryStore& store,
                                                                    history::OperationRecord record) {
  if (record.category == history::OperationCategory::deepCleanup) {
    return store.merge_deep_cleanup_record(std::move(record));
  }
  if (auto stored = store.list_records()) {
    const bool present = std::any_of(stored->begin(), stored->end(), [&](const history::OperationRecord& r) {
      return r.operation_id == record.operation_id;
    });
    if (present) return {};
  }
  return store.append_record(std::move(record));
}

std::uint64_t recover_operation_notes(const std::filesystem::path& folder,
                                      const std::vector<std::filesystem::path>& deleted_targets,
                                      const NoteRecovery& recovery, const platform::host::Clock& clock) {
  std::vector<std::filesystem::path> notes;
  if (auto reader = host::DirectoryReader::open_at(host::kNoDescriptor, folder.c_str())) {
    while (true) {
      auto entry = reader->next();
      if (!entry || !*entry) break;
      const std::filesystem::path path = folder / (*entry)->name;
      if ((*entry)->kind == host::ListedKind::file && path.extension() == kNoteSuffix) notes.push_back(path);
      // A replacement the process did not live to rename (written beside its note under a name of
      // its own, or, by earlier versions, "<note>.next"): the note it was to replace still stands.
      const bool replacement = (*entry)->name.find(std::string(kNoteSuffix) + ".tmp-") != std::string::npos;
      if (replacement || path.extension() == ".next") remove_file(path);
    }
  }
  std::sort(notes.begin(), notes.end());
  std::set<std::string> gone;
  for (const auto& target : deleted_targets) gone.insert(comparable_path(target));
  const std::uint64_t now = clock.unix_ms();

  std::uint64_t saved_count = 0;
  for (const auto& file : notes) {
    auto note = read_note(file);
    auto record = note ? record_of(*note, gone, now, recovery) : std::unexpected(note.error());
    if (!record) {
      const auto aside = set_aside(file);
      log::warn(kLogTarget, "operation_note_unreadable",
                {{"path", bounded_display_path(file)},
                 {"error", log::bounded_error_text(record.error())},
                 {"set_aside", aside.empty() ? std::string("none") : bounded_display_path(aside)}});
      continue;
    }
    if (*record) {
      const std::string operation_id = (*record)->operation_id;
      const auto category = (*record)->category;
      auto saved = recovery.save ? recovery.save(std::move(**record)) : history::no_history_store();
      if (!saved) {
        log::warn(kLogTarget, "operation_note_history_save_failed",
                  {{"path", bounded_display_path(file)}, {"error", log::bounded_error_text(saved.error().diagnostic)}});
        continue;
      }
      log::info(kLogTarget, "operation_note_recorded",
                {{"operation_id", operation_id},
                 {"category", base::json::enum_name(category)},
                 {"finished", note->finished}});
      ++saved_count;
    } else {
      // A run that keeps no history (or changed nothing yet) was stopped: only the log tells of it.
      log::info(kLogTarget, "operation_note_without_record",
                {{"operation_id", note->operation_id}, {"operation_kind", note->kind}});
    }
    remove_file(file);
  }
  return saved_count;
}

}  // namespace quillmere::core::operations
