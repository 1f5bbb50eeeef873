#include "core/history/history_store.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/history/history_document.h"
#include "core/history/record_builders.h"
#include "core/history/record_validation.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/error/io_error.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_system.h"
#include "platform/host/lock_file.h"
#include "platform/host/clock.h"
#include "platform/host/paths.h"

namespace quillmere::core::history {

namespace fs = std::filesystem;
namespace log = shared::log;
namespace host = platform::host;
using shared::error::CoreErrorCode;

namespace {

constexpr std::string_view kLogTarget = "quillmere_core::history::service";
constexpr std::string_view kDocumentName = "history.json";
constexpr std::string_view kQuarantineName = "history.invalid.json";
constexpr std::string_view kLockName = "history.lock";
constexpr std::string_view kPreservedPrefix = "history.invalid-";
constexpr std::string_view kPreservedSuffix = ".json";
// "20261213T073503.123Z"
constexpr std::size_t kPreservedStampLength = 20;

HistoryError persistence_error(std::string text) {
  return shared::error::make_core_error(CoreErrorCode::Persistence, std::move(text));
}

std::unexpected<HistoryError> fail(std::string text) { return std::unexpected(persistence_error(std::move(text))); }

std::string os_text(const std::error_code& code) { return platform::error::IoError::from_error_code(code).message; }

// The text of a path in logs and error texts.
std::string display(const fs::path& path) { return shared::paths::bounded_display_path(path); }

std::string too_large_text(std::uint64_t size, std::uint64_t limit) {
  return fmt::format("cleanup history is larger than the limit of {} bytes: {} bytes", limit, size);
}

// A document preserved by an earlier quarantine, ordered by when it was set aside.
struct PreservedQuarantine {
  std::string stamp;
  std::uint64_t suffix = 0;
  fs::path path;

  bool operator<(const PreservedQuarantine& other) const {
    return stamp != other.stamp ? stamp < other.stamp : suffix < other.suffix;
  }
};

// "history.invalid-" + stamp + (optionally "-" + number) + ".json"; other names are not ours.
std::optional<PreservedQuarantine> parse_preserved_quarantine(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!name.starts_with(kPreservedPrefix) || !name.ends_with(kPreservedSuffix)) return std::nullopt;
  std::string_view rest(name);
  rest.remove_prefix(kPreservedPrefix.size());
  rest.remove_suffix(kPreservedSuffix.size());
  if (rest.size() < kPreservedStampLength) return std::nullopt;
  PreservedQuarantine entry{std::string(rest.substr(0, kPreservedStampLength)), 0, path};
  rest.remove_prefix(kPreservedStampLength);
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-') return std::nullopt;
    for (const char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      entry.suffix = entry.suffix * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  return entry;
}

std::vector<PreservedQuarantine> preserved_quarantines(const fs::path& folder) {
  std::vector<PreservedQuarantine> preserved;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (auto entry = parse_preserved_quarantine(it->path())) preserved.push_back(std::move(*entry));
  }
  std::sort(preserved.begin(), preserved.end());
  return preserved;
}

// "history.invalid-20261213T073503.123Z.json": when the earlier quarantined
// document was set aside (its status-change time, which the rename set; the program's wall time
// when that cannot be read).
fs::path preserved_quarantine_path(const fs::path& quarantine, const host::Clock& clock) {
  using namespace std::chrono;
  const auto status = host::symlink_status(quarantine);
  const sys_time<milliseconds> when = status
                                          ? floor<milliseconds>(sys_time<nanoseconds>(nanoseconds(status->changed_ns)))
                                          : floor<milliseconds>(clock.wall_now());
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{when - day};
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                  time.minutes().count(), time.seconds().count(), time.subseconds().count());
  const fs::path folder = quarantine.parent_path();
  // Within one stamp the number grows past every number in use, so the name
  // order stays the order of setting aside even after the oldest were removed.
  std::optional<std::uint64_t> last_suffix;
  for (const PreservedQuarantine& entry : preserved_quarantines(folder)) {
    if (entry.stamp == stamp) last_suffix = std::max(last_suffix.value_or(0), entry.suffix);
  }
  if (!last_suffix) return folder / fmt::format("{}{}{}", kPreservedPrefix, stamp, kPreservedSuffix);
  for (std::uint64_t suffix = std::max<std::uint64_t>(*last_suffix, 1) + 1;; ++suffix) {
    fs::path candidate = folder / fmt::format("{}{}-{}{}", kPreservedPrefix, stamp, suffix, kPreservedSuffix);
    if (!host::entry_exists(candidate)) return candidate;
  }
}

std::expected<fs::path, HistoryError> history_file_path(const HistoryFolders& folders) {
  const std::error_code error = host::create_private_directories(folders.data);
  if (error) return fail("failed to create the application data directory: " + os_text(error));
  return folders.data / kDocumentName;
}

// Repeated damage must not fill the data folder: only the newest preserved
// documents stay. Best effort; a file that cannot be removed stays.
void remove_oldest_preserved_quarantines(const fs::path& folder) {
  const std::vector<PreservedQuarantine> preserved = preserved_quarantines(folder);
  if (preserved.size() <= kKeptPreservedHistoryQuarantines) return;
  const std::size_t surplus = preserved.size() - kKeptPreservedHistoryQuarantines;
  for (std::size_t i = 0; i < surplus; ++i) {
    if (host::remove_at(host::kNoDescriptor, preserved[i].path.c_str(), false)) {
      log::info(kLogTarget, "history_quarantine_removed", {{"path", display(preserved[i].path)}});
    }
  }
}

// Sets an unusable document aside without losing one set aside before.
std::expected<void, HistoryError> quarantine_history_file(const fs::path& path, const host::Clock& clock) {
  const fs::path target = path.parent_path() / kQuarantineName;
  if (host::entry_exists(target)) {
    const fs::path preserved = preserved_quarantine_path(target, clock);
    if (auto moved = host::replace_file_durably(target, preserved); !moved) {
      return fail("failed to quarantine unsupported cleanup history: " + moved.error().message);
    }
    log::info(kLogTarget, "history_quarantine_preserved",
              {{"path", display(target)}, {"preserved_path", display(preserved)}});
    remove_oldest_preserved_quarantines(path.parent_path());
  }
  if (auto moved = host::replace_file_durably(path, target); !moved) {
    return fail("failed to quarantine unsupported cleanup history: " + moved.error().message);
  }
  return {};
}

std::expected<std::vector<OperationRecord>, HistoryError> set_aside(const fs::path& path, std::string_view reason,
                                                                    std::string_view text, const host::Clock& clock) {
  log::warn(kLogTarget, "history_quarantine",
            {{"reason", reason}, {"path", display(path)}, {"error", log::bounded_error_text(text)}});
  if (auto moved = quarantine_history_file(path, clock); !moved) return std::unexpected(std::move(moved.error()));
  return std::vector<OperationRecord>{};
}

// The caller holds both locks.
std::expected<std::vector<OperationRecord>, HistoryError> load_history_records(const HistoryFolders& folders,
                                                                               std::uint64_t size_limit,
                                                                               const host::Clock& clock) {
  auto path = history_file_path(folders);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto status = host::symlink_status(*path);
  if (!status) {
    // Usually the document does not exist yet: an empty history.
    return std::vector<OperationRecord>{};
  }
  // A folder, a link or a pipe at the document's name can never be read as a history: left there
  // it would stop every list and save for good. It is set aside like a damaged document.
  if (!status->is_regular_file()) return set_aside(*path, "invalid_format", "not a plain file", clock);
  // A hundred bounded records never come near the limit: a larger file is
  // damage or planted, and reading it whole could exhaust memory.
  const std::uint64_t size = status->size;
  if (status->is_regular_file() && size > size_limit) {
    return set_aside(*path, "invalid_format", too_large_text(size, size_limit), clock);
  }
  auto bytes = host::read_file_bounded(*path, size_limit);
  if (!bytes) return fail("failed to read cleanup history path=" + display(*path) + ": " + bytes.error().message);
  if (!*bytes) return set_aside(*path, "invalid_format", too_large_text(size, size_limit), clock);

  auto document = deserialize_history_document(**bytes);
  if (!document) return set_aside(*path, "invalid_format", document.error().diagnostic, clock);

  std::optional<std::string> unusable;
  if (document->schema_version != HISTORY_DOCUMENT_SCHEMA_VERSION) {
    unusable = fmt::format("unsupported cleanup history schema version: {}", document->schema_version);
  } else {
    for (const OperationRecord& record : document->records) {
      if (auto valid = validate_history_record(record); !valid) {
        unusable = std::move(valid.error().diagnostic);
        break;
      }
    }
  }
  if (unusable) return set_aside(*path, "unsupported_schema", *unusable, clock);
  return std::move(document->records);
}

}  // namespace

struct HistoryStore::State {
  HistoryStoreOptions options;
  std::mutex mutex;
  // Set when an operation is aborted by an exception while it holds the
  // mutex; never cleared, because the cycle it broke off is unaccounted for.
  bool poisoned = false;

  explicit State(HistoryStoreOptions given) : options(std::move(given)) {}

  using Deadline = host::MonotonicTime;

  // Looks with `attempt` until it succeeds or the program's clock passes `deadline`, pausing on
  // that clock between the looks (1 ms at first, doubling up to 20 ms). False at the deadline.
  template <class Attempt>
  bool retry_until(Deadline deadline, Attempt&& attempt) const {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (attempt()) return true;
      if (options.clock.now() >= deadline) return false;
      options.clock.pause(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  // The exclusive lock of "history.lock", waited for until the deadline.
  std::expected<host::LockFile, HistoryError> open_history_lock(const HistoryFolders& folders,
                                                                Deadline deadline) const {
    const std::error_code error = host::create_private_directories(folders.runtime);
    if (error) return fail("failed to create the application runtime directory: " + os_text(error));
    const fs::path lock_path = folders.runtime / kLockName;
    std::optional<std::expected<host::LockFile, HistoryError>> outcome;
    const bool settled = retry_until(deadline, [&] {
      auto lock = host::LockFile::try_lock(lock_path, host::LockMode::Exclusive);
      if (!lock) {
        const bool opening = lock.error().step == host::LockFileStep::open;
        outcome = fail((opening ? "failed to open the history lock: " : "failed to acquire the history lock: ") +
                       lock.error().cause.message);
        return true;
      }
      if (!*lock) return false;
      outcome = std::move(**lock);
      return true;
    });
    if (settled) return std::move(*outcome);
    return fail(fmt::format("failed to acquire the history lock: another process held it for more than {} ms",
                            options.lock_timeout.count()));
  }

  // Runs `body(folders)` holding the mutex and then the lock file; releases
  // them in reverse order on every path.
  template <class Body>
  auto locked(Body&& body) -> decltype(body(std::declval<const HistoryFolders&>())) {
    const Deadline deadline = options.clock.now() + options.lock_timeout;
    std::unique_lock guard(mutex, std::defer_lock);
    if (!retry_until(deadline, [&] { return guard.try_lock(); })) {
      return fail(fmt::format(
          "failed to acquire the history lock: another history operation of this process held it for more than {} ms",
          options.lock_timeout.count()));
    }
    if (poisoned) return fail("cleanup history lock is poisoned");
    auto folders = options.folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    auto file_lock = open_history_lock(*folders, deadline);
    if (!file_lock) return std::unexpected(std::move(file_lock.error()));
    try {
      return body(*folders);
    } catch (...) {
      poisoned = true;
      throw;
    }
  }

  std::expected<void, HistoryError> write_history_file(const fs::path& path, std::string_view bytes) const {
    // A name of its own, made exclusively, for every write: whatever stands at any fixed name (a
    // link planted there, a file another account left) neither redirects nor stops the save.
    host::DocumentWriteOptions write;
    if (options.before_replace) write.before_replace = [&](const fs::path&) { options.before_replace(); };
    auto written = host::write_document_durably(path, bytes, write);
    if (written) return {};
    const auto& failure = written.error();
    switch (failure.step) {
      case host::DocumentWriteStep::create:
      case host::DocumentWriteStep::write:
        return fail(fmt::format("failed to {} cleanup history temporary file path={}: {}",
                                failure.step == host::DocumentWriteStep::create ? "create" : "write",
                                display(failure.temporary), failure.cause.message));
      case host::DocumentWriteStep::replace:
        break;
    }
    return fail("failed to save cleanup history source=" + display(failure.temporary) + " target=" + display(path) +
                ": " + failure.cause.message);
  }

  std::expected<void, HistoryError> save_history(const HistoryFolders& folders,
                                                 std::vector<OperationRecord> records) const {
    if (records.size() > MAX_HISTORY_RECORDS) records.resize(MAX_HISTORY_RECORDS);
    auto bytes = serialize_history_document({HISTORY_DOCUMENT_SCHEMA_VERSION, std::move(records)});
    if (!bytes) return fail("failed to serialize cleanup history: " + bytes.error().diagnostic);
    auto path = history_file_path(folders);
    if (!path) return std::unexpected(std::move(path.error()));
    return write_history_file(*path, *bytes);
  }
};

namespace {

std::expected<void, HistoryError> check_new_record(const OperationRecord& record) {
  if (record.schema_version != OPERATION_RECORD_SCHEMA_VERSION) {
    return fail("new history records must use the current operation schema");
  }
  return validate_history_record(record);
}

}  // namespace

HistoryStore::HistoryStore(HistoryStoreOptions options) : state_(std::make_unique<State>(std::move(options))) {}
HistoryStore::~HistoryStore() = default;

std::expected<std::vector<OperationRecord>, HistoryError> HistoryStore::list_records() {
  return state_->locked(
      [&](const HistoryFolders& folders) { return load_history_records(folders, state_->options.max_document_bytes, state_->options.clock); });
}

std::expected<void, HistoryError> HistoryStore::append_record(OperationRecord record) {
  if (auto valid = check_new_record(record); !valid) return valid;
  return state_->locked([&](const HistoryFolders& folders) -> std::expected<void, HistoryError> {
    auto records = load_history_records(folders, state_->options.max_document_bytes, state_->options.clock);
    if (!records) return std::unexpected(std::move(records.error()));
    records->insert(records->begin(), std::move(record));
    return state_->save_history(folders, std::move(*records));
  });
}

std::expected<bool, HistoryError> HistoryStore::replace_record(OperationRecord record) {
  if (auto valid = check_new_record(record); !valid) return std::unexpected(std::move(valid.error()));
  return state_->locked([&](const HistoryFolders& folders) -> std::expected<bool, HistoryError> {
    auto records = load_history_records(folders, state_->options.max_document_bytes, state_->options.clock);
    if (!records) return std::unexpected(std::move(records.error()));
    const auto stored = std::ranges::find(*records, record.operation_id, &OperationRecord::operation_id);
    if (stored == records->end()) return false;
    *stored = std::move(record);
    if (auto saved = state_->save_history(folders, std::move(*records)); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    return true;
  });
}

std::expected<void, HistoryError> HistoryStore::merge_deep_cleanup_record(OperationRecord record) {
  if (auto valid = check_new_record(record); !valid) return valid;
  if (record.category != OperationCategory::deepCleanup) return fail("only deep-cleanup records can be merged");
  return state_->locked([&](const HistoryFolders& folders) -> std::expected<void, HistoryError> {
    auto records = load_history_records(folders, state_->options.max_document_bytes, state_->options.clock);
    if (!records) return std::unexpected(std::move(records.error()));
    const auto stored = std::ranges::find(*records, record.operation_id, &OperationRecord::operation_id);
    if (stored == records->end()) {
      records->insert(records->begin(), std::move(record));
    } else {
      OperationRecord previous = std::move(*stored);
      records->erase(stored);
      auto merged = merge_deep_cleanup_details(std::move(previous), std::move(record));
      if (!merged) return std::unexpected(std::move(merged.error()));
      records->insert(records->begin(), std::move(*merged));
    }
    return state_->save_history(folders, std::move(*records));
  });
}

std::expected<void, HistoryError> HistoryStore::clear_records() {
  return state_->locked([this](const HistoryFolders& folders) -> std::expected<void, HistoryError> {
    auto path = history_file_path(folders);
    if (!path) return std::unexpected(std::move(path.error()));
    const auto status = host::symlink_status(*path);
    if (!status) return {};
    // A folder is not the program's to delete: it is set aside as a list would.
    if (status->is_directory()) {
      auto set = set_aside(*path, "invalid_format", "not a plain file", state_->options.clock);
      if (!set) return std::unexpected(std::move(set.error()));
      return {};
    }
    if (auto removed = host::remove_at(host::kNoDescriptor, path->c_str(), false); !removed) {
      return fail("failed to clear cleanup history: " + removed.error().message);
    }
    return {};
  });
}

HistoryStoreOptions application_history_options(shared::storage_paths::StoragePaths storage, platform::host::Clock clock) {
  return HistoryStoreOptions(
      [storage = std::move(storage)]() -> std::expected<HistoryFolders, HistoryError> {
        auto paths = storage.paths();
        if (!paths) return std::unexpected(std::move(paths.error()));
        return HistoryFolders{paths->data_directory, paths->runtime_directory};
      },
      std::move(clock));
}

std::unexpected<HistoryError> no_history_store() {
  return std::unexpected(shared::error::storage_paths_not_configured_core_error());
}

std::expected<OperationRecord, HistoryError> merge_deep_cleanup_details(OperationRecord stored,
                                                                        OperationRecord incoming) {
  auto* stored_details = std::get_if<0>(&stored.details);
  auto* incoming_details = std::get_if<0>(&incoming.details);
  if (stored_details == nullptr || incoming_details == nullptr) {
    return fail("deep-cleanup history merge received incompatible details");
  }
  if (stored.dry_run != incoming.dry_run) return fail("deep-cleanup history steps disagree on dry-run mode");

  DeepCleanupOperationDetails merged;
  merged.cleanup =
      incoming_details->cleanup ? std::move(incoming_details->cleanup) : std::move(stored_details->cleanup);
  merged.application_leftovers = incoming_details->application_leftovers
                                     ? std::move(incoming_details->application_leftovers)
                                     : std::move(stored_details->application_leftovers);
  auto record = build_deep_cleanup_operation_record(
      std::move(incoming.operation_id), std::min(stored.started_at_ms, incoming.started_at_ms),
      std::max(stored.finished_at_ms, incoming.finished_at_ms), incoming.dry_run, std::move(merged));
  // A half the program stopped in keeps the whole operation told as interrupted.
  if (stored.outcome == OperationOutcome::interrupted || incoming.outcome == OperationOutcome::interrupted) {
    record.outcome = OperationOutcome::interrupted;
  }
  return record;
}

}  // namespace quillmere::core::history
